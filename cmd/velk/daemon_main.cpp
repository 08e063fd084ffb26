// velk-daemon: the node in the foreground, started by `velk daemon` in place of itself with the
// same arguments. Of those it needs only --force; the command line has done the rest. It also
// runs `velk update` and `velk fetch-data`, which the command line hands to it the same way, and
// tells its version (--version), so that the two programs of an installation can be compared.
#include <string>
#include <string_view>

#include "cmd/velk/velk.h"
#include "cmd/velk/version.h"
#include "internal/cli/render.h"

int main(int argc, char** argv) {
  bool force = false, version = false;
  std::string word;
  for (int i = 1; i < argc; i++) {
    std::string_view a(argv[i]);
    force = force || a == "--force";
    version = version || a == "--version";
    if (word.empty() && !a.starts_with("-")) word = a;
  }
  velk::cli::MaybeStripStdoutANSI();
  if (version) {
    velk::cli::Out(std::string(velk::kVersion) + "\n");
    velk::cli::Exit(0);
  }
  if (word == "update" || word == "upgrade" || word == "fetch-data") {
    velk::cmd::runUpdateCommand(word, {});
  }
  velk::cmd::startDaemon(force);
  velk::cli::Exit(0);
}
