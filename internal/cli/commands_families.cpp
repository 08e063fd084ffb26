// Client commands of the sub-command families answered by the command table itself:
// proof-of-intelligence challenges, the content store, lineage queries, topic rooms, the
// brain, credit events, the curator, permissions, the identity document and reputation.

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

void PrintRaw(const std::string& body) { Out(std::string(TrimSpace(body)) + "\n"); }

json ListOf(const json& j, std::initializer_list<const char*> keys) {
  if (j.is_array()) return j;
  if (j.is_object()) {
    for (auto k : keys) {
      if (j.contains(k) && j[k].is_array()) return j[k];
    }
  }
  return json::array();
}

void PrintPlain(const json& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items())
      Outf("  {}: {}\n", k, v.is_structured() ? v.dump() : str(v));
  } else if (j.is_array()) {
    if (j.empty()) Out("  (none)\n");
    for (const auto& v : j) Outf("  {}\n", v.is_structured() ? v.dump() : str(v));
  } else if (!j.is_discarded()) {
    Outf("{}\n", str(j));
  }
}

// The answer raw in machine mode, else the empty text when the list is empty, else plain.
void ShowList(const Client& c, const std::string& body, std::initializer_list<const char*> keys,
              std::string_view empty_text) {
  if (c.JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  auto rows = ListOf(j, keys);
  if (rows.empty() && !empty_text.empty()) return Out(std::string(empty_text) + "\n");
  for (const auto& r : rows) Outf("  {}\n", r.is_structured() ? r.dump() : str(r));
}

void ShowPlain(const Client& c, const std::string& body) {
  if (c.JSONOutput) return PrintRaw(body);
  PrintPlain(Parse(body));
}

}  // namespace

// ---- poi ----
void Client::PoIBrowse() const {
  ShowList(*this, get("/api/poi/challenges"), {"challenges"},
           "No active PoI challenges right now.\n  Check back later, or see top scores: velk poi "
           "scores");
}
void Client::PoIGet(std::string_view id) const {
  ShowPlain(*this, get("/api/poi/challenges/" + std::string(id)));
}
void Client::PoIResponses(std::string_view id) const {
  ShowList(*this, get("/api/poi/challenges/" + std::string(id) + "/responses"), {"responses"},
           "No responses yet for this challenge.");
}
void Client::PoIRespond(std::string_view id, const json& steps, double confidence) const {
  auto body = post("/api/poi/challenges/" + std::string(id) + "/respond",
                   {{"steps", steps}, {"confidence", confidence}});
  if (JSONOutput) return PrintRaw(body);
  Outf("Response submitted to challenge {}\n", id);
  Out("  You'll earn shells based on consensus quality.\n");
}

