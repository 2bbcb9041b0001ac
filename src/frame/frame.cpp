#include "frame/frame.h"

namespace {

LiveLink *g_instanceBuckets[1 << 10];

}  // namespace

LiveSet g_liveInstances = {g_instanceBuckets, 10};

// Nothing is set up at load and nothing released at unload: all state is
// per process and starts empty.
int AbmStartup(void *, unsigned long, void *) { return 1; }
