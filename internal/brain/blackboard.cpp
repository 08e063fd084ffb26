#include "internal/brain/blackboard.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/error.h"

namespace velk::brain {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr int64_t kDefaultTTLMs = 2 * 3600 * 1000;
const char* const kPhaseNames[] = {"forming", "active", "deliberating", "concluded", "archived"};

template <class... Args>
Error brainErr(fmt::format_string<Args...> f, Args&&... args) {
  return Error("brain: " + fmt::format(f, std::forward<Args>(args)...));
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string PhaseName(BBPhase p) {
  const auto v = static_cast<uint8_t>(p);
  return v < 5 ? kPhaseNames[v] : "unknown";
}

BBPhase PhaseFromName(std::string_view name) {
  for (uint8_t i = 0; i < 5; ++i) {
    if (name == kPhaseNames[i]) return static_cast<BBPhase>(i);
  }
  return BBPhase::kForming;
}

ojson ToJSON(const Seat& s) {
  ojson o{{"id", s.ID}, {"role", s.Role}};
  if (!s.Assignee.empty()) o["assignee"] = s.Assignee;
  o["state"] = s.State;
  if (!s.After.empty()) o["after"] = s.After;
  o["source"] = s.Source;
  if (!s.Hints.empty()) o["hints"] = s.Hints;
  return o;
}

ojson ToJSON(const BBFullSnapshot& s) {
  ojson units = ojson::array();
  for (const auto& u : s.Units) units.push_back(ToJSON(*u));
  ojson votes = ojson::array();
  for (const auto& v : s.Votes) {
    ojson deltas = ojson::array();
    for (const auto& d : v.Deltas) deltas.push_back({{"node_id", d.NodeID}, {"p", d.P}, {"n", d.N}});
    votes.push_back({{"unit_id", v.UnitID}, {"deltas", std::move(deltas)}});
  }
  return ojson{{"task_id", s.TaskID},     {"creator_id", s.CreatorID},
               {"phase", s.Phase},         {"members", s.Members},
               {"units", std::move(units)}, {"votes", std::move(votes)},
               {"created_at", s.CreatedAt}, {"ttl_seconds", s.TTLSec}};
}

BBFullSnapshot SnapshotFromJSON(const json& j) {
  if (!j.is_object()) throw Error("snapshot must be a JSON object");
  BBFullSnapshot s;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(fmt::format("{}: must be a text", k));
    out = it->get<std::string>();
  };
  auto integer = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer()) throw Error(fmt::format("{}: must be an integer", k));
    out = it->get<int64_t>();
  };
  text("task_id", s.TaskID);
  text("creator_id", s.CreatorID);
  text("phase", s.Phase);
  integer("created_at", s.CreatedAt);
  integer("ttl_seconds", s.TTLSec);
  if (auto it = j.find("members"); it != j.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_string()) s.Members.push_back(m.get<std::string>());
    }
  }
  if (auto it = j.find("units"); it != j.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_null()) continue;
      s.Units.push_back(std::make_shared<const Unit>(UnitFromJSON(u)));
    }
  }
  if (auto it = j.find("votes"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      VoteDeltas vd;
      if (auto u = v.find("unit_id"); u != v.end() && u->is_string()) vd.UnitID = u->get<std::string>();
      if (auto d = v.find("deltas"); d != v.end() && d->is_array()) {
        for (const auto& e : *d) vd.Deltas.push_back(e.get<PNDelta>());
      }
      s.Votes.push_back(std::move(vd));
    }
  }
  return s;
}

Blackboard::Blackboard(std::string task_id, std::string creator_id, const std::string& node_id,
                       int64_t ttl_ms, NowFunc now, int64_t created_at)
    : taskID_(std::move(task_id)),
      creatorID_(std::move(creator_id)),
      now_(std::move(now)),
      createdAt_(created_at != 0 ? created_at : now_()),
      ttlMs_(ttl_ms != 0 ? ttl_ms : kDefaultTTLMs),
      clock_(node_id.substr(0, 8), now_),
      strategy_("sequential") {
  setPhase(BBPhase::kForming);
}

