#include "frame/frame.h"

// Nothing is set up at load and nothing released at unload: all state is
// per process and starts empty.
int AbmStartup(void *, unsigned long, void *) { return 1; }
