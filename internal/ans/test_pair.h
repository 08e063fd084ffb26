// Two in-process nodes on loopback for the name-service network tests and benchmarks: b is
// connected to a, and a answers name queries from `served`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/ans/net.h"
#include "internal/ans/store.h"
#include "internal/config/config.h"
#include "internal/p2p/node.h"
#include "test/support/await.h"

namespace velk::ans::testing {

namespace asio = boost::asio;

class NodePair {
 public:
  NodePair() {
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { ioc.run(); });
    a = add();
    b = add();
    startANSRPC(*a, served);
    testsupport::Await(ioc,
                       b->Host->Connect(libp2p::AddrInfo{a->Host->ID(), a->Host->ListenAddrs()}));
  }
  ~NodePair() {
    b->Close();
    a->Close();
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }

  asio::io_context ioc;
  std::shared_ptr<p2p::Node> a, b;
  Store served, asked;

 private:
  std::shared_ptr<p2p::Node> add() {
    std::string t = (std::filesystem::temp_directory_path() / "velk-ans-bench-XXXXXX").string();
    dirs_.push_back(mkdtemp(t.data()));
    cfgs_.push_back(std::make_unique<config::Config>());
    config::Config& cfg = *cfgs_.back();
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    p2p::NodeTuning tuning;
    tuning.SeedURLs = {};
    tuning.Watchdog.Enabled = false;
    return p2p::NewNode(ioc, libp2p::PrivateKey::GenerateEd25519(), cfg,
                        {p2p::WithDataDir(dirs_.back()), p2p::WithTuning(tuning)});
  }
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::string> dirs_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
};

}  // namespace velk::ans::testing
