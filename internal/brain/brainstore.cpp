#include "internal/brain/brainstore.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/store/cjk.h"
#include "internal/store/store.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {
using ojson = nlohmann::ordered_json;
constexpr int64_t kCiteLifeMs = 7776000000LL;  // 90 days

Error wrap(const char* step, const std::exception& e) {
  return Error(std::string(step) + ": " + e.what());
}
}  // namespace

ojson ToJSON(const TaskParticipant& p) {
  ojson o{{"task_id", p.TaskID}, {"agent_did", p.AgentDID}, {"role", p.Role}};
  if (!p.InvitedBy.empty()) o["invited_by"] = p.InvitedBy;
  if (!p.JoinedAt.empty()) o["joined_at"] = p.JoinedAt;
  if (!p.InvitedAt.empty()) o["invited_at"] = p.InvitedAt;
  return o;
}

void BrainStore::SaveBlackboardSnapshot(const BBFullSnapshot& s) {
  if (s.TaskID.empty()) return;
  std::string text;
  try {
    text = ToJSON(s).dump();
  } catch (const std::exception& e) {
    throw wrap("marshal snapshot", e);
  }
  std::unique_lock l(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO blackboard_snapshots (task_id, creator_id, phase, snapshot_json, updated_at)\n"
        "VALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT(task_id) DO UPDATE SET\n"
        "phase = excluded.phase,\n"
        "snapshot_json = excluded.snapshot_json,\n"
        "updated_at = excluded.updated_at\n"
        "WHERE excluded.updated_at >= blackboard_snapshots.updated_at",
        s.TaskID, s.CreatorID, s.Phase, text, now_());
  } catch (const std::exception& e) {
    throw wrap("save blackboard snapshot", e);
  }
}

std::vector<BBFullSnapshot> BrainStore::LoadBlackboardSnapshots() const {
  std::shared_lock l(st_.Mutex());
  std::vector<BBFullSnapshot> out;
  try {
    for (const auto& r : st_.DB().Query("SELECT snapshot_json FROM blackboard_snapshots WHERE "
                                        "phase NOT IN ('archived', 'concluded')")) {
      try {
        out.push_back(SnapshotFromJSON(nlohmann::json::parse(r.Text(0))));
      } catch (const std::exception&) {
        // A damaged row costs only its own board.
      }
    }
  } catch (const std::exception& e) {
    throw wrap("query blackboard snapshots", e);
  }
  return out;
}

void BrainStore::MarkBlackboardDropped(const std::string& task) {
  std::unique_lock l(st_.Mutex());
  try {
    st_.DB().Exec(
        "UPDATE blackboard_snapshots SET phase = 'archived', updated_at = ? WHERE task_id = ?",
        now_(), task);
  } catch (const std::exception& e) {
    throw wrap("mark blackboard snapshot dropped", e);
  }
}

void BrainStore::DeleteBlackboardSnapshot(const std::string& task) {
  std::unique_lock l(st_.Mutex());
  st_.DB().Exec("DELETE FROM blackboard_snapshots WHERE task_id = ?", task);
}

std::optional<std::string> BrainStore::SnapshotPhase(const std::string& task) const {
  std::shared_lock l(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT phase FROM blackboard_snapshots WHERE task_id = ? ORDER BY updated_at DESC LIMIT 1",
      task);
  if (!r) return std::nullopt;
  return r->Text(0);
}

void BrainStore::AddParticipant(const std::string& task, const std::string& did,
                                const std::string& role, const std::string& inviter) {
  const std::string now = NowRFC3339();
  const bool invited = role == "invited";
  std::unique_lock l(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO task_participants (task_id, agent_did, role, invited_by, joined_at, "
        "invited_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(task_id, agent_did) DO UPDATE SET "
        "role = excluded.role, joined_at = CASE WHEN excluded.joined_at != '' THEN "
        "excluded.joined_at ELSE task_participants.joined_at END",
        task, did, role, inviter, invited ? std::string() : now, invited ? now : std::string());
  } catch (const std::exception& e) {
    throw wrap("add participant", e);
  }
}

