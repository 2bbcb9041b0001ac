// Opening and closing of instances: the first and last calls of a caller.
#include "api/api.h"
#include "api/changes.h"
#include "api/internal.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/bookfile.h"

ABMBook *BeginInstanceCall(ABMInstance *instance) {
  if (instance == nullptr) return nullptr;
  PlatGlobalLock();
  // A terminated instance is refused before anything it points to is read.
  if (!InstanceIsLive(instance)) {
    PlatGlobalUnlock();
    return nullptr;
  }
  return BeginBookCall(instance);
}

ABMBook *BeginViewCall(ABMViewHandle view, ABMInstance **instance, int32_t *includeGroups) {
  PlatGlobalLock();
  PlatHandle record = RegistryFindByHandle(g_viewRegistry, reinterpret_cast<uintptr_t>(view));
  if (record == 0) {
    PlatGlobalUnlock();
    return nullptr;
  }
  const ABMView *fields = static_cast<const ABMView *>(PlatRecordLock(record));
  *instance = fields->instance;
  *includeGroups = fields->includeGroups;
  PlatRecordUnlock(record);
  return BeginBookCall(*instance);
}

void EndInstanceCall(ABMInstance *instance) {
#ifdef ABM_TESTING
  CheckBookAgreement(instance->book);
#endif
  EndBookCall(instance);
  PlatGlobalUnlock();
}

int ABM_CALL ABMInitialize(ABMInstance **out, const char *directory) {
  return OpenInstance(out, directory, nullptr);
}

int OpenInstance(ABMInstance **out, const char *directory, BookFailure *why) {
  BookFailure ignored;
  if (why == nullptr) why = &ignored;
  *why = {};
  if (out == nullptr) return 0;
  *out = nullptr;
  if (directory == nullptr) return 0;
  PlatGlobalLock();
  // An attachment the count cannot hold is refused: a later terminate would
  // otherwise detach the process while instances still live.
  bool attached = MemAttach();
  ABMInstance *instance =
      attached ? static_cast<ABMInstance *>(MemAlloc(sizeof(ABMInstance))) : nullptr;
  if (instance == nullptr) why->problem = kBookProblemNoMemory;
  if (instance != nullptr) {
    instance->bookHandle = OpenBook(directory, why);
    if (instance->bookHandle == 0) {
      MemFree(instance);
      instance = nullptr;
    }
  }
  // A failed call gives back the attachment it took, so the count keeps
  // matching the number of live instances.
  if (instance == nullptr && attached) MemDetach();
  if (instance != nullptr) LiveSetAdd(&g_liveInstances, &instance->live);
  *out = instance;
  PlatGlobalUnlock();
  return instance != nullptr ? 1 : 0;
}

int ABM_CALL ABMTerminate(ABMInstance *instance) {
  if (instance == nullptr) return 0;
  PlatGlobalLock();
  // A second terminate, or an address that never was an instance, is
  // refused before anything it points to is read.
  if (!LiveSetRemove(&g_liveInstances, reinterpret_cast<uintptr_t>(instance))) {
    PlatGlobalUnlock();
    return 0;
  }
  AbandonChangesOfInstance(instance);
  FreeViewsOfInstance(instance);
  CloseBook(instance->bookHandle);
  MemFree(instance);
  // Detaching last: after the final detachment MemFree releases nothing.
  MemDetach();
  PlatGlobalUnlock();
  return 1;
}
