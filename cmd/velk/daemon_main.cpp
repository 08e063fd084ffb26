// velk-daemon: the node in the foreground, started by `velk daemon` in place of itself with the
// same arguments. Of those it needs only --force; the command line has done the rest.
#include <string_view>

#include "cmd/velk/velk.h"
#include "internal/cli/render.h"

int main(int argc, char** argv) {
  bool force = false;
  for (int i = 1; i < argc; i++) force = force || std::string_view(argv[i]) == "--force";
  velk::cli::MaybeStripStdoutANSI();
  velk::cmd::startDaemon(force);
  velk::cli::Exit(0);
}