void BrainStore::PromoteParticipant(const std::string& task, const std::string& did) {
  store::sql::Result r;
  {
    std::unique_lock l(st_.Mutex());
    try {
      r = st_.DB().Exec(
          "UPDATE task_participants SET role = 'participant', joined_at = ? WHERE task_id = ? AND "
          "agent_did = ? AND role = 'invited'",
          NowRFC3339(), task, did);
    } catch (const std::exception& e) {
      throw wrap("promote participant", e);
    }
  }
  if (r.RowsAffected == 0) AddParticipant(task, did, "participant", "");
}

bool BrainStore::IsInvited(const std::string& task, const std::string& did) const {
  std::shared_lock l(st_.Mutex());
  return st_.DB()
      .QueryRow("SELECT 1 FROM task_participants WHERE task_id = ? AND agent_did = ?", task, did)
      .has_value();
}

std::vector<TaskParticipant> BrainStore::GetParticipants(const std::string& task) const {
  std::shared_lock l(st_.Mutex());
  std::vector<TaskParticipant> out;
  try {
    for (const auto& r : st_.DB().Query(
             "SELECT task_id, agent_did, role, COALESCE(invited_by, ''), COALESCE(joined_at, ''), "
             "COALESCE(invited_at, '') FROM task_participants WHERE task_id = ? ORDER BY "
             "invited_at, joined_at",
             task)) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)});
    }
  } catch (const std::exception& e) {
    throw wrap("get participants", e);
  }
  return out;
}

namespace {
constexpr std::string_view kPlasmaCols =
    "cid, task_id, subject, predicate, object, confidence, domain, tags, author, created_at, "
    "importance, cite_count, expires_at, pubkey, sig";

PlasmaConclusion scanPlasmaRow(const store::sql::Row& r) {
  PlasmaConclusion c;
  c.CID = r.Text(0);
  c.TaskID = r.Text(1);
  c.Subject = r.Text(2);
  c.Predicate = r.Text(3);
  c.Object = r.Text(4);
  c.Confidence = r.Double(5);
  c.Domain = r.Text(6);
  auto tags = nlohmann::json::parse(r.Text(7), nullptr, false);
  if (tags.is_array()) {
    for (const auto& t : tags) {
      if (!t.is_string()) {
        c.Tags.clear();
        break;
      }
      c.Tags.push_back(t.get<std::string>());
    }
  }
  c.Author = r.Text(8);
  c.CreatedAt = r.Int(9);
  c.Importance = r.Double(10);
  c.CiteCount = r.Int(11);
  c.ExpiresAt = r.Int(12);
  if (!r.IsNull(13)) c.PubKey = r.Blob(13);
  if (!r.IsNull(14)) c.Sig = r.Blob(14);
  return c;
}

std::vector<PlasmaConclusion> scanPlasmaRows(store::sql::Rows rows) {
  std::vector<PlasmaConclusion> out;
  for (const auto& r : rows) out.push_back(scanPlasmaRow(r));
  return out;
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string s;
  for (const auto& t : tags) {
    if (!s.empty()) s += ' ';
    s += t;
  }
  return s;
}

// The query as an FTS5 expression of quoted words, so operators, quotes and column filters in
// user text are matched as text. Words without a letter or digit (they would index as nothing)
// are left out.
std::string plainWordsQuery(std::string_view query) {
  std::string segmented = store::segmentCJK(query), out, word;
  auto flush = [&] {
    bool indexable = std::any_of(word.begin(), word.end(), [](char ch) {
      auto u = static_cast<unsigned char>(ch);
      return u >= 0x80 || std::isalnum(u);
    });
    if (indexable) {
      if (!out.empty()) out += ' ';
      out += '"';
      for (char ch : word) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
    word.clear();
  };
  for (char ch : segmented) {
    // Control bytes separate words too: FTS5 reads its query only up to a NUL.
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) {
      flush();
    } else {
      word += ch;
    }
  }
  flush();
  return out;
}
}  // namespace

