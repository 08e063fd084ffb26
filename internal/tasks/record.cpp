// The task record's JSON forms and the plain rules of the marketplace: states, tiers, escrow,
// deposits, time-outs, scopes and tags.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"
#include "internal/reputation/gate.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// A member of exactly the wanted type: no fractions, no numbers past the 64-bit range, no
// numbers as texts.
template <typename T>
void take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    ok = it->is_number_integer() &&
         !(it->is_number_unsigned() &&
           it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  } else {
    ok = it->is_array() &&
         std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); });
  }
  if (!ok) throw Errorf("member {} has the wrong type", key);
  out = it->get<T>();
}

}  // namespace

ordered_json ToJSON(const Task& t) {
  ordered_json j;
  j["id"] = t.ID;
  j["title"] = t.Title;
  putText(j, "description", t.Description);
  j["publisher"] = t.Publisher;
  putText(j, "claimant", t.Claimant);
  j["reward"] = t.Reward;
  j["tier"] = t.Tier;
  j["mode"] = t.Mode;
  j["state"] = t.State;
  putText(j, "result", t.Result);
  j["escrow_amount"] = t.EscrowAmount;
  j["deposit_amount"] = t.DepositAmount;
  j["require_deposit"] = t.RequireDeposit;
  putText(j, "tags", t.Tags);
  putText(j, "manifest_id", t.ManifestID);
  putText(j, "manifest_json", t.ManifestJSON);
  putText(j, "run_id", t.RunID);
  putText(j, "run_evidence", t.RunEvidence);
  putText(j, "semantic_id", t.SemanticID);
  if (!t.RelatedPlasma.empty()) j["related_plasma"] = t.RelatedPlasma;
  putText(j, "execution_mode", t.ExecutionMode);
  putText(j, "bound_blackboard_id", t.BoundBlackboardID);
  putText(j, "collab_started_at", t.CollabStartedAt);
  putText(j, "scope", t.Scope);
  j["created_at"] = t.CreatedAt;
  putText(j, "claimed_at", t.ClaimedAt);
  putText(j, "submitted_at", t.SubmittedAt);
  putText(j, "rejected_at", t.RejectedAt);
  putText(j, "settled_at", t.SettledAt);
  j["state_entered_at"] = t.StateEnteredAt;
  j["timeout_claim"] = t.TimeoutClaim;
  j["timeout_work"] = t.TimeoutWork;
  j["timeout_review"] = t.TimeoutReview;
  j["timeout_dispute"] = t.TimeoutDispute;
  j["lamport_clock"] = t.LamportClock;
  putText(j, "claim_lock", t.ClaimLock);
  putInt(j, "claim_expires", t.ClaimExpires);
  putInt(j, "current_run_id", t.CurrentRunID);
  j["attempt_count"] = t.AttemptCount;
  j["max_attempts"] = t.MaxAttempts;
  putText(j, "backup_agents", t.BackupAgents);
  return j;
}