void Blackboard::SetStrategy(const std::string& name) {
  static const std::set<std::string> kNames = {"sequential", "parallel", "pipeline",
                                               "fan-out-fan-in"};
  if (!kNames.count(name)) throw Errorf("invalid strategy \"{}\"", name);
  std::unique_lock l(mu_);
  strategy_ = name;
}

std::string Blackboard::GetStrategy() const {
  std::shared_lock l(mu_);
  return strategy_.empty() ? "sequential" : strategy_;
}

ORSetDelta Blackboard::Join(const std::string& did) {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p == BBPhase::kConcluded || p == BBPhase::kArchived) {
    throw Errorf("blackboard is {}, cannot join", PhaseName(p));
  }
  if (members_.Len() >= kMaxMembers) throw Errorf("blackboard full ({} members)", kMaxMembers);
  ORSetDelta d = members_.Add(did, clock_.Now());
  if (p == BBPhase::kForming && members_.Len() > 1 && !syncGated_) setPhase(BBPhase::kActive);
  return d;
}

ORSetDelta Blackboard::Leave(const std::string& did) {
  std::unique_lock l(mu_);
  ORSetDelta d = members_.Remove(did);
  if (members_.Len() == 0) setPhase(BBPhase::kArchived);
  return d;
}

ORSetDelta Blackboard::AddUnit(std::shared_ptr<const Unit> unit) {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p > BBPhase::kActive) throw Errorf("blackboard phase is {}, cannot add units", PhaseName(p));
  if (!members_.Contains(unit->Prov.AgentID)) {
    throw Errorf("agent {} is not a member", unit->Prov.AgentID);
  }
  // A unit id names one author's record for good: nobody else's post may replace it.
  if (auto it = unitStore_.find(unit->ID);
      it != unitStore_.end() && it->second->Prov.AgentID != unit->Prov.AgentID) {
    throw Errorf("unit {} belongs to another author", unit->ID);
  }
  ORSetDelta d = units_.Add(unit->ID, clock_.Now());
  unitStore_[unit->ID] = std::move(unit);
  if (p == BBPhase::kForming && !syncGated_) setPhase(BBPhase::kActive);
  return d;
}

PNDelta Blackboard::Vote(const std::string& unit_id, const std::string& voter, int delta) {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p != BBPhase::kActive && p != BBPhase::kDeliberating) {
    throw Errorf("cannot vote in phase {}", PhaseName(p));
  }
  if (!units_.Contains(unit_id)) throw Errorf("unit {} not found", unit_id);
  if (!members_.Contains(voter)) throw Errorf("voter {} is not a member", voter);
  auto& c = votes_[unit_id];
  if (c && c->HasVoted(voter)) throw Errorf("agent {} already voted on unit {}", voter, unit_id);
  if (!c) c = std::make_unique<PNCounter>();
  return delta > 0 ? c->Incr(voter) : c->Decr(voter);
}

void Blackboard::StartDeliberation() {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p != BBPhase::kActive) throw Errorf("cannot deliberate from phase {}", PhaseName(p));
  if (units_.Len() == 0) throw Error("need at least 1 unit to deliberate");
  setPhase(BBPhase::kDeliberating);
}

void Blackboard::SetSyncGated(bool flag) {
  std::unique_lock l(mu_);
  syncGated_ = flag;
}

void Blackboard::TransitionToActive() {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p == BBPhase::kActive) return;
  if (p != BBPhase::kForming) throw Errorf("cannot transition to active from phase {}", PhaseName(p));
  syncGated_ = false;
  setPhase(BBPhase::kActive);
}

BBPhase Blackboard::GetPhase() const {
  std::shared_lock l(mu_);
  return phase();
}

