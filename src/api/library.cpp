// The shared library's own translation unit: its exports come from the core,
// linked whole, whose only default-visibility symbols are the ABM calls.
#include "abm.h"