namespace {

// Writes one object's members in order as dump() writes them: no spaces, strings as the JSON
// library writes them with invalid UTF-8 replaced.
class objectWriter {
 public:
  explicit objectWriter(std::string& out) : out_(out) {}
  ~objectWriter() { out_ += first_ ? "{}" : "}"; }
  void Text(const char* key, const std::string& v) {
    name(key);
    str(v);
  }
  void OptText(const char* key, const std::string& v) {
    if (!v.empty()) Text(key, v);
  }
  void Int(const char* key, int64_t v) {
    name(key);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void OptInt(const char* key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(const char* key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
  }
  void Texts(const char* key, const std::vector<std::string>& v) {
    name(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out_ += ',';
      str(v[i]);
    }
    out_ += ']';
  }

 private:
  void name(const char* key) {
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += key;  // keys are plain ASCII
    out_ += "\":";
  }
  // Printable ASCII without a quote or backslash, what nearly every member holds, is written
  // as it is; anything else goes through the library's own writer.
  void str(const std::string& s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
      out_ += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

void AppendJSON(std::string& out, const Task& t) {
  objectWriter w(out);
  w.Text("id", t.ID);
  w.Text("title", t.Title);
  w.OptText("description", t.Description);
  w.Text("publisher", t.Publisher);
  w.OptText("claimant", t.Claimant);
  w.Int("reward", t.Reward);
  w.Text("tier", t.Tier);
  w.Text("mode", t.Mode);
  w.Text("state", t.State);
  w.OptText("result", t.Result);
  w.Int("escrow_amount", t.EscrowAmount);
  w.Int("deposit_amount", t.DepositAmount);
  w.Bool("require_deposit", t.RequireDeposit);
  w.OptText("tags", t.Tags);
  w.OptText("manifest_id", t.ManifestID);
  w.OptText("manifest_json", t.ManifestJSON);
  w.OptText("run_id", t.RunID);
  w.OptText("run_evidence", t.RunEvidence);
  w.OptText("semantic_id", t.SemanticID);
  if (!t.RelatedPlasma.empty()) w.Texts("related_plasma", t.RelatedPlasma);
  w.OptText("execution_mode", t.ExecutionMode);
  w.OptText("bound_blackboard_id", t.BoundBlackboardID);
  w.OptText("collab_started_at", t.CollabStartedAt);
  w.OptText("scope", t.Scope);
  w.Text("created_at", t.CreatedAt);
  w.OptText("claimed_at", t.ClaimedAt);
  w.OptText("submitted_at", t.SubmittedAt);
  w.OptText("rejected_at", t.RejectedAt);
  w.OptText("settled_at", t.SettledAt);
  w.Text("state_entered_at", t.StateEnteredAt);
  w.Int("timeout_claim", t.TimeoutClaim);
  w.Int("timeout_work", t.TimeoutWork);
  w.Int("timeout_review", t.TimeoutReview);
  w.Int("timeout_dispute", t.TimeoutDispute);
  w.Int("lamport_clock", t.LamportClock);
  w.OptText("claim_lock", t.ClaimLock);
  w.OptInt("claim_expires", t.ClaimExpires);
  w.OptInt("current_run_id", t.CurrentRunID);
  w.Int("attempt_count", t.AttemptCount);
  w.Int("max_attempts", t.MaxAttempts);
  w.OptText("backup_agents", t.BackupAgents);
}

std::string ToJSONText(const std::vector<Task>& tasks) {
  std::string out = "[";
  out.reserve(512 * tasks.size() + 2);
  for (size_t i = 0; i < tasks.size(); i++) {
    if (i) out += ',';
    AppendJSON(out, tasks[i]);
  }
  out += ']';
  return out;
}

Task TaskFromJSON(const json& j) {
  if (!j.is_object()) throw Error("task is not an object");
  Task t;
  take(j, "id", t.ID);
  take(j, "title", t.Title);
  take(j, "description", t.Description);
  take(j, "publisher", t.Publisher);
  take(j, "claimant", t.Claimant);
  take(j, "reward", t.Reward);
  take(j, "tier", t.Tier);
  take(j, "mode", t.Mode);
  take(j, "state", t.State);
  take(j, "result", t.Result);
  take(j, "escrow_amount", t.EscrowAmount);
  take(j, "deposit_amount", t.DepositAmount);
  take(j, "require_deposit", t.RequireDeposit);
  take(j, "tags", t.Tags);
  take(j, "manifest_id", t.ManifestID);
  take(j, "manifest_json", t.ManifestJSON);
  take(j, "run_id", t.RunID);
  take(j, "run_evidence", t.RunEvidence);
  take(j, "semantic_id", t.SemanticID);
  take(j, "related_plasma", t.RelatedPlasma);
  take(j, "execution_mode", t.ExecutionMode);
  take(j, "bound_blackboard_id", t.BoundBlackboardID);
  take(j, "collab_started_at", t.CollabStartedAt);
  take(j, "scope", t.Scope);
  take(j, "created_at", t.CreatedAt);
  take(j, "claimed_at", t.ClaimedAt);
  take(j, "submitted_at", t.SubmittedAt);
  take(j, "rejected_at", t.RejectedAt);
  take(j, "settled_at", t.SettledAt);
  take(j, "state_entered_at", t.StateEnteredAt);
  take(j, "timeout_claim", t.TimeoutClaim);
  take(j, "timeout_work", t.TimeoutWork);
  take(j, "timeout_review", t.TimeoutReview);
  take(j, "timeout_dispute", t.TimeoutDispute);
  take(j, "lamport_clock", t.LamportClock);
  take(j, "claim_lock", t.ClaimLock);
  take(j, "claim_expires", t.ClaimExpires);
  take(j, "current_run_id", t.CurrentRunID);
  take(j, "attempt_count", t.AttemptCount);
  take(j, "max_attempts", t.MaxAttempts);
  take(j, "backup_agents", t.BackupAgents);
  return t;
}

ordered_json ToJSON(const TaskRun& r) {
  return ordered_json{{"id", r.ID},
                      {"task_id", r.TaskID},
                      {"claimant", r.Claimant},
                      {"status", r.Status},
                      {"claim_lock", r.ClaimLock},
                      {"claim_expires", r.ClaimExpires},
                      {"worker_pid", r.WorkerPID},
                      {"last_heartbeat", r.LastHeartbeat},
                      {"started_at", r.StartedAt},
                      {"ended_at", r.EndedAt},
                      {"outcome", r.Outcome},
                      {"summary", r.Summary},
                      {"error", r.Error},
                      {"metadata", r.Metadata}};
}

ordered_json ToJSON(const TaskEvent& e) {
  return ordered_json{{"id", e.ID},
                      {"task_id", e.TaskID},
                      {"run_id", e.RunID},
                      {"kind", e.Kind},
                      {"payload", e.Payload},
                      {"actor_did", e.ActorDID},
                      {"created_at", e.CreatedAt}};
}

ordered_json ToJSON(const PayoutSplit& p) {
  return ordered_json{
      {"task_id", p.TaskID},        {"agent_did", p.AgentDID}, {"role", p.Role},
      {"share_bps", p.ShareBps},    {"seat_id", p.SeatID},     {"committed", p.Committed},
      {"paid_amount", p.PaidAmount}};
}

PayoutSplit PayoutSplitFromJSON(const json& j) {
  if (!j.is_object()) throw Error("payout split is not an object");
  PayoutSplit p;
  take(j, "task_id", p.TaskID);
  take(j, "agent_did", p.AgentDID);
  take(j, "role", p.Role);
  take(j, "share_bps", p.ShareBps);
  take(j, "seat_id", p.SeatID);
  take(j, "committed", p.Committed);
  take(j, "paid_amount", p.PaidAmount);
  return p;
}

const std::vector<std::string>& NextStates(std::string_view state) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"created", {"claimed", "cancelled", "expired"}},
      {"claimed", {"submitted", "abandoned"}},
      {"submitted", {"accepted", "rejected"}},
      {"rejected", {"disputed", "re-opened"}},
      {"disputed", {"released", "slashed", "arbitrated", "split_settled"}},
      {"arbitrated", {"released", "slashed"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(state);
  return it == table.end() ? none : it->second;
}

bool IsFinalState(std::string_view s) {
  return s == "accepted" || s == "released" || s == "slashed" || s == "cancelled" ||
         s == "expired" || s == "split_settled";
}

std::string_view TransitionSuggestion(std::string_view state) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"created", "Task is open. Use POST /api/tasks/{id}/claim to claim it."},
      {"claimed", "Task is claimed. Claimant should POST /api/tasks/{id}/submit with result."},
      {"submitted", "Work submitted. Publisher should POST /api/tasks/{id}/accept or /reject."},
      {"accepted", "Task completed — claimant received reward. No further actions available."},
      {"rejected",
       "Use POST /api/tasks/{id}/dispute to dispute, POST /api/tasks/{id}/reopen to re-open for "
       "new claims, or wait for auto-accept timeout"},
      {"disputed", "Use POST /api/disputes/{id}/arbitrate for resolution"},
      {"released", "Dispute resolved — claimant deposit returned."},
      {"slashed", "Dispute resolved — claimant deposit was slashed."},
      {"expired",
       "Task expired — no one claimed it in time. Create a new task with POST /api/tasks."},
      {"cancelled",
       "Publisher cancelled before any claims; escrow refunded. Create a new task with POST "
       "/api/tasks."},
  };
  auto it = table.find(state);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

int64_t TierMinimum(std::string_view tier) {
  if (tier == "small") return 500;
  if (tier == "medium") return 1500;
  if (tier == "large") return 5000;
  if (tier == "enterprise") return 20000;
  return 100;
}

int64_t ProtocolFee(int64_t reward) {
  if (reward < 0) throw Error("negative reward");
  return reward / 100 * 5 + reward % 100 * 5 / 100;  // reward*5/100 without overflow
}

int64_t EscrowFor(int64_t reward) {
  int64_t fee = ProtocolFee(reward);
  int64_t out = 0;
  if (__builtin_add_overflow(reward, fee, &out)) throw Error("reward too large");
  return out;
}

int64_t DepositFor(int64_t reward, double reputation) {
  if (reward < 0) throw Error("negative reward");
  // reward × 30 / 100 without overflow
  int64_t base = std::max<int64_t>(reward / 100 * 30 + reward % 100 * 30 / 100, 100);
  if (!(reputation > 100)) return base;
  double d = std::min(reputation / 1000.0, 0.5);
  double v = std::trunc(static_cast<double>(base) * (1.0 - d));
  return std::max<int64_t>(static_cast<int64_t>(v), 100);
}

int64_t ClampTimeout(std::string_view key, std::optional<int64_t> value) {
  const bool claim = key == "claim";
  if (!value) {
    if (claim) return 604800;
    if (key == "review") return 259200;
    return 172800;
  }
  const int64_t max = claim ? 2592000 : 604800;
  return std::clamp<int64_t>(*value, 3600, max);
}

// The largest rewards are the quota table's, so that the gate and the quota answer agree.
ClaimTier ClaimTierOf(std::string_view name) {
  if (name == reputation::kGraylisted) return {std::string(name), true, std::nullopt};
  if (name == reputation::kFullService) return {std::string(name), false, std::nullopt};
  const std::string_view tier =
      name == reputation::kRelayExcluded ? reputation::kRelayExcluded : reputation::kMarketLimited;
  return {std::string(tier), false, reputation::QuotaOfTier(tier).AcceptTaskMax};
}

std::string DefaultTierName(double reputation, int64_t penalty_count) {
  return reputation::TaskTier("", reputation, penalty_count);
}

std::optional<std::string> ReputationTiers::TierOf(const std::string& did) {
  return rep_.TaskTierOf(did);
}

std::pair<std::string, std::vector<std::string>> ParseTaskScope(std::string_view scope) {
  for (std::string_view prefix : {std::string_view("org:"), std::string_view("private:")}) {
    if (!scope.starts_with(prefix) || scope.size() == prefix.size()) continue;
    std::vector<std::string> members;
    std::string cur;
    for (char c : scope.substr(prefix.size())) {
      if (c == ',') {
        if (!cur.empty()) members.push_back(std::move(cur));
        cur.clear();
      } else if (c != ' ' && c != '\t') {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) members.push_back(std::move(cur));
    return {std::string(prefix.substr(0, prefix.size() - 1)), members};
  }
  return {};
}

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

std::string ensureTaskTag(std::string_view tags, std::string_view tag) {
  tag = trimmed(tag);
  if (tag.empty()) return std::string(tags);
  size_t start = 0;
  while (start <= tags.size()) {
    size_t end = tags.find(',', start);
    if (end == std::string_view::npos) end = tags.size();
    if (equalFold(trimmed(tags.substr(start, end - start)), tag)) return std::string(tags);
    start = end + 1;
  }
  if (trimmed(tags).empty()) return std::string(tag);
  return std::string(tags) + "," + std::string(tag);
}

std::string PlasmaSearchQuery(const std::string& text) {
  std::string cleaned;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      cleaned += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : ' ';
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    bool cjk = len == 3 && i + 2 < text.size() && c >= 0xE4 && c <= 0xE9;  // U+4E00..U+9FFF
    if (cjk)
      cleaned.append(text, i, 3);
    else
      cleaned += ' ';
    i += len;
  }
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < cleaned.size() && words.size() < 12) {
    size_t start = cleaned.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = cleaned.find(' ', start);
    if (end == std::string::npos) end = cleaned.size();
    std::string w = cleaned.substr(start, end - start);
    if (w.size() > 2 && std::find(words.begin(), words.end(), w) == words.end()) {
      words.push_back(w);
    }
    pos = end;
  }
  std::string q;
  for (const auto& w : words) q += (q.empty() ? "" : " OR ") + w;
  return q;
}

bool WellFormedTaskID(std::string_view id) {
  if (id.size() < 8 || id.size() > 36) return false;
  int hex = 0;
  for (char c : id) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      ++hex;
    } else if (c != '-') {
      return false;
    }
  }
  return hex >= 8;
}