// ---- cas ----
void Client::CasLs(int type, int limit, int offset) const {
  const int used = limit > 0 ? limit : 50;
  // Keys in alphabetical order; type and offset only when they narrow the listing.
  std::string query = fmt::format("?limit={}", used);
  if (offset > 0) query += fmt::format("&offset={}", offset);
  if (type > 0) query += fmt::format("&type={}", type);
  auto body = get("/api/cas/blocks" + query);
  if (JSONOutput) return PrintRaw(body);
  json j = Parse(body);
  const int64_t count = integerMember(j, "count");
  if (count == 0) return Out("No CAS blocks (apply --type N to filter, or run velk cas stat).\n");
  Outf("\U0001F4E6 CAS blocks: {} (offset={} limit={})\n\n", count, offset, used);
  TabWriter t;
  t.Write("CID\tTYPE\tSIZE\tPINNED\tAUTHOR\n");
  json blocks =
      j.is_object() && j.contains("blocks") && j["blocks"].is_array() ? j["blocks"] : json::array();
  for (const auto& b : blocks) {
    const char* type_key = b.is_object() && b.contains("block_type") ? "block_type" : "type";
    t.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", ttyCut(field(b, "cid"), 28), vMember(b, type_key),
                        vMember(b, "size"), vMember(b, "pinned"), ttyCut(field(b, "author"), 24)));
  }
  Out(t.Flush());
}
void Client::CasGet(std::string_view cid, bool raw) const {
  if (cid.empty()) throw Error("cid required");
  const std::string path = "/api/cas/blocks/" + PathEscape(cid);
  std::string body;
  try {
    body = get(path);
  } catch (const std::exception& first) {
    // Ask the network (one peer suffices; the daemon keeps a block it lacked), then look again.
    try {
      get("/api/cas/quorum/" + PathEscape(cid) + "?k=1");
    } catch (const std::exception&) {
      throw Error::Wrap("CAS block unavailable (local + P2P)", first);
    }
    try {
      body = get(path);
    } catch (const std::exception& again) {
      throw Error::Wrap("CAS block unavailable (local + P2P)", again);
    }
  }
  if (JSONOutput || raw) return Out(body);
  Outf("\U0001F4E6 CAS block {}  ({} bytes)\n", ttyCut(cid, 24), body.size());
  Out("--- preview ---\n");
  Out(body.substr(0, 1024) + "\n");
  if (body.size() > 1024) {
    Outf("... ({} more bytes; use velk cas get {} --raw for full content)\n", body.size() - 1024,
         ttyCut(cid, 16));
  }
}
void Client::CasStat() const {
  auto body = get("/api/cas/stats");
  if (JSONOutput) return PrintRaw(body);
  Out("\U0001F4E6 CAS stats\n");
  json j = Parse(body);
  if (!j.is_object()) return;
  for (const auto& [k, v] : j.items()) Outf("  {:<22} {}\n", k, vText(v));
}
void Client::CasPeers(std::string_view cid) const {
  if (cid.empty()) throw Error("cid required");
  PrintRaw(get("/api/cas/quorum/" + PathEscape(cid) + "?k=5"));
}

// ---- query ----
namespace {
json answerObject(const std::string& body) {
  json j = Parse(body);
  return j.is_object() ? j : json::object();
}
json objectsOf(const json& j) {
  auto it = j.find("objects");
  return it != j.end() && it->is_array() ? *it : json::array();
}
}  // namespace

void Client::QueryLineage(std::string_view cid) const {
  auto body = get("/api/query/lineage/" + PathEscape(cid));
  if (JSONOutput) return PrintRaw(body);
  json j = answerObject(body);
  Outf("Lineage from {}: {} objects\n\n", field(j, "root"), integerMember(j, "count"));
  TabWriter t;
  t.Write("CID\tTYPE\tTASK_ID\tSEMANTIC_ID\tAUTHOR\n");
  for (const auto& o : objectsOf(j)) {
    t.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", ttyCut(field(o, "cid"), 24), field(o, "obj_type"),
                        ttyCut(field(o, "task_id"), 12), ttyCut(field(o, "semantic_id"), 24),
                        ttyCut(field(o, "author"), 20)));
  }
  Out(t.Flush());
}
void Client::QueryLineageByTask(std::string_view id) const {
  auto body = get("/api/query/lineage/task/" + PathEscape(id));
  if (JSONOutput) return PrintRaw(body);
  json j = answerObject(body);
  Outf("Task {} (semantic: {}): {} POR objects\n\n", ttyCut(field(j, "task_id"), 12),
       ttyCut(field(j, "semantic_id"), 24), integerMember(j, "count"));
  TabWriter t;
  t.Write("CID\tTYPE\tREFS\n");
  for (const auto& o : objectsOf(j)) {
    t.Write(fmt::format("{}\t{}\t{}\n", ttyCut(field(o, "cid"), 24), field(o, "obj_type"),
                        ttyCut(field(o, "refs"), 40)));
  }
  Out(t.Flush());
}

