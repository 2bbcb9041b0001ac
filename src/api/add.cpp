#include <cstring>

#include "api/api.h"
#include "api/change_set.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"

namespace {

bool IsEmpty(const char *text) { return text == nullptr || text[0] == 0; }

bool LongerThan(const char *text, size_t limit) {
  return text != nullptr && strnlen(text, limit + 1) > limit;
}

}  // namespace

int ABM_CALL ABMAddItem(ABMInstance *instance, const char *name, const char *address,
                        const char *comment) {
  if (instance == nullptr || IsEmpty(name) || IsEmpty(address)) return 0;
  // Over-long input is refused before anything is copied.
  if (LongerThan(name, ABM_MAX_NAME_LENGTH) || LongerThan(address, ABM_MAX_ADDRESS_LENGTH) ||
      LongerThan(comment, ABM_MAX_COMMENT_LENGTH)) {
    return 0;
  }
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return 0;
  // The entry is built from the instance's buffers, which hold it until the
  // next addition.
  strcpy(instance->name, name);
  strcpy(instance->address, address);
  strcpy(instance->comment, IsEmpty(comment) ? "" : comment);
  int added = 0;
  // One change like any other: from the file as it is now, under the book's
  // writer lock, undone whole when the save fails.
  StagedChanges staged;
  if (BeginOneChange(instance, &staged)) {
    bool made = StageInsert(book, &staged, instance) == kStageOk;
    added = EndOneChange(instance, made) && made ? 1 : 0;
  }
  EndInstanceCall(instance);
  return added;
}
