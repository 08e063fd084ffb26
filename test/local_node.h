// Test support: what an in-process daemon of a test holds before it starts. A data folder of its
// own under the test's folder, settings that keep it on loopback (a free port, no bootstrap
// peers, no LAN discovery), a fresh identity and its store.
#pragma once

#include <memory>
#include <string>

#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "test/daemon_http_client.h"
#include "test/support/process.h"

namespace velk::testsupport {

struct LocalNode {
  LocalNode(TempDir& dir, const std::string& name) : port(FreePort()) {
    const std::string data = dir.Join(name);
    fs::MkdirAll(data, 0700);
    cfg.DataDirOverride = data;
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(port)};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    id = identity::Generate();
    db = store::New(fs::Join(data, "velk.db"));
  }

  int port;
  config::Config cfg;
  identity::Identity id;
  std::unique_ptr<store::Store> db;
};

}  // namespace velk::testsupport
