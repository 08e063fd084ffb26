// A daemon for benchmarks: its own temporary data folder and store, its node on loopback only
// and alone (nothing leaves the machine), its local API on a free loopback port, its log
// silenced. The folder is removed when it stops.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/temp_dir.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"

namespace velk::bench {

class LoopbackDaemon {
 public:
  explicit LoopbackDaemon(daemon::Options options = {}) {
    dir_ = NewTempDir("velk-daemon-bench");
    setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
    unsetenv("VELMORA_API_TOKEN");
    log::SetSink([](std::string_view, bool) {});
    config::Config cfg;
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    st = store::New(dir_ + "/velk.db");
    d = daemon::Daemon::New(cfg, id, st.get(), std::move(options));
    d->Start();
    d->ListenAndServe("127.0.0.1:0");
    token = d->GetAPIToken();
  }
  ~LoopbackDaemon() {
    d->ShutdownHTTP(std::chrono::seconds(5));
    d->Stop();
    d.reset();
    st.reset();
    log::SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;

  identity::Identity id = identity::Generate();
  std::unique_ptr<store::Store> st;
  std::unique_ptr<daemon::Daemon> d;
  std::string token;

 private:
  std::string dir_;
};

}  // namespace velk::bench
