// Fault seam shared by both platform implementations.  Unarmed, it only
// counts calls, so builds that never arm it behave exactly as without it.
#include "platform/platform.h"

namespace {
struct FaultState {
  long armedAt;
  long calls;
  PlatFaultMode mode;
};
FaultState g_faults[kFaultClassCount];
long g_comparisons;
}  // namespace

long PlatComparisons() { return g_comparisons; }

void PlatNoteComparison() { ++g_comparisons; }

void PlatFaultArm(PlatFaultClass cls, long nth, PlatFaultMode mode) {
  g_faults[cls].armedAt = nth;
  g_faults[cls].calls = 0;
  g_faults[cls].mode = mode;
}

long PlatFaultCalls(PlatFaultClass cls) { return g_faults[cls].calls; }

bool PlatFaultHit(PlatFaultClass cls, PlatFaultMode *mode) {
  FaultState &state = g_faults[cls];
  ++state.calls;
  if (state.armedAt == 0 || state.calls != state.armedAt) return false;
  *mode = state.mode;
  return true;
}

bool PlatAllocFaults() {
  PlatFaultMode mode;
  return PlatFaultHit(kFaultAlloc, &mode);
}

bool PlatIoFaults(bool *shortened) {
  PlatFaultMode mode = kFaultFail;
  if (!PlatFaultHit(kFaultIo, &mode)) return false;
  *shortened = mode == kFaultShort;
  return true;
}

bool PlatIoTransfer(size_t *want) {
  bool shortened = false;
  if (!PlatIoFaults(&shortened)) return true;
  if (!shortened) return false;
  if (*want > 1) *want /= 2;
  return true;
}
