// velk: the command-line tool, the daemon and the tool server of a Velmora node.
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/velk/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0 || (i == 1 && std::strcmp(argv[i], "-v") == 0)) {
      std::printf("%s\n", velk::kVersion);
      std::fflush(stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "Usage: velk <command> [flags]\n");
  return 1;
}
