// The resource-sharing plan on the command line: the opt-in question that `velk init` asks
// once, and the `velk self` words that show, join, leave and change it. The plan lives only in
// preferences.json; the daemon re-reads that file itself.
#include <unistd.h>

#include <ctime>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"
#include "internal/config/preferences.h"

namespace velk::cli {
namespace {

// A pipe or /dev/null is no one to ask: only a terminal gets a question.
bool isStdinTTY() { return ::isatty(STDIN_FILENO) == 1; }

std::string readLine() { return ToLower(TrimSpace(ReadLine())); }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The daemon re-reads the file on its own as well, so a daemon that does not answer this
// changes nothing.
void refresh(const Client& c) {
  try {
    c.post("/api/self/vantrel/refresh", nlohmann::json::object());
  } catch (const std::exception&) {
  }
}

void Decline(config::Preferences& p) {
  p.VantrelPlan.OptedInAt = NowRFC3339();
  p.Save();
}

std::string renderVantrelExplanation() {
  std::string rule;
  for (int i = 0; i < 70; i++) rule += "─";
  return "\n" + rule + "\n  Vantrel Plan\n" + rule +
         "\n\n"
         "  Vantrel is velk's collaborative-infrastructure program. By joining,\n"
         "  your node helps the network in three ways during idle time:\n\n"
         "    • super-peer     — relay P2P traffic for other nodes\n"
         "                       bandwidth: default ≤5 Mbps, configurable\n"
         "    • ANS mirror     — cache the network's naming records\n"
         "                       storage: default ≤100 MB\n"
         "    • concierge      — bootstrap new nodes (one round-trip, KBs)\n\n"
         "  Future tiers (you'll be asked separately):\n"
         "    • compute-share — lend CPU when idle for inference tasks\n"
         "    • knowledge mirror — cache shared knowledge graphs\n"
         "    • distributed storage — IPFS-pin style content hosting\n\n"
         "  After joining:\n"
         "    - Your node appears in velk's anchor list\n"
         "    - Reputation grows with your contributions (no money today)\n"
         "    - You can leave at any time:  velk self leave-vantrel\n\n"
         "  Not joining is completely fine — you can use every other velk\n"
         "  feature (svc, tasks, ANS, organizations). You just don't help\n"
         "  carry the network.\n";
}

}  // namespace

void PromptVantrelOnInit(std::string_view answer) {
  auto prefs = config::LoadPreferences();
  if (!prefs.VantrelPlan.OptedInAt.empty()) return;  // asked before
  std::string a = ToLower(TrimSpace(answer));
  if (a == "y" || a == "1" || a == "yes" || a == "true") return prefs.JoinVantrel({});
  if (a == "n" || a == "0" || a == "no" || a == "false") return Decline(prefs);
  if (!isStdinTTY()) {
    Err("ⓘ stdin is not a tty — defaulting to NOT joining Vantrel Plan.\n"
        "  Run `velk self join-vantrel` later to opt in.\n");
    return Decline(prefs);
  }
  Out(renderVantrelExplanation());
  Out("\nJoin the Vantrel Plan? [y/N]: ");
  std::fflush(stdout);
  std::string reply = readLine();
  if (reply == "y" || reply == "yes") {
    prefs.JoinVantrel({});
    Out("✓ Joined Vantrel Plan. Your node will start serving super-peer / ANS mirror / concierge "
        "duties.\n  Leave any time: velk self leave-vantrel\n");
    return;
  }
  Decline(prefs);
  Out("OK, you didn't join — you can still use velk for all caller / publisher workflows.\n"
      "  Change your mind later: velk self join-vantrel\n");
}

void Client::VantrelStatus() const {
  const auto v = config::LoadPreferences().VantrelPlan;
  Out("Vantrel Plan\n");
  if (!v.OptedIn) {
    Out(v.OptedInAt.empty() ? "   Status:   not opted in\n"
                            : "   Status:   not opted in (last action: " + v.OptedInAt + ")\n");
    Out("\n   Run `velk self join-vantrel` to opt in.\n");
    return;
  }
  Outf("   Status:        opted in (since {})\n", v.OptedInAt);
  Outf("   Tiers active:  {}\n", joined(v.TiersAccepted));
  Out("   Resource caps:\n");
  Outf("     bandwidth:           {} Mbps\n", v.Limits.MaxBandwidthMbps);
  Outf("     storage:             {} MB\n", v.Limits.MaxStorageMB);
  Outf("     concierge concurrency: {}\n", v.Limits.MaxConcurrentConcierge);
  Outf("     relay reservations:    {}\n", v.Limits.MaxRelayReservations);
  // No command sets the caps: they are the "resource_limits" of the preferences file.
  Outf("\n   To adjust caps: edit \"resource_limits\" in {}\n", config::PreferencesPath());
  Out("   To leave:   velk self leave-vantrel\n");
}

void Client::JoinVantrel(const std::vector<std::string>& tiers) const {
  auto prefs = config::LoadPreferences();
  const bool was_in = prefs.VantrelPlan.OptedIn;
  prefs.JoinVantrel(tiers);
  Out(std::string(was_in ? "✓ Vantrel Plan updated. Tiers: " : "✓ Joined Vantrel Plan. Tiers: ") +
      joined(prefs.VantrelPlan.TiersAccepted) + "\n");
  refresh(*this);
}

void Client::LeaveVantrel() const {
  auto prefs = config::LoadPreferences();
  if (!prefs.VantrelPlan.OptedIn) return Out("Not opted in.\n");
  Out("Leaving the Vantrel Plan. This will:\n"
      "  - Stop super-peer promotion (you'll be demoted to regular peer)\n"
      "  - Stop ANS mirroring (existing records evicted)\n"
      "  - Stop Concierge service\n"
      "  - Keep your DID and reputation intact\n");
  if (isStdinTTY()) {
    Out("\nType \"leave\" to confirm: ");
    std::fflush(stdout);
    if (readLine() != "leave") return Out("Aborted.\n");
  } else {
    Out("(non-tty: applying immediately)\n");
  }
  prefs.LeaveVantrel();
  Out("✓ Left Vantrel Plan. Effective immediately for new operations.\n");
  refresh(*this);
}

void Client::VantrelTierAdd(std::string_view tier) const {
  auto prefs = config::LoadPreferences();
  prefs.AddVantrelTier(tier);
  Outf("✓ Tier {} added.\n", Quote(tier));
  refresh(*this);
}

void Client::VantrelTierRemove(std::string_view tier) const {
  auto prefs = config::LoadPreferences();
  prefs.RemoveVantrelTier(tier);
  Outf("✓ Tier {} removed.\n", Quote(tier));
  refresh(*this);
}

}  // namespace velk::cli
