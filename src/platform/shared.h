// What the POSIX and Windows platform files give the platform's files that
// both builds share, beside the interface in platform.h.
#pragma once

#include "platform/platform.h"

// Notes in *why (when not null) that a working buffer could not be had, with
// the system's own code for it.
void PlatNoteNoMemory(PlatFailure *why);