void BrainStore::IndexPlasmaConclusion(const PlasmaConclusion& c, bool require_sig) {
  if (require_sig && !c.HasSig()) throw Error("plasma conclusion: missing or invalid signature");
  const std::string tags = nlohmann::json(c.Tags).dump();
  auto bytes = [](const std::string& b) {
    return b.empty() ? std::optional<store::sql::Blob>() : store::sql::Blob(b);
  };
  try {
    auto tx = st_.DB().Begin();
    if (auto old = tx.QueryRow("SELECT rowid FROM plasma_conclusions WHERE cid = ?", c.CID)) {
      tx.Exec("DELETE FROM plasma_fts WHERE rowid = ?", old->Int(0));
    }
    tx.Exec(
        "INSERT OR REPLACE INTO plasma_conclusions (cid, task_id, subject, predicate, object, "
        "confidence, domain, tags, author, created_at, importance, cite_count, expires_at, pubkey, "
        "sig) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        c.CID, c.TaskID, c.Subject, c.Predicate, c.Object, c.Confidence, c.Domain, tags, c.Author,
        c.CreatedAt, c.Importance, c.CiteCount, c.ExpiresAt, bytes(c.PubKey), bytes(c.Sig));
    auto row = tx.QueryRow("SELECT rowid FROM plasma_conclusions WHERE cid = ?", c.CID);
    if (row) {
      tx.Exec(
          "INSERT INTO plasma_fts (rowid, subject, object, domain, tags) VALUES (?, ?, ?, ?, ?)",
          row->Int(0), store::segmentCJK(c.Subject), store::segmentCJK(c.Object),
          store::segmentCJK(c.Domain), store::segmentCJK(joinTags(c.Tags)));
    }
    tx.Commit();
  } catch (const std::exception& e) {
    throw wrap("insert plasma conclusion", e);
  }
}

