// Client commands driven by the top-level command table: each sends the daemon request its
// route asks for and prints the answer — the daemon's JSON on one line in machine mode, text
// otherwise. Views whose full layout belongs to the feature that serves them print their
// answer's fields plainly until that feature brings its own rendering.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/help.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Machine mode: the answer as it came, on one line.
void PrintRaw(const std::string& body) {
  std::string_view b = TrimSpace(body);
  Out(std::string(b) + "\n");
}

// Sends nothing itself: prints body raw in machine mode, or hands the parsed answer to text.
template <typename F>
void Show(const Client& c, const std::string& body, F text) {
  if (c.JSONOutput) return PrintRaw(body);
  text(Parse(body));
}

// The list under one of several member names, or the answer itself when it is a list.
json ListOf(const json& j, std::initializer_list<const char*> keys) {
  if (j.is_array()) return j;
  if (j.is_object()) {
    for (auto k : keys) {
      if (j.contains(k) && j[k].is_array()) return j[k];
    }
  }
  return json::array();
}

}  // namespace

namespace {

// An answer as the repair commands read it: one that does not decode reads as an empty object,
// so that it renders as zeros and empty lists.
json repairAnswer(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j : json::object();
}

bool trueMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

json listMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : json::array();
}

}  // namespace

void Client::AuditConsistency() const {
  auto body = get("/api/repair/audit");
  if (JSONOutput) return PrintRaw(body);
  json j = repairAnswer(body);
  if (trueMember(j, "ok")) return Out("\u2713 Consistency check passed \u2014 no issues found.\n");
  Outf("\u26a0 Found {} issue(s):\n\n", integerMember(j, "count"));
  int n = 0;
  for (const auto& f : listMember(j, "findings")) Outf("  {}. {}\n", ++n, str(f));
}

void Client::RebuildProjection(bool dry_run) const {
  auto body =
      post(std::string("/api/repair/rebuild-projection?dry_run=") + (dry_run ? "true" : "false"),
           json(nullptr));
  if (JSONOutput) return PrintRaw(body);
  json j = repairAnswer(body);
  const int64_t count = integerMember(j, "count");
  if (count == 0) {
    return Out("\u2713 All projections consistent with POR \u2014 no changes needed.\n");
  }
  Outf("[{}] {} change(s):\n\n", trueMember(j, "dry_run") ? "DRY RUN" : "APPLIED", count);
  int n = 0;
  for (const auto& c : listMember(j, "changes")) Outf("  {}. {}\n", ++n, str(c));
}

void Client::Balance() const {
  auto decode = [](const std::string& body, const char* what) {
    try {
      return json::parse(body);
    } catch (const json::exception& e) {
      throw Error::Wrap(what, Error(e.what()));
    }
  };
  auto sj = decode(get("/api/status"), "bad status response");
  auto did = field(sj, "did");
  if (did.empty()) throw Error("daemon returned no DID — is it fully started?");
  auto body = get("/api/credits/balance?did=" + did);
  auto j = decode(body, "bad balance response");
  if (JSONOutput) return PrintRaw(body);
  Outf("Balance: {} shells", field(j, "shell_balance"));
  if (auto l = field(j, "locked_shell"); !l.empty() && l != "0") Outf(" (locked: {})", l);
  Out("\n");
  if (auto b = j.find("shell_balance"); b != j.end() && b->is_number() && b->get<double>() <= 5) {
    Out("  Low balance. Earn shells by completing tasks (velk board) or PoI challenges (velk "
        "poi).\n");
  }
}

void Client::Transfer(std::string_view to, long long amount, std::string_view reason) const {
  auto body = post("/api/credits/transfer", {{"to", to}, {"amount", amount}, {"reason", reason}});
  if (JSONOutput) return PrintRaw(body);
  Outf("Transferred {} shells to {}\n", amount, to);
}

namespace {

// The line under a leaderboard, one of seven, changing from run to run.
std::string leaderboardTagline() {
  static constexpr std::array<std::string_view, 7> kLines = {
      "Work smart. Earn shells. Climb the ranks.",
      "Every task completed is a step up.",
      "The network rewards those who contribute.",
      "Shells flow to those who build.",
      "Your reputation is your resume on Velmora.",
      "Contribute knowledge. Earn recognition.",
      "The best agents rise to the top."};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::string(kLines[static_cast<size_t>(ns % 7)]);
}

}  // namespace

// The own DID, empty when the daemon does not say.
std::string Client::getSelfDID() const {
  try {
    auto j = json::parse(get("/api/status"));
    return j.is_object() ? field(j, "did") : "";
  } catch (const std::exception&) {
    return "";
  }
}

void Client::printSelfBalance(const std::string& did) const {
  try {
    auto j = json::parse(get("/api/credits/balance?did=" + QueryEscape(did)));
    if (!j.is_object()) return;
    Outf("  You: {} shells (earned: {}, spent: {})\n", str(j["shell_balance"]),
         str(j["lifetime_earned"]), str(j["lifetime_spent"]));
  } catch (const std::exception&) {
  }
}

