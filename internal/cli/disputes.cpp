#include "internal/cli/disputes.h"

#include <optional>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/crypto/primitives.h"
#include "internal/crypto/sha256.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr std::string_view kDisputeUsage =
    "usage: velk dispute <task-id> [--reason TEXT]      dispute a rejected task and file it\n"
    "       velk dispute list [--state S] [--task ID]   list disputes\n"
    "       velk dispute show <dispute-id>              a dispute and its panel\n"
    "       velk dispute join <dispute-id>              take a seat on the panel (300 deposit)\n"
    "       velk dispute evidence <dispute-id> --text TEXT [--seq 1|2] [--role ROLE]\n"
    "       velk dispute commit <dispute-id> <verdict> [--reasoning-hash H] [--nonce N]\n"
    "       velk dispute reveal <dispute-id> <verdict> [--reasoning-hash H --nonce N]\n"
    "       velk dispute tally|settle <dispute-id>\n"
    "       velk dispute arbitrate <dispute-id> <claimant|publisher|split> [--ratio R]\n"
    "       velk dispute appeal <dispute-id> --reason TEXT --evidence REF\n"
    "       velk dispute appeal-show <appeal-id>\n"
    "       velk dispute appeal-settle <appeal-id> <overturned|upheld>\n"
    "       velk dispute split <dispute-id> [--ratio 0.3-0.7]\n"
    "       velk dispute timeouts                       run the time-out sweep now\n"
    "       velk dispute invitations [auto|ask|off]     how panel invitations are answered\n"
    "\n"
    "  Verdicts: favor-disputant, favor-respondent, split. commit keeps its nonce and reasoning\n"
    "  hash on this machine, and reveal uses them when not given. Ids may be unique prefixes.";

json parse(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}
std::optional<std::string> disputeFlag(const Args& a, std::string_view name) {
  std::optional<std::string> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name && i + 1 < a.size()) {
      out = a[++i];
    } else if (a[i].size() > name.size() && a[i].starts_with(name) && a[i][name.size()] == '=') {
      out = a[i].substr(name.size() + 1);
    }
  }
  return out;
}
std::optional<double> disputeNumber(const Args& a, std::string_view name) {
  auto v = disputeFlag(a, name);
  if (!v) return std::nullopt;
  try {
    size_t used = 0;
    double d = std::stod(*v, &used);
    if (used == v->size()) return d;
  } catch (const std::exception&) {
  }
  throw Error(fmt::format("{} must be a number, got {}", name, *v));
}

void need(const Args& a, size_t n) {
  if (a.size() < n) throw Error(std::string(kDisputeUsage));
}

void printDispute(const json& d) {
  Outf("Dispute {}  [{}]\n", fieldText(d, "dispute_id"), fieldText(d, "state"));
  Outf("  task:       {}\n", fieldText(d, "task_id"));
  Outf("  disputant:  {}\n", fieldText(d, "disputant"));
  Outf("  respondent: {}\n", fieldText(d, "respondent"));
  Outf("  fee:        {}\n", fieldText(d, "dispute_fee"));
  for (const char* k : {"reason", "filed_at", "paneled_at", "evidence_close_at", "verdict_at",
                        "final_at", "outcome", "appeal_id"}) {
    if (!fieldText(d, k).empty()) Outf("  {:<11} {}\n", std::string(k) + ":", fieldText(d, k));
  }
  if (d.contains("invitation") && d["invitation"].is_object()) {
    Outf("  invitation: from {} at {}; `velk dispute join {}` takes the seat (300 deposit)\n",
         fieldText(d["invitation"], "from"), fieldText(d["invitation"], "received_at"),
         fieldText(d, "dispute_id").substr(0, 8));
  }
}

// Answers with the raw JSON in --json mode, else with the human line of render.
template <typename F>
void show(Client& c, const std::string& body, F render) {
  if (c.JSONOutput) return Out(std::string(TrimSpace(body)) + "\n");
  render(parse(body));
}

