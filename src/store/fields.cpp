#include "store/fields.h"

#include <cstring>

#include "abm.h"

size_t FieldLimit(EntryField field) {
  switch (field) {
    case kFieldName:
      return ABM_MAX_NAME_LENGTH;
    case kFieldAddress:
      return ABM_MAX_ADDRESS_LENGTH;
    case kFieldComment:
      break;
  }
  return ABM_MAX_COMMENT_LENGTH;
}

bool FieldFits(EntryField field, const char *text) {
  size_t limit = FieldLimit(field);
  size_t length = text == nullptr ? 0 : strnlen(text, limit + 1);
  return (field == kFieldComment || length > 0) && length <= limit;
}
