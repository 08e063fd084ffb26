// CPU time per request of the local API beside a bare Beast server, both driven by the same
// out-of-process load generator (wrk) in the same run. The daemon is a real `velk daemon`
// process; the reference is this program started again with --bare: a Beast coroutine server
// on as many threads as the daemon's pool, answering every request with the daemon's own
// /api/status body. Both servers are pinned to the first core this program may run on and wrk
// to the second (`taskset -c 8-14` puts them on 8 and 9), 64 connections, 10 s a point, three
// rounds interleaved. CPU is the server process's user plus system time over the
// whole wrk run, divided by the requests wrk completed (the 64 connects are in it and are
// negligible beside the requests). With VELK_BENCH_BEFORE naming another build of velk, a
// daemon of that build joins every round on the same routes, for a before/after in one run.
// Run inside scripts/netns-run.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/daemon_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The first two cores of this process's own set: the servers' and wrk's.
std::pair<std::string, std::string> benchCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; c++)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  if (cores.size() < 2) return {"0", "1"};
  return {std::to_string(cores[0]), std::to_string(cores[1])};
}

// The daemon's pool size, so that both servers run the same number of threads.
int poolThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

asio::awaitable<void> bareSession(tcp::socket s, const std::string& body) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
}

asio::awaitable<void> bareAccept(tcp::acceptor& acc, asio::io_context& io,
                                 const std::string& body) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::make_strand(io),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    s.set_option(tcp::no_delay(true), ec);
    auto ex = s.get_executor();
    asio::co_spawn(ex, bareSession(std::move(s), body), asio::detached);
  }
}

int runBare(int port, const std::string& body_file) {
  std::ifstream f(body_file);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  asio::io_context io;
  tcp::acceptor acc(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                         static_cast<unsigned short>(port)));
  asio::signal_set sigs(io, SIGTERM, SIGINT);
  sigs.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(acc.get_executor(), bareAccept(acc, io, body), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < poolThreads(); i++) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

// One GET over a fresh connection; the body of the answer ("" on failure).
std::string fetchBody(int port, const std::string& target, const std::string& token) {
  asio::io_context io;
  boost::system::error_code ec;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            ec);
  if (ec) return "";
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  return ec ? "" : res.body();
}

struct Point {
  double us_cpu_per_req = 0;
  double rps = 0;
  double p99_ms = 0;
  long requests = 0;
  long errors = 0;
  long traces_written = -1, traces_dropped = -1;  // over the point; -1: not counted
};

// The daemon's trace counters (rows written, rows lost), after a read of /api/traces has made
// it write every queued row; -1 each for a daemon without them.
std::pair<long, long> traceCounts(int port, const std::string& token) {
  fetchBody(port, "/api/traces?limit=1", token);
  const std::string text = fetchBody(port, "/api/metrics", token);
  auto sum = [&](const std::string& family) {
    long total = -1;
    for (size_t at = text.find("\n" + family); at != std::string::npos;
         at = text.find("\n" + family, at + 1)) {
      const size_t sp = text.find(' ', at + 1), end = text.find('\n', at + 1);
      if (sp == std::string::npos || sp > end) continue;
      total = std::max(total, 0L) + std::stol(text.substr(sp + 1, end - sp - 1));
    }
    return total;
  };
  return {sum("velk_api_traces_written_total"), sum("velk_api_traces_dropped_total")};
}

double toMillis(double x, const std::string& unit) {
  if (unit == "us") return x / 1000;
  if (unit == "s") return x * 1000;
  return x;
}