std::string randomNonce() {
  try {
    return HexEncode(crypto::RandomBytes(16));
  } catch (const std::exception&) {
    throw Error("nonce: random source unavailable");
  }
}

// ---- the commitments this machine made, kept until their reveal ----

std::string commitsPath() {
  return fs::Join(fs::Join(config::DataDir(), "state"), "dispute-commits.json");
}

json loadCommits() {
  try {
    if (auto d = fs::ReadFile(commitsPath())) {
      json j = json::parse(*d, nullptr, false);
      if (j.is_object()) return j;
    }
  } catch (const std::exception&) {
  }
  return json::object();
}

// Written before the commitment is sent, so a lost terminal never costs the deposit; only
// this user may read it, since the nonce unseals the vote.
void saveCommits(const json& all) {
  fs::MkdirAll(fs::Dir(commitsPath()), 0700);
  fs::WriteFileAtomic(commitsPath(), all.dump(2) + "\n", 0600);
}

// The full id of a dispute named by a prefix, as the daemon resolves it.
std::string fullDisputeID(Client& c, const std::string& id_or_prefix) {
  const std::string id = fieldText(parse(c.get("/api/disputes/" + id_or_prefix)), "dispute_id");
  return id.empty() ? id_or_prefix : id;
}

void fileForTask(Client& c, const std::string& task, const Args& a) {
  json t = parse(c.get("/api/tasks/" + task));
  const std::string id = fieldText(t, "id").empty() ? task : fieldText(t, "id");
  if (fieldText(t, "state") != "disputed") c.post("/api/tasks/" + id + "/dispute", json::object());
  auto body = c.post("/api/disputes",
                     json{{"task_id", id}, {"reason", disputeFlag(a, "--reason").value_or("")}});
  show(c, body, [](const json& d) {
    Outf("{} Dispute {} filed over task {} (fee {} locked)\n", Green("✓"),
         fieldText(d, "dispute_id"), fieldText(d, "task_id"), fieldText(d, "dispute_fee"));
    Out("  Next: arbitrators take seats; then hand in evidence: velk dispute evidence " +
        fieldText(d, "dispute_id").substr(0, 8) + " --text '{...}'\n");
  });
}

}  // namespace

std::string DisputeCommitment(std::string_view verdict, std::string_view reasoning_hash,
                              std::string_view nonce) {
  std::string joined = std::string(verdict) + std::string(reasoning_hash) + std::string(nonce);
  return HexEncode(crypto::SHA256(joined));
}