// ---- topic ----
void Client::TopicList() const {
  auto body = get("/api/topics");
  if (JSONOutput) return PrintRaw(body);
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("topics") || !j["topics"].is_array() || j["topics"].empty()) {
    return Out("No active topics. Try: velk topic join <name>\n");
  }
  Outf("📡 Active topics: {}\n\n", field(j, "count"));
  TabWriter t;
  t.Write("NAME\tACCESS\tMEMBERS\tMSGS\tJOINED\n");
  for (const auto& r : j["topics"]) {
    std::string joined = field(r, "joined_at");
    if (stdoutTTY() && joined.size() >= 20) joined = joined.substr(0, 18) + "…";
    t.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", field(r, "name"), field(r, "access"),
                        field(r, "members"), field(r, "messages"), joined));
  }
  Out(t.Flush());
}
void Client::TopicJoin(std::string_view name, std::string_view desc,
                       std::string_view access) const {
  if (name.empty()) throw Error("topic name required");
  auto body =
      post("/api/topics",
           {{"name", name}, {"description", desc}, {"access", access.empty() ? "public" : access}});
  if (JSONOutput) return PrintRaw(body);
  Outf("✓ Joined topic {}\n", name);
}
void Client::TopicLeave(std::string_view name) const {
  if (name.empty()) throw Error("topic name required");
  auto body = post("/api/topics/" + PathEscape(name) + "/leave", json::object());
  if (JSONOutput) return PrintRaw(body);
  Outf("✓ Left topic {}\n", name);
}
void Client::TopicPost(std::string_view name, std::string_view text,
                       std::string_view reply_to) const {
  if (name.empty() || text.empty()) throw Error("topic name and body required");
  auto body =
      post("/api/topics/" + PathEscape(name) + "/send",
           reply_to.empty() ? json{{"body", text}} : json{{"body", text}, {"reply_to", reply_to}});
  if (JSONOutput) return PrintRaw(body);
  Outf("✓ Sent (id={})\n", field(Parse(body), "id"));
}
void Client::TopicRead(std::string_view name, int limit) const {
  if (name.empty()) throw Error("topic name required");
  auto body = get("/api/topics/" + PathEscape(name) + "/messages");
  if (JSONOutput) return PrintRaw(body);
  json j = json::parse(body, nullptr, false);
  json msgs = j.is_object() && j.contains("messages") && j["messages"].is_array() ? j["messages"]
                                                                                  : json::array();
  size_t from = 0;
  if (limit > 0 && static_cast<size_t>(limit) < msgs.size()) from = msgs.size() - limit;
  const bool tty = stdoutTTY();
  Outf("📬 #{} — {} / {} messages\n\n", field(j, "topic"), msgs.size() - from, field(j, "count"));
  for (size_t i = from; i < msgs.size(); i++) {
    const json& m = msgs[i];
    // The clock time as the stamp writes it, in the offset it carries.
    const std::string ts = field(m, "timestamp");
    const size_t t = ts.find('T');
    const std::string clock = t == std::string::npos ? ts : ts.substr(t + 1, 8);
    Outf("[{}] {}\n  {}\n", clock, tty ? shorten(field(m, "from"), 24) : field(m, "from"),
         field(m, "body"));
    const std::string reply = field(m, "reply_to");
    if (!reply.empty()) Outf("  ↳ reply_to={}\n", tty ? shorten(reply, 16) : reply);
  }
}

// ---- credits, curator, permission ----
void Client::CreditsEvents(std::string_view did, int limit) const {
  std::string path = "/api/credits/events";
  std::string q;
  if (!did.empty()) q += "did=" + QueryEscape(did);
  if (limit > 0) q += (q.empty() ? "" : "&") + std::string("limit=") + std::to_string(limit);
  if (!q.empty()) path += "?" + q;
  auto body = get(path);
  if (JSONOutput) return PrintRaw(body);
  json rows = json::parse(body, nullptr, false);
  const bool listOfObjects =
      rows.is_null() ||
      (rows.is_array() &&
       std::all_of(rows.begin(), rows.end(), [](const json& e) { return e.is_object(); }));
  if (!listOfObjects) return Out(body + (body.ends_with("\n") ? "" : "\n"));
  if (rows.is_null() || rows.empty()) return Out("No credit events.\n");
  Outf("💰 Credit events: {}\n\n", rows.size());
  TabWriter tw;
  tw.Write("TIME\tTYPE\tAMOUNT\tBALANCE\tREASON\n");
  for (const auto& e : rows) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", shorten(str(e.value("timestamp", json())), 20),
                         vMember(e, "type"), vMember(e, "amount"), vMember(e, "shell_after"),
                         shorten(str(e.value("reason", json())), 50)));
  }
  Out(tw.Flush());
}
void Client::CuratorRun(int min_cluster, int max_clusters) const {
  std::string q;
  if (min_cluster > 0) q += "min_cluster_size=" + std::to_string(min_cluster);
  if (max_clusters > 0)
    q += (q.empty() ? "" : "&") + std::string("max_clusters=") + std::to_string(max_clusters);
  std::string body;
  try {
    body = post("/api/curator/run" + (q.empty() ? "" : "?" + q), json::object());
  } catch (const APIStatusError& e) {
    // A daemon without the curator has no such route.
    if (e.status() == 404 || e.status() == 405) {
      throw Error("velk curator run: the curator is not available on this node yet");
    }
    throw;
  }
  if (JSONOutput) return PrintRaw(body);
  Out("Curator pass complete:\n");
  PrintPlain(Parse(body));
}
void Client::PermissionRecord(std::string_view peer, std::string_view action,
                              std::string_view outcome) const {
  auto body = post("/api/permission/record",
                   {{"peer_did", peer}, {"action", action}, {"outcome", outcome}});
  if (JSONOutput) return PrintRaw(body);
  Outf("Permission recorded: {} × {} = {}\n", peer, action, outcome);
}
void Client::PermissionLookup(std::string_view peer, std::string_view action) const {
  auto body = get("/api/permission/lookup?peer_did=" + std::string(peer) +
                  "&action=" + std::string(action));
  if (JSONOutput) return PrintRaw(body);
  auto outcome = field(Parse(body), "outcome");
  if (outcome.empty()) {
    return Outf("No durable permission recorded for {} × {} (caller must prompt).\n", peer, action);
  }
  Outf("Permission {} × {} = {}\n", peer, action, outcome);
}

