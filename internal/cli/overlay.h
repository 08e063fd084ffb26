// `velk overlay`: whether overlay routing works on this host and why not, granting or revoking
// the network-administration capability on the executable, and a probe over the overlay.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

struct OverlayStatus {
  std::string BinaryPath;
  bool HasCapNetAdmin = false;
  bool TUNAvailable = false;
  bool TUNDeviceUp = false;
  bool OverlayListenOK = false;
  std::string OverlayAddress;
  int64_t OverlayPeerCount = 0;
  bool CanProvideSvc = false;
  std::string Recommendation;
};
std::string OverlayStatusJSON(const OverlayStatus& s);  // indented by two, HTML-escaped
std::string OverlayStatusText(const OverlayStatus& s);
// The recommendation for the probed facts; empty when the overlay listens.
std::string overlayRecommendation(const OverlayStatus& s);
// Fills the daemon's part of the status from the body of GET /api/status.
void readDaemonOverlay(OverlayStatus& s, const std::string& status_body);

// The outside world the commands use, replaced in tests.
struct OverlayHost {
  std::function<std::string()> Executable;  // "" when unknown
  std::function<bool(const std::string& path)> HasCap;
  std::function<bool()> TUNExists;
  std::function<std::string()> StatusBody;  // throws when the daemon cannot be asked
  std::function<std::string()> ReadAnswer;  // one line from standard input
  std::function<int(const std::vector<std::string>& argv)> RunAttached;  // exit status
  // Whether the user running the command can change the file (owner or write access).
  std::function<bool(const std::string& path)> UserCanWrite;
};
OverlayHost SystemOverlayHost(const Client& c);

OverlayStatus detectOverlayStatus(const OverlayHost& h);
// Runs `velk overlay <args>`; throws velk::Error for the failures of each subcommand.
void OverlayDispatch(Client& c, const std::vector<std::string>& args);
void overlayRun(const OverlayHost& h, bool json, const std::vector<std::string>& args,
                const std::function<void()>& svc_test);

}  // namespace velk::cli
