// The command-line words of the lean mode: `velk run -- <command>` (run under the node's lean
// mode, keep what was dropped recoverable, end with the command's status) and `velk lean ...`
// (show and set the mode, savings, recovery, pruning, and a local dry run of the engine).
// Each runs on the main thread of one client process and throws velk::Error for the
// dispatcher to print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/cli/client.h"
#include "internal/lean/lean.h"

namespace velk::lean {

// `velk run`; ends the process itself with the command's status when that is not 0.
void Run(const cli::Client& c, const std::vector<std::string>& args);
// `velk lean`: the words after it.
void Lean(const cli::Client& c, const std::vector<std::string>& words);

// The mode a run uses for the daemon's status answer (mode text, enabled); names match
// without regard to case, and anything unknown is balanced.
Mode modeForRun(const std::string& mode, bool enabled);

// "—" below 0, then B, K, M and G steps of 1024.
std::string humanBytes(int64_t n);
// At most n bytes: cut before the first line feed inside the limit, else at n-1, then "…".
std::string leanTruncate(const std::string& s, int n);

}  // namespace velk::lean