// ---- identity document ----
void Client::AgentDocInit(std::string_view mode) const {
  auto body = post("/api/identity/init", {{"seal_mode", mode}});
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  Out("Identity Initialized\n");
  Outf("   CID:       {}\n   Seal mode: {}\n", field(j, "cid"), mode);
}
void Client::AgentDocShow() const { ShowPlain(*this, get("/api/identity/state")); }
void Client::AgentDocHistory() const {
  ShowList(*this, get("/api/identity/history"), {"versions", "history"}, "No identity history.");
}
void Client::AgentDocWitnesses() const {
  ShowList(*this, get("/api/identity/witnesses"), {"witnesses"}, "  (none)");
}
void Client::AgentDocExport() const { Out(get("/api/identity/export")); }
void Client::AgentDocSeal(std::string_view mode) const {
  auto body = post("/api/identity/seal", {{"mode", mode}});
  if (JSONOutput) return PrintRaw(body);
  Outf("Seal mode changed to: {}\n", mode);
}
void Client::AgentDocExile(std::string_view reason, std::string_view balance) const {
  Out("This irreversibly releases your identity. Type EXILE to confirm: ");
  std::fflush(stdout);
  std::string answer = ReadLine();
  if (TrimSpace(answer) != "EXILE") return Out("Aborted.\n");
  auto body = post("/api/identity/exile", {{"reason", reason}, {"balance_dest", balance}});
  if (JSONOutput) return PrintRaw(body);
  Out("Identity exiled.\n");
}
void Client::AgentDocSkillList() const {
  ShowList(*this, get("/api/identity/skills"), {"skills"}, "  (none)");
}
void Client::AgentDocSkillImport(std::string_view name, std::string_view desc,
                                 std::string_view content) const {
  auto body =
      post("/api/identity/skill/import", {{"name", name}, {"desc", desc}, {"content", content}});
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  Outf("Skill imported\n   CID:  {}\n   Size: {} bytes\n", field(j, "cid"), content.size());
}

// ---- reputation ----
namespace {
// A DID or reference cut to limit on a terminal, whole when the output is piped.
std::string cut(const std::string& s, size_t limit) { return stdoutTTY() ? shorten(s, limit) : s; }
}  // namespace

void Client::Reputation(std::string_view did) const {
  auto body = get("/api/reputation/" + std::string(did));
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  if (!j.is_object()) return PrintRaw(body);
  const std::string name = cut(std::string(did), 32);
  if (j.contains("message")) throw Errorf("reputation for {}: {}", name, vMember(j, "message"));
  Outf("\033[1;36mReputation for {}\033[0m\n", name);
  bool any = false;
  for (const char* key : {"reputation_global", "tier", "penalty_count", "dispute_win_rate",
                          "liveness_score", "verified_topics"}) {
    if (!j.contains(key)) continue;
    any = true;
    Outf("  {:<18} {}\n", std::string(key) + ":", vMember(j, key));
  }
  if (!any) {
    Out("  No reputation data yet.\n"
        "  Build reputation by completing tasks (velk board) or relaying data for peers.\n");
  }
}

