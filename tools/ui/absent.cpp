// abm ui in a build without ncurses: the command is there, and says why it
// cannot draw.
#include "cli/shared.h"

namespace abmtool {

int RunUi(const Command &) {
#ifdef _WIN32
  // The screen is drawn with ncurses, which the Windows build has not.
  Error(
      "'abm ui' is not part of abm for Windows, which is built without the screen; the other "
      "commands (abm list, abm add, abm edit, ...) do what it does");
#else
  Error(
      "this abm was built without the screen: 'abm ui' needs ncurses "
      "(libncurses-dev) when abm is built");
#endif
  return kExitFailed;
}

}  // namespace abmtool
