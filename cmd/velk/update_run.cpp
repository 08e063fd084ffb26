// `velk update`/`velk upgrade` and `velk fetch-data` in the program that holds the network client:
// the whole program, or the daemon program where the command line is a program of its own.
#include "cmd/velk/velk.h"
#include "cmd/velk/version.h"
#include "internal/cli/update.h"

namespace velk::cmd {

void runUpdateCommand(const std::string& word, const Words& args) {
  if (word == "fetch-data") cli::runFetchData(args, kVersion);
  cli::selfUpdate(kVersion);
}

}  // namespace velk::cmd
