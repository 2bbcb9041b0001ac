// abm ui in a build without ncurses: the command is there, and says why it
// cannot draw.
#include "cli/cli.h"

namespace abmtool {

int RunUi(const Command &) {
  Error(
      "this abm was built without the screen: 'abm ui' needs ncurses "
      "(libncurses-dev) when abm is built");
  return kExitFailed;
}

}  // namespace abmtool
