// The daemon's foreground run as the command `daemon` does it, for the cross-process tests:
// settings, identity, store, PID file, then RunDaemon, then the PID file removed.
#include <unistd.h>

#include <cstdio>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/features/features.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"

int main() {
  using namespace velk;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  config::Config cfg;
  identity::Identity id;
  std::unique_ptr<store::Store> st;
  try {
    cfg = config::Load();
    id = identity::LoadOrGenerate();
    log::Linef("[boot] identity {}\u2026", id.DID.substr(0, 32));
    st = store::New(fs::Join(config::DataDir(), "velk.db"));
  } catch (const std::exception& e) {
    log::ErrLinef("error: {}", e.what());
    return 1;
  }
  const std::string pid_file = fs::Join(config::DataDir(), "daemon.pid");
  fs::WriteFile(pid_file, std::to_string(::getpid()) + "\n", 0644);
  int rc = daemon::RunDaemon(cfg, id, st.get(), {.Features = features::All()});
  ::unlink(pid_file.c_str());
  return rc;
}