void Blackboard::SetPhase(BBPhase p) {
  std::unique_lock l(mu_);
  setPhase(p);
}

void Blackboard::Reopen() {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p != BBPhase::kConcluded) {
    throw Errorf("cannot reopen from phase {} (must be concluded)", PhaseName(p));
  }
  setPhase(BBPhase::kActive);
}

std::shared_ptr<const Unit> Blackboard::GetUnit(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = unitStore_.find(id);
  return it == unitStore_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Unit>> Blackboard::GetAllUnits() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<const Unit>> out;
  for (const auto& [id, u] : unitStore_) out.push_back(u);
  return out;
}

int64_t Blackboard::AgeMs() const { return now_() - createdAt_; }
bool Blackboard::IsExpired() const { return AgeMs() > ttlMs_; }

bool Blackboard::IsMember(const std::string& did) const {
  std::shared_lock l(mu_);
  return members_.Contains(did);
}

std::string Blackboard::GetCoordinator() const {
  std::shared_lock l(mu_);
  auto m = members_.Elements();
  if (m.empty()) return "";
  return *std::min_element(m.begin(), m.end());
}

std::vector<std::string> Blackboard::GetMembers() const {
  std::shared_lock l(mu_);
  return members_.Elements();
}

size_t Blackboard::MemberCount() const {
  std::shared_lock l(mu_);
  return members_.Len();
}

size_t Blackboard::UnitCount() const {
  std::shared_lock l(mu_);
  return units_.Len();
}

size_t Blackboard::UniqueVoterCount() const {
  std::shared_lock l(mu_);
  std::set<std::string> voters;
  for (const auto& [id, c] : votes_) {
    for (auto& v : c->AllVoters()) voters.insert(std::move(v));
  }
  return voters.size();
}

int64_t Blackboard::NetVotes(const std::string& unit_id) const {
  std::shared_lock l(mu_);
  auto it = votes_.find(unit_id);
  return it == votes_.end() ? 0 : it->second->Value();
}

ojson Blackboard::Snapshot() const {
  std::shared_lock l(mu_);
  ojson units = ojson::array();
  for (const auto& [id, u] : unitStore_) units.push_back(ToJSON(*u));
  ojson votes = ojson::object();
  for (const auto& [id, c] : votes_) votes[id] = c->Value();
  return ojson{{"task_id", taskID_},
               {"creator_id", creatorID_},
               {"phase", PhaseName(phase())},
               {"members", members_.Elements()},
               {"unit_count", units_.Len()},
               {"units", std::move(units)},
               {"votes", std::move(votes)},
               {"created_at", createdAt_},
               {"ttl_seconds", ttlMs_ / 1000}};
}

BBFullSnapshot Blackboard::FullSnapshot() const {
  std::shared_lock l(mu_);
  BBFullSnapshot s;
  s.TaskID = taskID_;
  s.CreatorID = creatorID_;
  s.Phase = PhaseName(phase());
  s.Members = members_.Elements();
  for (const auto& [id, u] : unitStore_) s.Units.push_back(u);
  for (const auto& [id, c] : votes_) s.Votes.push_back({id, c->Deltas()});
  s.CreatedAt = createdAt_;
  s.TTLSec = ttlMs_ / 1000;
  return s;
}

void Blackboard::MergeSnapshot(const BBFullSnapshot& s, size_t member_limit) {
  std::unique_lock l(mu_);
  for (const auto& m : s.Members) {
    if (!members_.Contains(m) && members_.Len() < member_limit) members_.Add(m, clock_.Now());
  }
  for (const auto& u : s.Units) {
    if (!u || unitStore_.count(u->ID)) continue;
    units_.Add(u->ID, clock_.Now());
    unitStore_[u->ID] = u;
  }
  for (const auto& v : s.Votes) {
    auto& c = votes_[v.UnitID];
    if (!c) c = std::make_unique<PNCounter>();
    for (const auto& d : v.Deltas) c->Merge(d);
  }
  const BBPhase incoming = PhaseFromName(s.Phase);
  // A replica's joins and units are no more an opening of a gated board than local ones are.
  if (syncGated_ && phase() == BBPhase::kForming && incoming == BBPhase::kActive) return;
  if (incoming > phase() && incoming < BBPhase::kArchived) setPhase(incoming);
}

