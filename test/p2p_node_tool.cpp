// A stand-alone node for the node's cross-process tests: builds a Node from flags, prints its
// peer ID and addresses, runs for a while and prints the peers it is connected to. Log lines go
// to standard output as in the program.
//
//   p2p_node_tool --data DIR [--listen ADDR]... [--bootstrap ADDR]... [--mdns on|off]
//                 [--mdns-port N] [--mdns-iface IP] [--run-ms N] [--fast-watchdog]
//
// --fast-watchdog runs the watchdog every 50 ms with its levels 100 ms apart, and the default
// exit of its last level (status 75 after the orderly stop, which prints "ORDERLY STOP").
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/p2p/node.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  velk::config::Config cfg;
  cfg.ListenAddrs = {};
  cfg.BootstrapPeers = {};
  cfg.TopicsAutoJoin = {"/velk/ans", "/velk/echo"};
  cfg.MDNSEnabled = false;  // multicast only when asked for, on the interface given
  velk::p2p::NodeTuning tuning;
  std::string data;
  int run_ms = 3000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--data") {
      data = next();
    } else if (a == "--listen") {
      cfg.ListenAddrs.push_back(next());
    } else if (a == "--bootstrap") {
      cfg.BootstrapPeers.push_back(next());
    } else if (a == "--mdns") {
      cfg.MDNSEnabled = next() == "on";
    } else if (a == "--mdns-port") {
      tuning.MDNSPort = static_cast<uint16_t>(std::stoi(next()));
    } else if (a == "--mdns-iface") {
      tuning.MDNSInterface = next();
    } else if (a == "--run-ms") {
      run_ms = std::stoi(next());
    } else if (a == "--fast-watchdog") {
      tuning.Watchdog.CheckInterval = 50ms;
      tuning.Watchdog.L1Delay = 100ms;
      tuning.Watchdog.L2Delay = 200ms;
      tuning.Watchdog.L3Delay = 300ms;
      tuning.Watchdog.L4Delay = 400ms;
      tuning.Watchdog.L5Delay = 500ms;
      tuning.SeedURLs = {"https://127.0.0.1:1/seeds.json"};
    }
  }
  if (cfg.ListenAddrs.empty()) cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  tuning.MDNSQueryInterval = 200ms;

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) threads.emplace_back([&] { ioc.run(); });

  int status = 0;
  std::shared_ptr<velk::p2p::Node> node;
  try {
    node = velk::p2p::NewNode(ioc, libp2p::PrivateKey::GenerateEd25519(), cfg,
                              {velk::p2p::WithDataDir(data), velk::p2p::WithTuning(tuning),
                               velk::p2p::WithOrderlyStop([&node] {
                                 std::cout << "ORDERLY STOP" << std::endl;
                                 if (node) node->Close();
                               })});
    // One write per line: the node's threads log to the same stream and could otherwise land
    // between the marker and its value.
    std::cout << ("READY " + node->PeerID().ToString() + "\n") << std::flush;
    for (const auto& a : node->Host->ListenAddrs())
      std::cout << ("ADDR " + a.ToString() + "\n") << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
    std::string peers;
    for (const auto& p : node->ConnectedPeers()) peers += " " + p.ToString();
    std::cout << ("PEERS" + peers + "\n") << std::flush;
    node->Close();
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    status = 1;
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  node.reset();
  return status;
}