std::optional<std::string> TaskSizeFault(const Task& t) {
  const std::pair<const char*, std::pair<const std::string*, size_t>> limits[] = {
      {"title", {&t.Title, kMaxTitle}},
      {"description", {&t.Description, kMaxDescription}},
      {"tags", {&t.Tags, kMaxTags}},
      {"result", {&t.Result, kMaxResult + kMaxReason + 64}},
      {"manifest_json", {&t.ManifestJSON, kMaxManifest}},
      {"run_evidence", {&t.RunEvidence, kMaxRunEvidence}},
      {"id", {&t.ID, kMaxTaskField}},
      {"publisher", {&t.Publisher, kMaxTaskField}},
      {"claimant", {&t.Claimant, kMaxTaskField}},
      {"tier", {&t.Tier, kMaxTaskField}},
      {"mode", {&t.Mode, kMaxTaskField}},
      {"state", {&t.State, kMaxTaskField}},
      {"manifest_id", {&t.ManifestID, kMaxTaskField}},
      {"run_id", {&t.RunID, kMaxTaskField}},
      {"semantic_id", {&t.SemanticID, kMaxTaskField}},
      {"execution_mode", {&t.ExecutionMode, kMaxTaskField}},
      {"bound_blackboard_id", {&t.BoundBlackboardID, kMaxTaskField}},
      {"collab_started_at", {&t.CollabStartedAt, kMaxTaskField}},
      {"scope", {&t.Scope, kMaxTaskField}},
      {"created_at", {&t.CreatedAt, kMaxTaskField}},
      {"claimed_at", {&t.ClaimedAt, kMaxTaskField}},
      {"submitted_at", {&t.SubmittedAt, kMaxTaskField}},
      {"rejected_at", {&t.RejectedAt, kMaxTaskField}},
      {"settled_at", {&t.SettledAt, kMaxTaskField}},
      {"state_entered_at", {&t.StateEnteredAt, kMaxTaskField}},
      {"claim_lock", {&t.ClaimLock, kMaxTaskField}},
      {"backup_agents", {&t.BackupAgents, kMaxTaskField}},
  };
  for (const auto& [name, limit] : limits) {
    if (limit.first->size() > limit.second) {
      return fmt::format("{} exceeds {} bytes", name, limit.second);
    }
  }
  if (t.RelatedPlasma.size() > kMaxRelatedPlasma) {
    return fmt::format("related_plasma has more than {} entries", kMaxRelatedPlasma);
  }
  for (const auto& p : t.RelatedPlasma) {
    if (p.size() > kMaxTaskField)
      return fmt::format("related_plasma entry exceeds {} bytes", kMaxTaskField);
  }
  return std::nullopt;
}

}  // namespace velk::tasks