// ---- seats

Seat* Blackboard::findSeat(const std::string& id) {
  for (auto& s : seats_) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::optional<Seat> Blackboard::GetSeat(const std::string& id) const {
  std::shared_lock l(mu_);
  for (const auto& s : seats_) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::vector<Seat> Blackboard::GetSeats() const {
  std::shared_lock l(mu_);
  return seats_;
}

void Blackboard::AddSeat(Seat seat) {
  std::unique_lock l(mu_);
  const BBPhase p = phase();
  if (p != BBPhase::kActive) throw brainErr("cannot add seat in phase {}", PhaseName(p));
  if (findSeat(seat.ID)) throw brainErr("duplicate seat id {}", inQuotes(seat.ID));
  if (seat.State.empty()) seat.State = "open";
  seat.Source = "runtime";
  seats_.push_back(std::move(seat));
}

void Blackboard::AddCompiledSeat(Seat seat) {
  std::unique_lock l(mu_);
  if (findSeat(seat.ID)) throw brainErr("duplicate seat id {}", inQuotes(seat.ID));
  seats_.push_back(std::move(seat));
}

void Blackboard::AssignSeat(const std::string& id, const std::string& did) {
  std::unique_lock l(mu_);
  Seat* s = findSeat(id);
  if (!s) throw brainErr("seat {} not found", inQuotes(id));
  if (s->State != "open") throw brainErr("seat {} is {}, not open", inQuotes(id), s->State);
  s->Assignee = did;
  s->State = "assigned";
}

void Blackboard::UpdateSeatState(const std::string& id, const std::string& state) {
  std::unique_lock l(mu_);
  Seat* s = findSeat(id);
  if (!s) throw brainErr("seat {} not found", inQuotes(id));
  s->State = state;
}

// ---- alignment

ojson Blackboard::AlignmentReport() const {
  std::shared_lock l(mu_);
  struct agentSSS {
    std::vector<CausalTransition> WorldModels;
    std::map<std::string, Belief> SMM;
    std::vector<std::string> Values;
    std::optional<Reflection> MetaCognition;
  };
  std::map<std::string, agentSSS> agents;
  for (const auto& [id, u] : unitStore_) {
    auto& a = agents[u->Prov.AgentID];
    if (!u->SSS) continue;
    const SSS& s = *u->SSS;
    a.WorldModels.insert(a.WorldModels.end(), s.WorldModel.begin(), s.WorldModel.end());
    for (const auto& [did, b] : s.SMM) a.SMM[did] = b;
    a.Values.insert(a.Values.end(), s.Values.begin(), s.Values.end());
    if (s.MetaCognition) a.MetaCognition = s.MetaCognition;
  }
  auto share = [](int64_t n, int64_t d) { return d > 0 ? static_cast<double>(n) / d : 0.0; };

  std::map<std::string, int> keyAuthors;
  for (const auto& [did, a] : agents) {
    std::set<std::string> keys;
    for (const auto& t : a.WorldModels) keys.insert(t.Condition + "\u2192" + t.Outcome);
    for (const auto& k : keys) ++keyAuthors[k];
  }
  int64_t totalCausal = static_cast<int64_t>(keyAuthors.size()), sharedCausal = 0;
  for (const auto& [k, n] : keyAuthors) sharedCausal += n > 1;

  int64_t pairsChecked = 0, pairsConsistent = 0;
  for (auto a = agents.begin(); a != agents.end(); ++a) {
    for (auto b = std::next(a); b != agents.end(); ++b) {
      auto ab = a->second.SMM.find(b->first);
      auto ba = b->second.SMM.find(a->first);
      const bool hasAB = ab != a->second.SMM.end(), hasBA = ba != b->second.SMM.end();
      if (!hasAB && !hasBA) continue;
      ++pairsChecked;
      if (hasAB && hasBA && std::fabs(ab->second.Reliability - ba->second.Reliability) <= 0.3) {
        ++pairsConsistent;
      }
    }
  }

  std::map<std::string, int> valueAuthors;
  int64_t withValues = 0, withMeta = 0, revisions = 0;
  double metaSum = 0;
  for (const auto& [did, a] : agents) {
    if (!a.Values.empty()) {
      ++withValues;
      for (const auto& v : std::set<std::string>(a.Values.begin(), a.Values.end())) ++valueAuthors[v];
    }
    if (a.MetaCognition) {
      ++withMeta;
      metaSum += a.MetaCognition->Confidence;
      revisions += !a.MetaCognition->Revision.empty();
    }
  }
  int64_t totalValues = static_cast<int64_t>(valueAuthors.size()), sharedValues = 0;
  for (const auto& [v, n] : valueAuthors) sharedValues += n > 1;

  std::set<std::string> evidence;
  for (const auto& [id, u] : unitStore_) {
    if (u->Type == static_cast<uint8_t>(UnitType::kEvidence)) evidence.insert(id);
  }
  int64_t claims = 0, claimsWithEvidence = 0;
  for (const auto& [id, u] : unitStore_) {
    if (u->Type != static_cast<uint8_t>(UnitType::kClaim)) continue;
    ++claims;
    for (const auto& r : u->Content.EvidenceRefs) {
      if (evidence.count(r)) {
        ++claimsWithEvidence;
        break;
      }
    }
  }

  const double world = share(sharedCausal, totalCausal), smm = share(pairsConsistent, pairsChecked),
               values = share(sharedValues, totalValues),
               meta = withMeta > 0 ? metaSum / static_cast<double>(withMeta) : 0.0,
               coverage = share(claimsWithEvidence, claims);
  double weighted = 0, weights = 0;
  auto take = [&](bool on, double w, double v) {
    if (!on) return;
    weighted += w * v;
    weights += w;
  };
  take(totalCausal > 0, 2, world);
  take(pairsChecked > 0, 2, smm);
  take(totalValues > 0, 3, values);
  take(withMeta > 0, 1, meta);
  take(claims > 0, 2, coverage);

  ojson agentsJSON = ojson::object();
  for (const auto& [did, a] : agents) {
    agentsJSON[did] = ojson{{"world_models", a.WorldModels.size()},
                            {"smm_beliefs", a.SMM.size()},
                            {"values", a.Values.empty() ? ojson(nullptr) : ojson(a.Values)},
                            {"has_metacog", a.MetaCognition.has_value()}};
  }
  ojson details{{"shared_causal_models", sharedCausal}, {"total_causal_models", totalCausal},
                {"smm_pairs_checked", pairsChecked},     {"smm_consistent_pairs", pairsConsistent},
                {"shared_values", sharedValues},         {"total_unique_values", totalValues},
                {"agents_with_values", withValues},      {"agents_with_metacog", withMeta},
                {"revisions_needed", revisions},         {"claims_total", claims},
                {"claims_with_evidence", claimsWithEvidence}};
  return ojson{{"task_id", taskID_},
               {"member_count", members_.Len()},
               {"unit_count", unitStore_.size()},
               {"alignment", ojson{{"overall", weights > 0 ? weighted / weights : 0.0},
                                   {"world_model", world},
                                   {"smm", smm},
                                   {"values", values},
                                   {"meta_cognition", meta},
                                   {"evidence_coverage", coverage},
                                   {"details", std::move(details)}}},
               {"agents", std::move(agentsJSON)}};
}

}  // namespace velk::brain
