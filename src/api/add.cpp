#include <cstring>

#include "api/api.h"
#include "api/changes.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "store/fields.h"

int ABM_CALL ABMAddItem(ABMInstance *instance, const char *name, const char *address,
                        const char *comment) {
  // Empty or over-long input is refused before anything is copied.
  if (instance == nullptr || !FieldFits(kFieldName, name) || !FieldFits(kFieldAddress, address) ||
      !FieldFits(kFieldComment, comment)) {
    return 0;
  }
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return 0;
  // The entry is built from the instance's buffers, which hold it until the
  // next addition.
  strcpy(instance->name, name);
  strcpy(instance->address, address);
  strcpy(instance->comment, comment == nullptr ? "" : comment);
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
