// Wall time of a whole `velk status` process against a daemon that is already running: a
// foreground `velk daemon` in a temporary data folder on a free loopback port, then one
// posix_spawn + wait per iteration with standard output to /dev/null. Counters: median and
// 90th percentile in milliseconds over the iterations; `velk --version` gives the floor of
// loading the program.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool PortAnswers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Spawns velk with args, standard streams on /dev/null; returns the pid.
pid_t SpawnVelk(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(VELK_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, VELK_BIN, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

struct Node {
  fsys::path dir;
  pid_t daemon = -1;

  Node() {
    std::string t = "/tmp/velk-cli-bench-XXXXXX";
    dir = mkdtemp(t.data());
    int port = FreePort();
    // Loopback only: no bootstrap dials, no LAN discovery.
    std::ofstream(dir / "config.json")
        << "{\"api_port\": " << port
        << ", \"bootstrap_peers\": [], \"listen_addrs\": [\"/ip4/127.0.0.1/tcp/0\"], "
           "\"mdns_enabled\": false}";
    setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("VELMORA_API_TOKEN");
    daemon = SpawnVelk({"daemon"});
    for (int i = 0; i < 300 && !PortAnswers(port); i++) std::this_thread::sleep_for(50ms);
  }
  ~Node() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      Wait(daemon);
    }
    fsys::remove_all(dir);
  }
};

// One spawned velk per iteration; median and 90th percentile of the whole process's wall time.
void RunProcesses(benchmark::State& state, const std::vector<std::string>& args) {
  static Node node;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = SpawnVelk(args);
    int rc = pid > 0 ? Wait(pid) : 127;
    auto d = std::chrono::steady_clock::now() - t0;
    if (rc != 0) {
      state.SkipWithError("velk failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_VelkStatusProcess(benchmark::State& state) { RunProcesses(state, {"status"}); }
BENCHMARK(BM_VelkStatusProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

// The floor under it: a velk process that loads and exits without any work.
void BM_VelkVersionProcess(benchmark::State& state) { RunProcesses(state, {"--version"}); }
BENCHMARK(BM_VelkVersionProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
