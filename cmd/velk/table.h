// The command table: every command word that needs the daemon, with its arguments, flags,
// usage texts and the client command it runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cmd {

// Runs the row with the words after the command word; throws the operation's error. Rows may
// end the process themselves (usage errors through fatal, printed usage texts with status 0).
using Row = std::function<void(cli::Client&, const std::vector<std::string>& args, bool force)>;

// The row of an exact, case-sensitive command word, or an empty function.
Row findCommand(const std::string& word);

}  // namespace velk::cmd