// One wrk run against url while the server pid is measured.
Point measure(pid_t server, const std::string& url, const std::string& token, int seconds) {
  std::vector<std::string> args = {"taskset", "-c", benchCores().second, "wrk", "-t1", "-c64",
                                   "-d" + std::to_string(seconds) + "s", "--latency"};
  if (!token.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + token);
  }
  args.push_back(url);
  const char* out = "/tmp/velk-http-wrk-bench.out";
  double cpu0 = velk::bench::ProcessCPUSeconds(server);
  pid_t w = velk::bench::Spawn(args, out);
  velk::bench::Wait(w);
  double cpu1 = velk::bench::ProcessCPUSeconds(server);
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(out);
  Point p;
  if (size_t at = text.find(" requests in"); at != std::string::npos) {
    size_t from = text.find_last_not_of("0123456789", at - 1) + 1;
    p.requests = std::stol(text.substr(from, at - from));
  }
  if (size_t at = text.find(" 99%"); at != std::string::npos) {
    std::istringstream in(text.substr(at + 4));
    double v = 0;
    std::string unit;
    in >> v >> unit;
    p.p99_ms = toMillis(v, unit);
  }
  if (size_t at = text.find("Non-2xx or 3xx responses: "); at != std::string::npos)
    p.errors = std::stol(text.substr(at + 26));
  if (p.requests > 0) {
    p.us_cpu_per_req = (cpu1 - cpu0) * 1e6 / static_cast<double>(p.requests);
    p.rps = static_cast<double>(p.requests) / seconds;
  }
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bare") return runBare(std::stoi(argv[2]), argv[3]);
  int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;

  const std::string server_core = benchCores().first;
  velk::bench::DaemonProcess daemon(VELK_BIN, {"taskset", "-c", server_core});
  const std::string token = daemon.Token();
  const std::string body = fetchBody(daemon.Port(), "/api/status", "");
  if (body.empty() || token.empty()) {
    std::fprintf(stderr, "daemon did not answer\n");
    return 1;
  }
  const std::string body_file = (daemon.Dir() / "bare-body.json").string();
  std::ofstream(body_file) << body;
  const int bare_port = velk::bench::FreePort();
  // Our own path: /proc/self/exe would name taskset in the child.
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  pid_t bare =
      velk::bench::Spawn({"taskset", "-c", server_core, std::string(self, static_cast<size_t>(n)),
                          "--bare", std::to_string(bare_port), body_file});
  for (int i = 0; i < 100 && !velk::bench::PortAnswers(bare_port); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string base = "http://127.0.0.1:";
  struct Target {
    const char* name;
    pid_t pid;
    std::string url, token;
    int port = 0;  // a daemon's, whose trace rows are counted
    std::string root;
    std::vector<Point> points;
  };
  std::vector<Target> targets = {
      {"bare Beast, fixed body", bare, base + std::to_string(bare_port) + "/api/status", ""},
      {"velk GET /api/status", daemon.Pid(), base + std::to_string(daemon.Port()) + "/api/status",
       "", daemon.Port(), token},
      {"velk GET /api/peers (token)", daemon.Pid(),
       base + std::to_string(daemon.Port()) + "/api/peers", token, daemon.Port(), token},
  };
  std::unique_ptr<velk::bench::DaemonProcess> before;
  if (const char* bin = std::getenv("VELK_BENCH_BEFORE"); bin && *bin) {
    before = std::make_unique<velk::bench::DaemonProcess>(
        bin, std::vector<std::string>{"taskset", "-c", server_core});
    const std::string url = base + std::to_string(before->Port());
    targets.push_back({"before GET /api/status", before->Pid(), url + "/api/status", "",
                       before->Port(), before->Token()});
    targets.push_back({"before GET /api/peers (token)", before->Pid(), url + "/api/peers",
                       before->Token(), before->Port(), before->Token()});
  }
  std::printf("server threads %d (server on core %s, wrk -t1 -c64 on core %s), %d s a point\n",
              poolThreads(), server_core.c_str(), benchCores().second.c_str(), seconds);
  // A short unmeasured run on each target first: a daemon's first seconds (start-up work, the
  // trace table filling up to its bound) are not what a point should measure.
  for (auto& t : targets) measure(t.pid, t.url, t.token, 2);
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < targets.size(); i++) {
      // The bare server runs again before the older daemon, so that each daemon's points follow
      // the same neighbour: the point right after the bare one measured higher on a busy
      // machine whichever build sat there.
      if (i == 3) {
        Target& b = targets[0];
        Point p = measure(b.pid, b.url, b.token, seconds);
        b.points.push_back(p);
        std::printf("  round %d %-30s %8.2f us CPU/req %9.0f req/s p99 %6.2f ms non-2xx %ld\n", r,
                    b.name, p.us_cpu_per_req, p.rps, p.p99_ms, p.errors);
      }
      Target& t = targets[i];
      const auto counts0 = t.port ? traceCounts(t.port, t.root) : std::pair<long, long>{-1, -1};
      Point p = measure(t.pid, t.url, t.token, seconds);
      if (t.port && counts0.first >= 0) {
        const auto counts1 = traceCounts(t.port, t.root);
        // The two reads of the counters after the run are rows of their own.
        p.traces_written = counts1.first - counts0.first - 2;
        p.traces_dropped = std::max(counts1.second, 0L) - std::max(counts0.second, 0L);
      }
      t.points.push_back(p);
      std::printf("  round %d %-30s %8.2f us CPU/req %9.0f req/s p99 %6.2f ms non-2xx %ld", r,
                  t.name, p.us_cpu_per_req, p.rps, p.p99_ms, p.errors);
      if (p.traces_written >= 0)
        std::printf(" trace rows %ld written, %ld dropped (wrk saw %ld)", p.traces_written,
                    p.traces_dropped, p.requests);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  auto med = [](const Target& t, double Point::*f) {
    std::vector<double> v;
    for (const auto& p : t.points) v.push_back(p.*f);
    return median(v);
  };
  const double ref_cpu = med(targets[0], &Point::us_cpu_per_req);
  const double ref_p99 = med(targets[0], &Point::p99_ms);
  std::printf("medians of %d:\n", rounds);
  for (const auto& t : targets) {
    double cpu = med(t, &Point::us_cpu_per_req), p99 = med(t, &Point::p99_ms);
    std::printf("  %-30s %8.2f us CPU/req (%.2fx ref) %9.0f req/s p99 %6.2f ms (%.2fx ref)\n",
                t.name, cpu, cpu / ref_cpu, med(t, &Point::rps), p99, p99 / ref_p99);
  }
  // Every request a daemon served should have its trace row: wrk's count leaves out the few
  // answered as it stopped, so written may pass it by up to the 64 connections.
  std::printf("trace rows over all rounds:\n");
  for (const auto& t : targets) {
    long written = 0, dropped = 0, requests = 0;
    bool counted = false;
    for (const auto& p : t.points) {
      if (p.traces_written < 0) continue;
      counted = true;
      written += p.traces_written;
      dropped += p.traces_dropped;
      requests += p.requests;
    }
    if (counted)
      std::printf("  %-30s %ld written for %ld requests wrk completed, %ld dropped\n", t.name,
                  written, requests, dropped);
  }
  ::kill(bare, SIGTERM);
  velk::bench::Wait(bare);
  return 0;
}