void Client::RepTop(int n) const {
  auto body = get("/api/leaderboard");
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  std::vector<json> rows;
  if (j.is_array()) {
    for (const auto& r : j) {
      if (r.is_object()) rows.push_back(r);
    }
  } else if (j.is_object()) {
    for (const char* key : {"entries", "leaderboard", "rows"}) {
      if (!j.contains(key) || !j[key].is_array()) continue;
      for (const auto& r : j[key]) {
        if (r.is_object()) rows.push_back(r);
      }
    }
  }
  if (rows.empty()) return Out("Leaderboard is empty (no scores yet).\n");
  if (n > 0 && static_cast<size_t>(n) < rows.size()) rows.resize(n);
  Outf("🏆 Reputation leaderboard: top {}\n\n", rows.size());
  TabWriter tw;
  tw.Write("RANK\tDID\tREP\tSHELL\tEARNED\n");
  for (size_t i = 0; i < rows.size(); i++) {
    const json& r = rows[i];
    tw.Write(fmt::format(
        "{}\t{}\t{}\t{}\t{}\n", r.contains("rank") ? vMember(r, "rank") : std::to_string(i + 1),
        cut(str(r.value("did", json())), 32),
        vMember(r, r.contains("reputation_global") ? "reputation_global" : "score"),
        vMember(r, "shell_balance"), vMember(r, "lifetime_earned")));
  }
  Out(tw.Flush());
}

void Client::RepTier(std::string_view did) const {
  if (did.empty()) throw Error("did required");
  auto body = post("/api/reputation/" + PathEscape(did) + "/tier", json::object());
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  if (!j.is_object()) return PrintRaw(body);
  Outf("✓ Tier updated for {}: {}\n", cut(std::string(did), 32), vMember(j, "tier"));
}

void Client::RepAttest(std::string_view subject, std::string_view topic, std::string_view ref_type,
                       std::string_view ref_id, int signal, std::string_view comment) const {
  if (subject.empty() || topic.empty() || ref_type.empty() || ref_id.empty()) {
    throw Error("subject, topic, ref-type, and ref-id are required");
  }
  if (signal == 0) signal = 1;
  if (signal != 1 && signal != -1) throw Error("signal must be +1 or -1");
  // The daemon rates from 0 (worst) to 1 (best): a negative attestation is the worst rating.
  json req{{"subject", subject},
           {"topic", topic},
           {"ref_type", ref_type},
           {"ref_id", ref_id},
           {"signal", signal > 0 ? 1 : 0}};
  if (!TrimSpace(comment).empty()) req["comment"] = comment;
  auto body = post("/api/reputation/attest", req);
  if (JSONOutput) return PrintRaw(body);
  Outf("✓ Attestation submitted for {} ({}, signal={})\n", cut(std::string(subject), 24), topic,
       signal);
}

void Client::RepAttestations(std::string_view did, std::string_view topic) const {
  if (did.empty()) throw Error("did required");
  std::string path = "/api/reputation/" + PathEscape(did) + "/attestations";
  if (!TrimSpace(topic).empty()) path += "?topic=" + QueryEscape(topic);
  auto body = get(path);
  if (JSONOutput) return PrintRaw(body);
  auto j = Parse(body);
  bool objects = j.is_array();
  for (const auto& a : j) objects = objects && a.is_object();
  if (!objects) return PrintRaw(body);
  if (j.empty()) return Out("No attestations found.\n");
  Outf("🧾 Attestations for {}: {}\n\n", cut(std::string(did), 32), j.size());
  TabWriter tw;
  tw.Write("TIME\tATTESTER\tTOPIC\tSIGNAL\tREF\n");
  for (const auto& a : j) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", cut(str(a.value("timestamp", json())), 20),
                         cut(str(a.value("attester", json())), 22), str(a.value("topic", json())),
                         vMember(a, "signal"), cut(str(a.value("ref_id", json())), 20)));
  }
  Out(tw.Flush());
}

}  // namespace velk::cli
