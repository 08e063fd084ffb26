// The opt-in question of the resource-sharing plan that `velk init` asks once.
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"
#include "internal/config/preferences.h"
#include "internal/base/timefmt.h"

namespace velk::cli {
namespace {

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
  if (!::isatty(STDIN_FILENO)) {
    Err("ⓘ stdin is not a tty — defaulting to NOT joining Vantrel Plan.\n"
        "  Run `velk self join-vantrel` later to opt in.\n");
    return Decline(prefs);
  }
  Out(renderVantrelExplanation());
  Out("\nJoin the Vantrel Plan? [y/N]: ");
  std::fflush(stdout);
  std::string reply;
  std::getline(std::cin, reply);
  reply = ToLower(TrimSpace(reply));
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

}  // namespace velk::cli