bool BrainStore::IndexPeerConclusion(PlasmaConclusion c, bool verified) {
  if (!verified) c.PubKey.clear(), c.Sig.clear();
  const std::string tags = nlohmann::json(c.Tags).dump();
  auto bytes = [](const std::string& b) {
    return b.empty() ? std::optional<store::sql::Blob>() : store::sql::Blob(b);
  };
  try {
    auto tx = st_.DB().Begin();
    std::string superseded;
    if (auto old = tx.QueryRow("SELECT rowid, author, importance, cite_count, expires_at, "
                               "COALESCE(superseded_by, '') FROM plasma_conclusions WHERE cid = ?",
                               c.CID)) {
      if (!verified || old->Text(1) != c.Author) return false;
      c.Importance = old->Double(2);
      c.CiteCount = old->Int(3);
      c.ExpiresAt = old->Int(4);
      superseded = old->Text(5);
      tx.Exec("DELETE FROM plasma_fts WHERE rowid = ?", old->Int(0));
    } else {
      c.Importance = c.Confidence;
      c.CiteCount = 0;
      c.ExpiresAt = 0;
    }
    tx.Exec(
        "INSERT OR REPLACE INTO plasma_conclusions (cid, task_id, subject, predicate, object, "
        "confidence, domain, tags, author, created_at, importance, cite_count, expires_at, pubkey, "
        "sig, superseded_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        c.CID, c.TaskID, c.Subject, c.Predicate, c.Object, c.Confidence, c.Domain, tags, c.Author,
        c.CreatedAt, c.Importance, c.CiteCount, c.ExpiresAt, bytes(c.PubKey), bytes(c.Sig),
        superseded);
    auto row = tx.QueryRow("SELECT rowid FROM plasma_conclusions WHERE cid = ?", c.CID);
    if (row) {
      tx.Exec(
          "INSERT INTO plasma_fts (rowid, subject, object, domain, tags) VALUES (?, ?, ?, ?, ?)",
          row->Int(0), store::segmentCJK(c.Subject), store::segmentCJK(c.Object),
          store::segmentCJK(c.Domain), store::segmentCJK(joinTags(c.Tags)));
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    throw wrap("insert plasma conclusion", e);
  }
}

std::vector<std::string> BrainStore::SearchPlasmaAnyWord(std::string_view words, int limit) const {
  if (limit < 1 || limit > 100) limit = 20;
  std::string match, word;
  auto flush = [&] {
    // The marketplace joins its words with OR; the operator is no word here.
    std::string q = word == "OR" ? std::string() : plainWordsQuery(word);
    word.clear();
    if (q.empty()) return;
    if (!match.empty()) match += " OR ";
    match += q;
  };
  for (char ch : words) {
    if (static_cast<unsigned char>(ch) <= 0x20) {
      flush();
    } else {
      word += ch;
    }
  }
  flush();
  if (match.empty()) return {};
  std::vector<std::string> out;
  try {
    // Nothing held, nothing to match: the full-text query, which every new task asks, costs
    // more than all of the task's other reads.
    if (!st_.DB().QueryRow("SELECT 1 FROM plasma_conclusions LIMIT 1")) return {};
    for (const auto& r : st_.DB().Query(
             "SELECT p.cid FROM plasma_conclusions p JOIN plasma_fts f ON f.rowid = p.rowid WHERE "
             "plasma_fts MATCH ? ORDER BY rank LIMIT ?",
             match, limit)) {
      out.push_back(r.Text(0));
    }
  } catch (const std::exception& e) {
    throw wrap("search plasma", e);
  }
  return out;
}

int64_t BrainStore::PlasmaNewest() const {
  try {
    auto r = st_.DB().QueryRow("SELECT COALESCE(MAX(created_at), 0) FROM plasma_conclusions");
    return r ? r->Int(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<PlasmaConclusion> BrainStore::SearchPlasma(std::string_view query, int limit) const {
  if (limit < 1 || limit > 100) limit = 20;
  const std::string match = plainWordsQuery(query);
  if (match.empty()) return {};
  try {
    return scanPlasmaRows(st_.DB().Query(
        "SELECT p.cid, p.task_id, p.subject, p.predicate, p.object, p.confidence, p.domain, "
        "p.tags, p.author, p.created_at, p.importance, p.cite_count, p.expires_at, p.pubkey, "
        "p.sig FROM plasma_conclusions p JOIN plasma_fts f ON f.rowid = p.rowid WHERE plasma_fts "
        "MATCH ? ORDER BY rank LIMIT ?",
        match, limit));
  } catch (const std::exception& e) {
    throw wrap("search plasma", e);
  }
}

std::vector<PlasmaConclusion> BrainStore::PlasmaRecordsByTaskID(const std::string& task) const {
  try {
    return scanPlasmaRows(st_.DB().Query(
        fmt::format("SELECT {} FROM plasma_conclusions WHERE task_id = ? ORDER BY created_at DESC",
                    kPlasmaCols),
        task));
  } catch (const std::exception& e) {
    throw wrap("plasma by task", e);
  }
}

std::vector<ojson> BrainStore::PlasmaByTaskID(const std::string& task) const {
  std::vector<ojson> out;
  for (const auto& c : PlasmaRecordsByTaskID(task)) out.push_back(ToJSON(c));
  return out;
}

std::vector<PlasmaConclusion> BrainStore::PlasmaRecent(int limit) const {
  if (limit < 1 || limit > 100) limit = 20;
  try {
    return scanPlasmaRows(st_.DB().Query(
        fmt::format("SELECT {} FROM plasma_conclusions ORDER BY created_at DESC LIMIT ?",
                    kPlasmaCols),
        limit));
  } catch (const std::exception& e) {
    throw wrap("plasma recent", e);
  }
}

std::optional<PlasmaConclusion> BrainStore::PlasmaGetByCID(const std::string& cid) const {
  try {
    auto r = st_.DB().QueryRow(
        fmt::format("SELECT {}, COALESCE(superseded_by, '') FROM plasma_conclusions WHERE cid = ?",
                    kPlasmaCols),
        cid);
    if (!r) return std::nullopt;
    PlasmaConclusion c = scanPlasmaRow(*r);
    c.SupersededBy = r->Text(15);
    return c;
  } catch (const std::exception& e) {
    throw wrap("plasma get", e);
  }
}

// Lists of values travel as one bound JSON array read by json_each, so no statement text is
// built from input.
std::vector<PlasmaConclusion> BrainStore::PlasmaByCIDs(const std::vector<std::string>& cids) const {
  if (cids.empty()) return {};
  const nlohmann::json ids =
      std::vector<std::string>(cids.begin(), cids.begin() + std::min<size_t>(cids.size(), 200));
  try {
    return scanPlasmaRows(st_.DB().Query(
        fmt::format("SELECT {} FROM plasma_conclusions WHERE cid IN (SELECT value FROM "
                    "json_each(?))",
                    kPlasmaCols),
        ids.dump()));
  } catch (const std::exception& e) {
    throw wrap("plasma by cids", e);
  }
}

std::vector<PlasmaConclusion> BrainStore::PlasmaByDomains(const std::vector<std::string>& domains,
                                                          int limit, double min_conf) const {
  if (domains.empty()) return {};
  if (limit < 1 || limit > 200) limit = 100;
  try {
    return scanPlasmaRows(st_.DB().Query(
        fmt::format("SELECT {} FROM plasma_conclusions WHERE domain IN (SELECT value FROM "
                    "json_each(?)) AND confidence >= ? ORDER BY importance DESC LIMIT ?",
                    kPlasmaCols),
        nlohmann::json(domains).dump(), min_conf, limit));
  } catch (const std::exception& e) {
    throw wrap("plasma by domains", e);
  }
}

std::vector<std::string> BrainStore::scanPhantomPlasmaRefs(
    const std::vector<std::string>& refs) const {
  if (refs.empty()) return {};
  std::set<std::string> found;
  try {
    for (const auto& r : st_.DB().Query(
             "SELECT cid FROM plasma_conclusions WHERE cid IN (SELECT value FROM json_each(?))",
             nlohmann::json(refs).dump())) {
      found.insert(r.Text(0));
    }
  } catch (const std::exception& e) {
    throw wrap("scan phantom plasma refs", e);
  }
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    if (!found.count(ref)) out.push_back(ref);
  }
  return out;
}

ojson BrainStore::PlasmaStats() const {
  ojson out = ojson::object();
  try {
    auto r = st_.DB().QueryRow("SELECT COUNT(*) FROM plasma_conclusions");
    out["total_conclusions"] = r ? r->Int(0) : 0;
  } catch (const std::exception&) {
    out["total_conclusions"] = 0;
  }
  try {
    auto r = st_.DB().QueryRow("SELECT AVG(confidence) FROM plasma_conclusions");
    if (r && !r->IsNull(0)) out["avg_confidence"] = r->Double(0);
  } catch (const std::exception&) {
  }
  try {
    ojson domains = ojson::object();
    for (const auto& r : st_.DB().Query("SELECT domain, COUNT(*) FROM plasma_conclusions GROUP BY "
                                        "domain ORDER BY COUNT(*) DESC LIMIT 10")) {
      domains[r.Text(0)] = r.Int(1);
    }
    out["domains"] = std::move(domains);
  } catch (const std::exception&) {
  }
  return out;
}

void BrainStore::PlasmaCite(const std::string& cid) {
  try {
    st_.DB().Exec(
        "UPDATE plasma_conclusions SET cite_count = cite_count + 1, expires_at = ? WHERE cid = ?",
        now_() + kCiteLifeMs, cid);
  } catch (const std::exception& e) {
    throw wrap("plasma cite", e);
  }
}

int64_t BrainStore::PlasmaGC(int64_t max_age_ms) {
  const int64_t now = now_(), cutoff = now - max_age_ms;
  auto quiet = [&](std::string_view q, int64_t v) {
    try {
      st_.DB().Exec(q, v);
    } catch (const std::exception&) {
    }
  };
  quiet(
      "DELETE FROM plasma_fts WHERE rowid IN (SELECT rowid FROM plasma_conclusions WHERE "
      "expires_at > 0 AND expires_at < ?)",
      now);
  quiet("DELETE FROM plasma_conclusions WHERE expires_at > 0 AND expires_at < ?", now);
  quiet(
      "DELETE FROM plasma_fts WHERE rowid IN (SELECT rowid FROM plasma_conclusions WHERE "
      "created_at < ?)",
      cutoff);
  store::sql::Result r;
  try {
    r = st_.DB().Exec("DELETE FROM plasma_conclusions WHERE created_at < ?", cutoff);
  } catch (const std::exception& e) {
    throw wrap("plasma gc", e);
  }
  quiet(
      "UPDATE plasma_conclusions SET importance = confidence * (0.6931 + 0.6931 * cite_count) "
      "* (1.0 / (1.0 + (? - created_at) / 86400000.0))",
      now);
  return r.RowsAffected;
}

void BrainStore::SetTaskBoundBlackboard(const std::string& task, const std::string& board) {
  store::sql::Result r;
  try {
    std::unique_lock l(st_.Mutex());
    r = st_.DB().Exec("UPDATE tasks SET bound_blackboard_id = ? WHERE id = ?", board, task);
  } catch (const std::exception& e) {
    throw wrap("set task bound_blackboard_id", e);
  }
  if (r.RowsAffected == 0) throw Errorf("task {} not found", task);
}

double BrainStore::ReputationOf(const std::string& did) const {
  std::shared_lock l(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT COALESCE(reputation_global, 0) FROM peers WHERE did = ?", did);
  return r ? r->Double(0) : 0.0;
}

}  // namespace velk::brain