void HandleDisputeCommand(Client& c, const Args& a) {
  need(a, 1);
  const std::string& w = a[0];
  if (w == "help" || w == "--help" || w == "-h") return Out(std::string(kDisputeUsage) + "\n");
  const std::string base = "/api/disputes/";
  if (w == "list") {
    std::string q;
    if (auto s = disputeFlag(a, "--state")) q += "state=" + *s;
    if (auto t = disputeFlag(a, "--task"))
      q += (q.empty() ? "" : "&") + std::string("task_id=") + *t;
    auto body = c.get("/api/disputes" + (q.empty() ? "" : "?" + q));
    return show(c, body, [](const json& list) {
      if (!list.is_array() || list.empty()) return Out("No disputes.\n");
      Outf("{:<10} {:<10} {:<20} {}\n", "ID", "TASK", "STATE", "OUTCOME");
      for (const auto& d : list) {
        const bool invited = d.contains("invitation");
        Outf("{:<10} {:<10} {:<20} {}\n", fieldText(d, "dispute_id").substr(0, 8),
             fieldText(d, "task_id").substr(0, 8), fieldText(d, "state"),
             invited ? "invited: velk dispute join " + fieldText(d, "dispute_id").substr(0, 8)
                     : fieldText(d, "outcome"));
      }
    });
  }
  if (w == "timeouts") {
    auto body = c.post("/api/disputes/check-timeouts", json::object());
    return show(c, body, [](const json& j) {
      if (fieldText(j, "count") == "0") return Out("Nothing timed out.\n");
      for (const auto& line : j.value("actions", json::array())) Out(str(line) + "\n");
    });
  }
  if (w == "invitations") {
    auto body = a.size() > 1 ? c.post("/api/arbitration/invitations", json{{"mode", a[1]}})
                             : c.get("/api/arbitration/invitations");
    return show(c, body,
                [](const json& j) { Outf("Panel invitations: {}\n", fieldText(j, "mode")); });
  }
  if (w == "show") {
    need(a, 2);
    auto body = c.get(base + a[1]);
    auto panel = c.get(base + fieldText(parse(body), "dispute_id") + "/panel");
    if (c.JSONOutput) {
      return Out(json{{"dispute", parse(body)}, {"panel", parse(panel)}}.dump() + "\n");
    }
    printDispute(parse(body));
    json seats = parse(panel);
    if (!seats.is_array() || seats.empty()) return Out("  panel:      none seated yet\n");
    Out("  panel:\n");
    for (const auto& s : seats) {
      std::string vote = !fieldText(s, "verdict_type").empty()  ? fieldText(s, "verdict_type")
                         : !fieldText(s, "commit_hash").empty() ? "committed"
                                                                : "seated";
      Outf("    {}  {}{}\n", fieldText(s, "arbitrator"), vote,
           fieldText(s, "reward") != "0" && !fieldText(s, "reward").empty()
               ? "  reward " + fieldText(s, "reward")
               : "");
    }
    return;
  }
  if (w == "appeal-show") {
    need(a, 2);
    auto body = c.get("/api/appeals/" + a[1]);
    return show(c, body, [](const json& j) {
      Outf("Appeal {}  [{}] {}\n  dispute: {}\n  appellant: {}\n  fee: {}\n",
           fieldText(j, "appeal_id"), fieldText(j, "state"), fieldText(j, "outcome"),
           fieldText(j, "dispute_id"), fieldText(j, "appellant"), fieldText(j, "appeal_fee"));
    });
  }
  if (w == "appeal-settle") {
    need(a, 3);
    auto body = c.post("/api/appeals/" + a[1] + "/settle", json{{"outcome", a[2]}});
    return show(c, body, [](const json& j) {
      Outf("{} Appeal {} settled: {}\n", Green("✓"), fieldText(j, "appeal_id"),
           fieldText(j, "outcome"));
    });
  }
  static const std::vector<std::string> kWords = {
      "join", "evidence", "commit", "reveal", "tally", "settle", "arbitrate", "appeal", "split"};
  if (std::find(kWords.begin(), kWords.end(), w) == kWords.end()) return fileForTask(c, w, a);
  need(a, 2);
  const std::string path = base + a[1];
  if (w == "join") {
    auto body = c.post(path + "/panel", json::object());
    return show(c, body, [&](const json&) {
      Outf("{} Seated on the panel of dispute {} (deposit 300 locked)\n", Green("✓"), a[1]);
    });
  }
  if (w == "evidence") {
    // "--json TEXT" is taken by the global output flag; "--json=TEXT" still reaches here.
    auto pkg = disputeFlag(a, "--text");
    if (!pkg) pkg = disputeFlag(a, "--json");
    if (!pkg) throw Error("velk dispute evidence: --text TEXT required");
    int64_t seq = static_cast<int64_t>(disputeNumber(a, "--seq").value_or(1));
    auto body = c.post(path + "/evidence", json{{"role", disputeFlag(a, "--role").value_or("")},
                                                {"sequence", seq},
                                                {"package_json", *pkg}});
    return show(c, body, [](const json& e) {
      Outf("{} Evidence {} stored (sequence {})\n", Green("✓"), fieldText(e, "evidence_id"),
           fieldText(e, "sequence"));
    });
  }
  if (w == "commit") {
    need(a, 3);
    const std::string rh = disputeFlag(a, "--reasoning-hash").value_or("");
    const std::string nonce = disputeFlag(a, "--nonce").value_or(randomNonce());
    const std::string hash = DisputeCommitment(a[2], rh, nonce);
    const std::string full = fullDisputeID(c, a[1]);
    json kept = loadCommits();
    kept[full] =
        json{{"verdict", a[2]}, {"reasoning_hash", rh}, {"nonce", nonce}, {"commit_hash", hash}};
    saveCommits(kept);
    auto body = c.post(path + "/commit", json{{"commit_hash", hash}});
    if (c.JSONOutput) {
      return Out(json{{"committed", true}, {"commit_hash", hash}, {"nonce", nonce}}.dump() + "\n");
    }
    Outf("{} Committed {}\n  Keep these for the reveal: --reasoning-hash '{}' --nonce {}\n",
         Green("✓"), hash, rh, nonce);
    return;
  }
  if (w == "reveal") {
    need(a, 3);
    auto nonce = disputeFlag(a, "--nonce");
    auto rh = disputeFlag(a, "--reasoning-hash");
    json kept = loadCommits();
    const std::string full = nonce ? std::string() : fullDisputeID(c, a[1]);
    if (!nonce && kept.contains(full) && kept[full].is_object()) {
      nonce = fieldText(kept[full], "nonce");
      if (!rh) rh = fieldText(kept[full], "reasoning_hash");
    }
    if (!nonce) {
      throw Error("velk dispute reveal: --nonce N required (no commitment of this machine kept)");
    }
    auto body = c.post(
        path + "/reveal",
        json{{"verdict_type", a[2]}, {"reasoning_hash", rh.value_or("")}, {"nonce", *nonce}});
    if (!full.empty() && kept.erase(full) > 0) saveCommits(kept);
    return show(c, body, [&](const json&) { Outf("{} Revealed {}\n", Green("✓"), a[2]); });
  }
  if (w == "tally") {
    auto body = c.post(path + "/tally", json::object());
    return show(c, body, [](const json& t) {
      Outf("Outcome {} ({} of {} seats)\n", fieldText(t, "outcome"), fieldText(t, "majority"),
           fieldText(t, "total"));
    });
  }
  if (w == "settle") {
    auto body = c.post(path + "/settle", json::object());
    return show(c, body, [](const json& d) {
      Outf("{} Settled: {}; the appeal window is open for 48 hours\n", Green("✓"),
           fieldText(d, "outcome"));
    });
  }
  if (w == "arbitrate") {
    need(a, 3);
    json req{{"verdict", a[2]}};
    if (auto r = disputeNumber(a, "--ratio")) req["split_ratio"] = *r;
    auto body = c.post(path + "/arbitrate", req);
    return show(c, body, [](const json& t) {
      Outf("{} Task {} settled: {}\n", Green("✓"), fieldText(t, "id"), fieldText(t, "state"));
    });
  }
  if (w == "appeal") {
    auto reason = disputeFlag(a, "--reason"), ref = disputeFlag(a, "--evidence");
    if (!reason || !ref)
      throw Error("velk dispute appeal: --reason TEXT and --evidence REF required");
    auto body = c.post(path + "/appeal", json{{"reason", *reason}, {"new_evidence_ref", *ref}});
    return show(c, body, [](const json& ap) {
      Outf("{} Appeal {} filed (fee {} locked)\n", Green("✓"), fieldText(ap, "appeal_id"),
           fieldText(ap, "appeal_fee"));
    });
  }
  json req = json::object();
  if (auto r = disputeNumber(a, "--ratio")) req["split_ratio"] = *r;
  auto body = c.post(path + "/split-verdict", req);
  show(c, body, [](const json& d) {
    Outf("{} Dispute {} closed: {}\n", Green("✓"), fieldText(d, "dispute_id"),
         fieldText(d, "outcome"));
  });
}

}  // namespace velk::cli