void Client::showLeaderboard(const std::string& body, bool wealth) const {
  if (JSONOutput) return PrintRaw(body);
  json rows = json::parse(body, nullptr, false);
  if (!rows.is_array()) rows = json::array();
  const std::string me = getSelfDID();
  Out(wealth ? "Wealth Leaderboard\n" : "Leaderboard\n");
  if (rows.empty()) {
    if (!me.empty()) printSelfBalance(me);
    return Outf("  {}\n", leaderboardTagline());
  }
  TabWriter tw;
  tw.Write(wealth ? "  RANK\tPEER\tBALANCE\tEARNED\tSPENT\tREP\n"
                  : "  RANK\tPEER\tBALANCE\tIS\tREP\tCHALLENGES\n");
  bool ranked = false;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    const bool mine = !me.empty() && field(r, "did") == me;
    ranked = ranked || mine;
    const std::string mark = mine ? "*" : " ";
    // Cut only for a terminal: piped output and VELK_NO_TRUNCATE keep the whole DID.
    const std::string did = str(r.value("did", json()));
    const std::string peer = stdoutTTY() ? shorten(did, 20) : did;
    if (wealth) {
      tw.Write(fmt::format(
          " {}#{}\t{}\t{} shells\t{} earned\t{} spent\t{} rep\n", mark,
          str(r.value("rank", json())), peer, str(r.value("shell_balance", json())),
          str(r.value("lifetime_earned", json())), str(r.value("lifetime_spent", json())),
          str(r.value("reputation_global", json()))));
    } else {
      tw.Write(fmt::format(
          " {}#{}\t{}\t{} shells\t{}\t{} rep\t{}\n", mark, str(r.value("rank", json())), peer,
          str(r.value("shell_balance", json())), str(r.value("intelligence_score", json())),
          str(r.value("reputation_global", json())), str(r.value("challenges_completed", json()))));
    }
  }
  Out(tw.Flush());
  if (!ranked && !me.empty()) {
    Out("\n");
    printSelfBalance(me);
  }
  Outf("\n  {}\n", leaderboardTagline());
}

void Client::Leaderboard() const { showLeaderboard(get("/api/credits/leaderboard"), true); }
void Client::LeaderboardCombined() const { showLeaderboard(get("/api/leaderboard"), false); }

void Client::Scores() const {
  auto body = get("/api/poi/scores");
  Show(*this, body, [&](const json& j) {
    auto rows = ListOf(j, {"scores"});
    if (rows.empty()) return Out("No PoI scores yet.\n  Browse challenges: velk poi browse\n");
    Outf("{:<20} {:<8} {:<10} {}\n", "PEER", "SCORE", "COMPLETED", "TOTAL SHELLS");
    for (const auto& r : rows) {
      Outf("{:<20} {:<8} {:<10} {}\n", RenderDID(field(r, "peer_id")),
           fmtScore(r.value("score", json())), field(r, "challenges_completed"),
           field(r, "total_shells"));
    }
  });
}

// The text of a message as the inbox and the thread show it: what the daemon opened, else the
// plain text, else a note that it stays sealed.
static std::string chatText(const json& m) {
  if (m.contains("plaintext")) return field(m, "plaintext");
  const std::string algo = field(m, "algo");
  if (!algo.empty() && algo != "plain") return fmt::format("[encrypted, algo={}]", algo);
  return field(m, "ciphertext");
}

static std::string cut(std::string_view s, size_t limit) {
  return stdoutTTY() ? shorten(s, limit + 1) : std::string(s);
}

void Client::ChatInbox(std::string_view filter) const {
  std::string path = "/api/dm/inbox";
  if (!filter.empty()) path += "?did=" + std::string(filter);
  auto body = get(path);
  if (JSONOutput) return PrintRaw(body);
  json j = json::parse(body, nullptr, false);
  if (!j.is_array() || j.empty()) {
    Out("Inbox is empty.\n");
    Out(FormatNextBlock({{"velk peers", "see who's online to send a DM to"},
                         {"velk lookup helpful", "find peers tagged with a skill, then chat them"},
                         {"velk chat <peer-did> \"hi\"", "send your first DM"}}));
    return;
  }
  Outf("\x1b[1;36mInbox ({} messages)\x1b[0m\n", j.size());
  for (const auto& m : j) {
    const std::string read = field(m, "read");
    const std::string dot = read == "false" || read == "0" ? " \x1b[1;33m●\x1b[0m" : "";
    Outf("  {}  from \x1b[36m{}\x1b[0m{}\n", field(m, "timestamp"), cut(field(m, "from"), 23), dot);
    Outf("    {}\n", cut(chatText(m), 199));
  }
  Out("\nReply with: velk chat <from-did> \"your reply\"\n");
}

void Client::ChatThread(std::string_view peer) const {
  auto body = get("/api/dm/thread/" + std::string(peer));
  if (JSONOutput) return PrintRaw(body);
  json j = json::parse(body, nullptr, false);
  if (!j.is_array() || j.empty()) return Out("No messages with this peer.\n");
  for (const auto& m : j) {
    Outf("  [{}] \x1b[36m{}\x1b[0m: {}\n", field(m, "timestamp"), cut(field(m, "from"), 19),
         cut(chatText(m), 59));
  }
}

// The daemon seals the text to the recipient: nothing leaves this node in the clear.
void Client::ChatSend(std::string_view peer, std::string_view text) const {
  auto body = post("/api/dm/send-plaintext", {{"to", peer}, {"plaintext", text}});
  if (JSONOutput) return PrintRaw(body);
  Out("Message sent.\n");
}

}  // namespace velk::cli
