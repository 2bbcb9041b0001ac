// Shell completion: the bash and zsh scripts, written from the command
// table, and the book's names that they read while completing.
#pragma once

#include <span>

#include "cli/shared.h"

namespace abmtool {

// 'abm completion bash|zsh' prints the script for that shell, made from
// `table`; 'abm completion --names entries|groups' prints the names of the
// book's entries (or groups), one a line, as the scripts offer them.
int CompletionCommand(const Command &command, std::span<const CommandRow> table);

}  // namespace abmtool
