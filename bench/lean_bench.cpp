// Lean engine MB/s over a 100 MB build log in balanced and aggressive mode, beside `grep -v`
// over the same file; and MCP tools/call round trips per second through a pipe to a server
// whose daemon is a stub (the cost of the framing, the pipe and the tool table, not of a route),
// beside the same lines through the same kind of pipes to a bare thread that reads a line,
// parses it as JSON and writes back an answer of the same size (the pipe and JSON floor).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/temp_dir.h"
#include "internal/lean/lean.h"
#include "internal/mcp/mcp.h"

namespace {

const std::string& buildLog() {
  static const std::string log = [] {
    std::string s;
    s.reserve(105 << 20);
    for (int i = 0; s.size() < (100 << 20); i++) {
      s += "[" + std::to_string(i % 100) + "%] Building CXX object src/mod" +
           std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp.o\n";
      if (i % 7 == 0) s += "\x1b[1mwarning:\x1b[0m unused variable 'x' [-Wunused-variable]\n";
      if (i % 11 == 0)
        s += "Linking CXX static library libmod.a\nLinking CXX static library libmod.a\n";
      if (i % 5000 == 0) s += "src/mod3/file.cpp:12:4: error: expected ';' before '}' token\n";
      if (i % 13 == 0) s += "\n";
    }
    return s;
  }();
  return log;
}

void engine(benchmark::State& st, velk::lean::Mode mode) {
  const auto& log = buildLog();
  auto rules = velk::lean::BuiltinRules();
  int64_t out = 0;
  for (auto _ : st) {
    auto r = velk::lean::ApplyMode(rules, {"make", "-j8"}, log, mode);
    out = r.OutBytes;
    benchmark::DoNotOptimize(r.Filtered.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * log.size()));
  st.counters["out_bytes"] = static_cast<double>(out);
}

void BM_LeanBalanced(benchmark::State& st) { engine(st, velk::lean::Mode::kBalanced); }
void BM_LeanAggressive(benchmark::State& st) { engine(st, velk::lean::Mode::kAggressive); }

void BM_GrepV(benchmark::State& st) {
  velk::bench::TempDir dir("velk-lean-bench");
  const std::string path = dir.Join("build.log");
  std::ofstream(path, std::ios::binary) << buildLog();
  // Into a file: GNU grep stops at the first selected line when its output is /dev/null.
  std::string cmd = "grep -v -e '^$' -e 'Building CXX' " + path + " > " + dir.Join("kept.log");
  for (auto _ : st) {
    const int rc = std::system(cmd.c_str());
    if (rc < 0 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) st.SkipWithError("grep failed");
  }
  st.counters["out_bytes"] = static_cast<double>(std::filesystem::file_size(dir.Join("kept.log")));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buildLog().size()));
}

// Sends the one request line per iteration into to_server and reads its answer line from
// from_server; then closes the request side and joins the server thread.
void pipeRoundTrips(benchmark::State& st, int to_server[2], int from_server[2], std::thread& t) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velk_status","arguments":{}}})"
      "\n";
  char buf[4096];
  for (auto _ : st) {
    if (::write(to_server[1], line.data(), line.size()) < 0) break;
    // One answer line per request.
    for (;;) {
      ssize_t n = ::read(from_server[0], buf, sizeof buf);
      if (n <= 0 || buf[n - 1] == '\n') break;
    }
  }
  ::close(to_server[1]);
  t.join();
  ::close(to_server[0]);
  ::close(from_server[0]);
  st.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_MCPToolsCallRoundTrip(benchmark::State& st) {
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return st.SkipWithError("pipe");
  velk::mcp::Server server(1, "tok", [](const velk::cli::HTTPRequest&) {
    return velk::cli::HTTPResponse{200, R"({"did":"did:key:z6Mk","peers":3})"};
  });
  std::thread t([&] {
    server.Run(to_server[0], from_server[1]);
    ::close(from_server[1]);
  });
  pipeRoundTrips(st, to_server, from_server, t);
}

void BM_RefPipeJSONRoundTrip(benchmark::State& st) {
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return st.SkipWithError("pipe");
  // The answer the stub server gives, wrapped as tools/call answers it, to match its size.
  const std::string answer =
      nlohmann::json{
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"result",
           {{"content", {{{"type", "text"}, {"text", R"({"did":"did:key:z6Mk","peers":3})"}}}}}}}
          .dump() +
      "\n";
  std::thread t([&] {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(to_server[0], buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
        benchmark::DoNotOptimize(nlohmann::json::parse(in.substr(0, nl)));
        if (::write(from_server[1], answer.data(), answer.size()) < 0) return;
      }
    }
    ::close(from_server[1]);
  });
  pipeRoundTrips(st, to_server, from_server, t);
}

BENCHMARK(BM_LeanBalanced)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LeanAggressive)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GrepV)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MCPToolsCallRoundTrip)->UseRealTime();
BENCHMARK(BM_RefPipeJSONRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
