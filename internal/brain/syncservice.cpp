#include "internal/brain/syncservice.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/brain/jsontext.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using daemon::HTTPError;

constexpr int64_t kDayMs = 86400LL * 1000;
constexpr int64_t kEvidenceGraceMs = 30 * 1000;

std::string cut16(const std::string& s) { return s.substr(0, 16); }

// A list as "[a b c]".
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// A drop map as "map[reason:count ...]", reasons sorted.
std::string dropText(const std::map<std::string, int>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  return out + "]";
}

std::vector<std::string> stringList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Errorf("{} must be a list", key);
  for (const auto& v : *it) {
    if (!v.is_string()) throw Errorf("{} must be a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Opens a gated board; true when this call moved it from forming to active.
bool openBoard(Blackboard& b) {
  if (b.GetPhase() != BBPhase::kForming) return false;
  try {
    b.TransitionToActive();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SyncService::SyncService(SyncHooks hooks) : h_(std::move(hooks)) {
  if (!h_.Now) h_.Now = SystemNowMs;
}

// ---- state registry

std::shared_ptr<SyncState> SyncService::State(const std::string& task) const {
  std::lock_guard l(mu_);
  auto it = states_.find(task);
  return it == states_.end() ? nullptr : it->second;
}

void SyncService::SetState(const std::string& task, std::shared_ptr<SyncState> s) {
  std::lock_guard l(mu_);
  states_[task] = std::move(s);
}

std::shared_ptr<SyncState> SyncService::StateOrNew(const std::string& task, size_t max) {
  std::lock_guard l(mu_);
  if (auto it = states_.find(task); it != states_.end()) return it->second;
  if (states_.size() >= max) return nullptr;
  auto drm = std::make_shared<DRM>();
  drm->TaskID = task;
  return states_[task] = NewSyncState(std::move(drm), h_.Now);
}

void SyncService::Forget(const std::string& task) {
  std::lock_guard l(mu_);
  states_.erase(task);
  gens_.erase(task);  // the map's timers find themselves outdated and end
}

bool SyncService::current(const std::string& task, uint64_t gen) const {
  std::lock_guard l(mu_);
  auto it = gens_.find(task);
  return it != gens_.end() && it->second == gen;
}

// ---- helpers

std::shared_ptr<Blackboard> SyncService::boardOf(const daemon::Request& q) const {
  if (!h_.Mgr) throw HTTPError(503, "brain not initialized");
  auto b = h_.Mgr->Get(q.PathValue("taskID"));
  if (!b) throw HTTPError(404, "blackboard not found");
  return b;
}

bool SyncService::publish(const std::string& task, const std::string& data) {
  if (!h_.Publish) return false;
  try {
    h_.Publish(task, data);
    return true;
  } catch (const std::exception&) {
    return false;  // a message that cannot go out simply is not sent
  }
}

std::shared_ptr<Unit> SyncService::systemUnit(const std::string& task, const std::string& id,
                                              const std::string& subject,
                                              const std::string& predicate,
                                              const std::string& object,
                                              std::vector<std::string> tags) {
  auto u = std::make_shared<Unit>();
  u->ID = id;
  u->Type = static_cast<uint8_t>(UnitType::kPolicy);
  u->TaskID = task;
  // "local" is the scope a board unit must carry; the node's own bookkeeping never leaves it.
  u->Scope = "local";
  u->Prov.AgentID = h_.SelfDID;
  u->Prov.CreatedAt = h_.Now();
  u->Prov.TaskRef = task;
  u->Content.Subject = subject;
  u->Content.Predicate = predicate;
  u->Content.Object = object;
  u->Content.Confidence = 1.0;
  u->Content.Domain = "system";
  u->Content.Tags = std::move(tags);
  Clock clock(h_.SelfDID.substr(0, 8), h_.Now);
  u->CRDT.Stamp = clock.Now();
  u->CRDT.Op = 0;
  try {
    if (h_.PrivateKey.size() == 64) u->Sign(h_.PrivateKey);
  } catch (const std::exception&) {
  }
  return u;
}

void SyncService::addSystemUnit(Blackboard& b, std::shared_ptr<Unit> u) {
  try {
    b.AddUnit(std::move(u));
  } catch (const std::exception&) {
    // The board's rules decide; the map or filter stands without its unit.
  }
}

// ---- routes

void SyncService::HandleDRM(const daemon::Request& q, daemon::Response& a) {
  auto b = boardOf(q);
  const std::string task = b->TaskID();
  const std::string coordinator = b->GetCoordinator();
  if (h_.SelfDID != coordinator) {
    throw HTTPError(403, fmt::format("not coordinator (coordinator={})", coordinator));
  }
  std::vector<std::string> tags;
  json body = json::parse(q.Body, nullptr, false);
  if (body.is_object()) {
    try {
      tags = stringList(body, "tags");
    } catch (const std::exception&) {
      tags.clear();  // an unreadable body counts as no tags
    }
  }
  if (tags.empty()) {
    for (const auto& u : b->GetAllUnits()) {
      if (u->Type != static_cast<uint8_t>(UnitType::kIntent)) continue;
      tags.insert(tags.end(), u->Content.Tags.begin(), u->Content.Tags.end());
    }
  }
  if (tags.empty()) throw HTTPError(400, "no tags available for DRM computation");
  const std::vector<std::string> domains = TagsToDomains(tags);
  std::vector<std::string> cids;
  if (h_.Store) {
    try {
      for (const auto& c : h_.Store->PlasmaByDomains(domains, 100, 0.5)) cids.push_back(c.CID);
    } catch (const std::exception& e) {
      log::Linef("[brain] DRM plasma query error: {}", e.what());
      cids.clear();
    }
  }
  const int64_t now = h_.Now();
  auto drm = std::make_shared<DRM>(DRM{.TaskID = task,
                                       .Tags = tags,
                                       .Domains = domains,
                                       .MinConf = 0.5,
                                       .MaxItems = 100,
                                       .TimeRange = {now - 90 * kDayMs, now},
                                       .PeerHints = {},
                                       .CIDs = cids});
  uint64_t gen = 0;
  {
    std::lock_guard l(mu_);
    states_[task] = NewSyncState(drm, h_.Now);
    gen = ++nextGen_;
    gens_[task] = gen;  // earlier maps' timers end
  }
  b->SetSyncGated(true);
  startTimers(task, gen);
  addSystemUnit(
      *b,
      systemUnit(task, "cog:drm:" + task, "DRM", "requires",
                 fmt::format("{} CIDs across domains {}", cids.size(), listText(domains)), tags));
  publish(task, ojson{{"type", "drm"}, {"task", task}, {"drm", ToJSON(*drm)}}.dump());
  a.JSON(200, ojson{{"drm", ToJSON(*drm)}, {"cid_count", cids.size()}, {"domains", domains}});
}

void SyncService::HandlePull(const daemon::Request& q, daemon::Response& a) {
  auto b = boardOf(q);
  const std::string task = b->TaskID();
  auto st = State(task);
  if (!st) throw HTTPError(412, "DRM not published yet; coordinator must call /drm first");
  const DRM& drm = st->Map();
  int available = 0;
  std::vector<std::string> missing;
  for (const auto& id : drm.CIDs) {
    bool have = false;
    if (h_.Store) {
      try {
        have = h_.Store->PlasmaGetByCID(id).has_value();
      } catch (const std::exception&) {
      }
    }
    if (!have) {
      missing.push_back(id);
      continue;
    }
    st->MarkPulled(id);
    st->View().AddCID(id);
    ++available;
  }
  size_t fetched = 0;
  if (!missing.empty() && h_.HasNode) {
    publish(
        task,
        ojson{{"type", "pull_request"}, {"task", task}, {"missing", missing}, {"peer", h_.SelfDID}}
            .dump());
    fetched = missing.size();
    log::Linef("[brain] pull phase B: {} CIDs missing, requested from peers", missing.size());
  }
  if (h_.Store && !drm.Domains.empty()) {
    try {
      for (const auto& c : h_.Store->PlasmaByDomains(drm.Domains, 100, drm.MinConf)) {
        st->MarkPulled(c.CID);
        st->View().AddCID(c.CID);
      }
    } catch (const std::exception&) {
    }
  }
  const BloomFilter local = st->BuildLocalBloom();
  const CKSReport report{.PeerID = h_.SelfDID,
                         .Filter = local.Bytes(),
                         .Count = static_cast<int64_t>(st->PulledCount()),
                         .Ready = true};
  st->AddReport(report);
  publish(task, ojson{{"type", "cks_report"}, {"task", task}, {"report", ToJSON(report)}}.dump());
  bool cks_computed = false;
  if (h_.SelfDID == b->GetCoordinator()) {
    const size_t m = b->MemberCount();
    cks_computed = st->AllReady(m);
    if (cks_computed) {
      const BloomFilter cks = st->ComputeCKS();
      addSystemUnit(
          *b,
          systemUnit(task, "cog:cks:" + task, "CKS", "covers",
                     fmt::format("{} bits set across {} participants", cks.Count(), m), drm.Tags));
      publish(task, ojson{{"type", "cks"},
                          {"task", task},
                          {"filter", mf::Base64Encode(cks.Bytes())},
                          {"bits", cks.Count()}}
                        .dump());
      log::Linef("[brain] CKS computed for {}: {} bits set, {} participants", task, cks.Count(), m);
      if (openBoard(*b))
        log::Linef("[brain] phase gate: {} transitioned to active after CKS", task);
    }
  }
  a.JSON(200, ojson{{"available", available},
                    {"fetched", fetched},
                    {"total_pulled", st->PulledCount()},
                    {"bloom_bits", local.Count()},
                    {"cks_computed", cks_computed},
                    {"plasma_view", st->View().Len()}});
}

void SyncService::HandleSyncStatus(const daemon::Request& q, daemon::Response& a) {
  auto b = boardOf(q);
  const std::string task = b->TaskID();
  const std::string phase = PhaseName(b->GetPhase());
  auto st = State(task);
  if (!st) {
    a.JSON(200,
           ojson{{"status", "no_sync"}, {"coordinator", b->GetCoordinator()}, {"phase", phase}});
    return;
  }
  const SyncStatus s = st->Status();
  size_t actual = s.Pulled;
  if (h_.Store && s.Pulled > 0) {
    try {
      actual = h_.Store->PlasmaByCIDs(st->PulledCIDList()).size();
    } catch (const std::exception&) {
    }
  }
  const auto [issuers, peers] = st->Ledger().Stats();
  a.JSON(200, ojson{{"status", "syncing"},
                    {"coordinator", b->GetCoordinator()},
                    {"phase", phase},
                    {"drm_cids", s.DRMCIDs},
                    {"pulled", s.Pulled},
                    {"claimed_pulled", s.Pulled},
                    {"actual_pulled", actual},
                    {"reports", s.Reports},
                    {"cks_ready", s.CKSReady},
                    {"cks_bits", s.CKSBits},
                    {"plasma_view", st->View().Len()},
                    {"elapsed_ms", s.ElapsedMs},
                    {"serve_evidence", ojson{{"issuers", issuers}, {"peers_attested", peers}}}});
}

void SyncService::HandlePrefetch(const daemon::Request& q, daemon::Response& a) {
  json body;
  try {
    body = json::parse(q.Body);
  } catch (const std::exception& e) {
    throw HTTPError(400, std::string("invalid JSON: ") + e.what());
  }
  std::vector<std::string> domains;
  double min_conf = 0;
  int64_t limit = 0;
  try {
    if (!body.is_object()) throw Error("body must be a JSON object");
    domains = stringList(body, "domains");
    if (auto it = body.find("min_conf"); it != body.end() && !it->is_null())
      min_conf = it->get<double>();
    if (auto it = body.find("limit"); it != body.end() && !it->is_null())
      limit = it->get<int64_t>();
  } catch (const std::exception& e) {
    throw HTTPError(400, std::string("invalid JSON: ") + e.what());
  }
  if (domains.empty()) throw HTTPError(400, "domains required");
  if (min_conf <= 0) min_conf = 0.5;
  if (limit < 1) limit = 50;
  if (limit > 1000) limit = 1000;  // the store takes anything above its own bound as 100
  if (!h_.Store) throw HTTPError(503, "store not initialized");
  std::vector<std::string> cids;
  try {
    for (const auto& c : h_.Store->PlasmaByDomains(domains, static_cast<int>(limit), min_conf))
      cids.push_back(c.CID);
  } catch (const std::exception& e) {
    throw HTTPError(500, e.what());
  }
  a.JSON(200, ojson{{"cids", cids}, {"count", cids.size()}});
}

// ---- timers

void SyncService::startTimers(const std::string& task, uint64_t gen) {
  if (!h_.After) return;
  std::weak_ptr<SyncService> weak = weak_from_this();
  h_.After(std::chrono::milliseconds(kCKSDeadlineMs), [weak, task, gen] {
    if (auto s = weak.lock()) s->cksDeadline(task, gen);
  });
  h_.After(std::chrono::milliseconds(kViewRefreshMs), [weak, task, gen] {
    if (auto s = weak.lock()) s->refreshTick(task, gen);
  });
}

void SyncService::cksDeadline(const std::string& task, uint64_t gen) {
  if (!current(task, gen)) return;
  auto b = h_.Mgr->Get(task);
  if (!b || b->GetPhase() != BBPhase::kForming) return;
  log::Linef("[brain] CKS timeout for {}, transitioning to active (graceful degradation)", task);
  openBoard(*b);
}

void SyncService::refreshTick(const std::string& task, uint64_t gen) {
  if (!current(task, gen)) return;
  auto b = h_.Mgr->Get(task);
  if (!b) return;
  const BBPhase p = b->GetPhase();
  if (p == BBPhase::kConcluded || p == BBPhase::kArchived) return;
  auto st = State(task);
  if (st && st->View().NeedsRefresh() && h_.Store && !st->Map().Domains.empty()) {
    try {
      for (const auto& c : h_.Store->PlasmaByDomains(st->Map().Domains, 100, st->Map().MinConf)) {
        st->View().AddCID(c.CID);
      }
      st->View().SetRefreshed();
      log::Linef("[brain] PlasmaView refreshed for {}: {} CIDs", task, st->View().Len());
    } catch (const std::exception&) {
    }
  }
  std::weak_ptr<SyncService> weak = weak_from_this();
  h_.After(std::chrono::milliseconds(kViewRefreshMs), [weak, task, gen] {
    if (auto s = weak.lock()) s->refreshTick(task, gen);
  });
}

// ---- board messages

bool SyncService::HandleBoardMessage(const std::string& task, const std::string& data,
                                     const std::string& sender_did,
                                     const std::string& origin_peer) {
  json j = json::parse(data, nullptr, false);
  if (!j.is_object()) return false;
  const std::string type = TextMember(j, "type");
  static const std::set<std::string> kTypes = {"drm",          "cks",           "cks_report",
                                               "pull_request", "pull_response", "serve_receipt"};
  if (!kTypes.count(type)) return false;
  if (!h_.Mgr) return true;
  auto b = h_.Mgr->Get(task);
  if (!b) return true;  // a board message never creates a board
  try {
    if (type == "drm") {
      onDRM(*b, task, j, sender_did);
    } else if (type == "cks") {
      onCKS(task, j);
    } else if (type == "cks_report") {
      onCKSReport(*b, task, j, sender_did);
    } else if (type == "pull_request") {
      onPullRequest(task, j, sender_did);
    } else if (type == "pull_response") {
      onPullResponse(*b, task, j, sender_did, origin_peer);
    } else {
      onServeReceipt(*b, task, j);
    }
  } catch (const std::exception&) {
    // An undecodable message is dropped and changes nothing.
  }
  return true;
}

void SyncService::onDRM(Blackboard& b, const std::string& task, const json& j,
                        const std::string& sender) {
  const std::string coordinator = b.GetCoordinator();
  if (sender.empty() || sender != coordinator) {
    log::Linef("[brain] rejected DRM for {} from non-coordinator {}", task, cut16(sender));
    return;
  }
  DRM drm = DRMFromJSON(j.at("drm"));
  drm.TaskID = task;  // the topic names the task, never the message
  auto shared = std::make_shared<const DRM>(drm);
  {
    std::lock_guard l(mu_);
    states_.try_emplace(task, NewSyncState(shared, h_.Now));  // the first map wins
  }
  log::Linef("[brain] received DRM for {}: {} CIDs, domains={}", task, drm.CIDs.size(),
             listText(drm.Domains));
}

void SyncService::onCKS(const std::string& task, const json& j) {
  int64_t bits = 0;
  if (auto it = j.find("bits"); it != j.end() && it->is_number_integer()) bits = it->get<int64_t>();
  log::Linef("[brain] CKS received for {}: {} bits set", task, bits);
}

void SyncService::onCKSReport(Blackboard& b, const std::string& task, const json& j,
                              const std::string& sender) {
  const CKSReport r = CKSReportFromJSON(j.at("report"));
  if (!b.IsMember(r.PeerID)) {
    log::Linef("[brain] rejected CKS report from non-member {}", r.PeerID);
    return;
  }
  if (r.PeerID != sender) return;
  if (!r.Filter.empty() && r.Filter.size() != kBloomBytes) {
    log::Linef("[brain] rejected CKS report: invalid filter size {}", r.Filter.size());
    return;
  }
  auto st = State(task);
  const int64_t floor = FreeRidingFloor(st ? st->Map().CIDs.size() : 0);
  if (r.Count < floor) {
    log::Linef("[brain] rejected CKS report from {}: count={} < min={} (free-riding)", r.PeerID,
               r.Count, floor);
    return;
  }
  if (!st) return;
  if (st->ElapsedMs() > kEvidenceGraceMs) {
    const bool own = st->Ledger().HasFrom(r.PeerID);
    const bool witnessed = !st->Ledger().ServedTo(r.PeerID).empty();
    if (!own && !witnessed) {
      log::Linef(
          "[brain] WARN CKS report from {}: no serve evidence (own=false witnessed=false) — soft "
          "mode, accepting",
          cut16(r.PeerID));
    }
  }
  st->AddReport(r);
  if (h_.SelfDID != b.GetCoordinator() || !st->AllReady(b.MemberCount())) return;
  const int before = st->CKSBits();
  const int after = st->ComputeCKS().Count();
  if (before != after) {
    log::Linef("[brain] CKS recomputed via gossip for {}: {} → {} bits set", task, before, after);
  }
  if (openBoard(b)) {
    log::Linef("[brain] phase gate: {} transitioned to active after CKS (gossip path)", task);
  }
}

bool SyncService::plasmaPullAdAllowed(const std::string& task, const std::string& did) {
  if (task.empty() || did.empty()) return true;
  const int64_t now = h_.Now();
  std::lock_guard l(adsMu_);
  // Entries past their window can decide nothing any more, so none outlives it.
  std::erase_if(adAt_, [&](const auto& kv) { return now - kv.second >= kPullAdSpacingMs; });
  const std::string key = task + "|" + did;
  if (adAt_.count(key)) return false;
  adAt_[key] = now;
  return true;
}

void SyncService::onPullRequest(const std::string& task, const json& j, const std::string& sender) {
  const std::vector<std::string> missing = stringList(j, "missing");
  const std::string peer = TextMember(j, "peer");
  if (peer == h_.SelfDID || !h_.Store) return;
  if (peer.empty() || peer != sender) return;
  if (!plasmaPullAdAllowed(task, peer)) return;
  std::vector<std::string> asked(missing.begin(),
                                 missing.begin() + std::min(missing.size(), kMaxFetchIDs));
  std::set<std::string> held;
  try {
    for (const auto& c : h_.Store->PlasmaByCIDs(asked)) held.insert(c.CID);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> offered;
  for (const auto& id : asked)
    if (held.count(id)) offered.push_back(id);
  if (offered.empty()) return;
  publish(task,
          ojson{{"type", "pull_response"}, {"task", task}, {"cids", offered}, {"peer", h_.SelfDID}}
              .dump());
  log::Linef("[brain] pull response: offering {}/{} CIDs to {}", offered.size(), asked.size(),
             cut16(peer));
}

void SyncService::onPullResponse(Blackboard& b, const std::string& task, const json& j,
                                 const std::string& sender, const std::string& origin_peer) {
  std::vector<std::string> cids = stringList(j, "cids");
  const std::string peer = TextMember(j, "peer");
  auto st = State(task);
  if (peer.empty() || peer == h_.SelfDID || !st) return;
  if (!b.IsMember(peer)) {
    log::Linef("[brain] dropped pull_response from non-member {}", cut16(peer));
    return;
  }
  if (peer != sender) return;
  if (!st->CanFetch(peer)) return;
  std::weak_ptr<SyncService> weak = weak_from_this();
  auto run = [weak, task, origin_peer, peer, cids = std::move(cids)]() mutable {
    if (auto s = weak.lock()) s->fetchAndIndexFromPullResponse(task, origin_peer, peer, cids);
  };
  if (h_.Spawn) {
    h_.Spawn(std::move(run));
  } else {
    run();
  }
}

// ---- fetch

std::optional<std::string> SyncService::ServeFetch(std::string_view request,
                                                   const std::string& remote_peer) {
  if (!h_.Store) return std::nullopt;
  json j = json::parse(request, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::string task;
  std::vector<std::string> ids;
  try {
    if (auto it = j.find("task"); it != j.end() && !it->is_null()) task = it->get<std::string>();
    ids = stringList(j, "cids");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const ojson empty{{"conclusions", nullptr}};
  if (task.empty() || ids.empty()) return empty.dump();
  if (ids.size() > kMaxFetchIDs) ids.resize(kMaxFetchIDs);
  std::vector<PlasmaConclusion> rows;
  try {
    rows = h_.Store->PlasmaByCIDs(ids);
  } catch (const std::exception&) {
    return empty.dump();
  }
  ojson list = ojson::array();
  for (const auto& c : rows)
    if (c.HasSig()) list.push_back(ToJSON(c));  // unsigned conclusions are never served
  log::Linef("[brain.fetch] task={} peer={} req={} served={}", task, cut16(remote_peer), ids.size(),
             list.size());
  return ojson{{"conclusions", list.empty() ? ojson(nullptr) : list}}.dump();
}

void SyncService::fetchAndIndexFromPullResponse(const std::string& task, const std::string& peer,
                                                const std::string& did,
                                                std::vector<std::string> offered) {
  std::map<std::string, int> drops;
  auto st = State(task);
  if (!h_.Store || !h_.Mgr || !st) return;
  std::vector<std::string> asked;
  for (const auto& id : offered) {
    if (id.empty()) {
      ++drops["empty_cid"];
    } else if (!st->InDRM(id)) {
      ++drops["not_in_drm"];
    } else if (asked.size() < kMaxFetchIDs) {
      asked.push_back(id);
    }
  }
  if (asked.empty()) return;
  if (!h_.Exchange) {
    log::Linef("[brain.fetch] task={} peer={} rpc error: p2p not initialized", task, cut16(did));
    return;
  }
  const std::string request = ojson{{"task", task}, {"cids", asked}}.dump();
  std::weak_ptr<SyncService> weak = weak_from_this();
  h_.Exchange(peer, request,
              [weak, task, did, asked, drops](std::optional<std::string> answer, std::string err) {
                if (auto s = weak.lock())
                  s->indexFetched(task, did, asked.size(), asked, std::move(answer), err, drops);
              });
}

void SyncService::indexFetched(const std::string& task, const std::string& did, size_t requested,
                               const std::vector<std::string>& asked,
                               std::optional<std::string> answer, const std::string& err,
                               std::map<std::string, int> drops) {
  auto st = State(task);
  if (!st || !h_.Store) return;
  json items;
  std::string fault = err;
  if (fault.empty()) {
    json j = answer ? json::parse(*answer, nullptr, false) : json();
    if (!j.is_object()) {
      fault = "read resp: invalid answer";
    } else if (auto it = j.find("conclusions"); it != j.end() && !it->is_null()) {
      if (it->is_array()) {
        items = *it;
      } else {
        fault = "read resp: invalid answer";
      }
    }
  }
  if (!fault.empty()) {
    log::Linef("[brain.fetch] task={} peer={} rpc error: {}", task, cut16(did), fault);
    return;
  }
  // Each id asked for is taken once; anything else the peer sends is not ours to store.
  std::multiset<std::string> open(asked.begin(), asked.end());
  int indexed = 0;
  const size_t got = items.is_array() ? items.size() : 0;
  for (const auto& item : items) {
    PlasmaConclusion c;
    try {
      c = PlasmaFromJSON(item);
    } catch (const std::exception&) {
      ++drops["bad_sig"];
      continue;
    }
    if (c.CID.empty()) {
      ++drops["empty_cid"];
      continue;
    }
    if (!st->InDRM(c.CID)) {
      ++drops["not_in_drm"];
      continue;
    }
    auto slot = open.find(c.CID);
    if (slot == open.end()) {
      ++drops["unrequested"];
      continue;
    }
    open.erase(slot);
    bool sig_ok = c.HasSig();
    if (sig_ok) {
      try {
        const std::string key = identity::DIDToPublicKey(c.Author);
        c.Verify(std::string_view(key));
      } catch (const std::exception&) {
        sig_ok = false;
      }
    }
    if (!sig_ok) {
      ++drops["bad_sig"];
      continue;
    }
    if (c.TaskID.empty() || c.CreatedAt <= 0) {
      ++drops["cid_mismatch"];
      continue;
    }
    c.SupersededBy.clear();
    try {
      h_.Store->IndexPlasmaConclusion(c, true);
    } catch (const std::exception&) {
      ++drops["index_failed"];
      continue;
    }
    st->MarkPulled(c.CID);
    st->View().AddCID(c.CID);
    ++indexed;
  }
  if (!did.empty()) st->RecordFetch(did, indexed);
  if (indexed > 0 || !drops.empty()) {
    log::Linef("[brain.fetch] task={} peer={} req={} got={} indexed={} dropped={}", task,
               cut16(did), requested, got, indexed, dropText(drops));
  }
  if (indexed > 0) {
    scheduleServeReceipt(task);
    republishCKSReport(task);
  }
}

void SyncService::republishCKSReport(const std::string& task) {
  if (!h_.Mgr || !h_.HasNode) return;
  auto st = State(task);
  if (!st) return;
  const CKSReport r{.PeerID = h_.SelfDID,
                    .Filter = st->BuildLocalBloom().Bytes(),
                    .Count = static_cast<int64_t>(st->PulledCount()),
                    .Ready = true};
  publish(task, ojson{{"type", "cks_report"}, {"task", task}, {"report", ToJSON(r)}}.dump());
}

// ---- receipts

void SyncService::scheduleServeReceipt(const std::string& task) {
  if (task.empty() || !h_.Mgr || h_.SelfDID.empty() || !h_.HasNode) return;
  const int64_t now = h_.Now();
  {
    std::lock_guard l(receiptsMu_);
    std::erase_if(receiptAt_, [&](const auto& kv) { return now - kv.second >= kReceiptSpacingMs; });
    if (receiptAt_.count(task)) return;
    receiptAt_[task] = now;
  }
  std::weak_ptr<SyncService> weak = weak_from_this();
  auto run = [weak, task] {
    if (auto s = weak.lock()) s->publishServeReceipt(task);
  };
  if (h_.Spawn) {
    h_.Spawn(std::move(run));
  } else {
    run();
  }
}

void SyncService::publishServeReceipt(const std::string& task) {
  auto st = State(task);
  if (!st || h_.SelfDID.empty()) return;
  ServeReceipt r{.TaskID = task, .Issuer = h_.SelfDID};
  for (const auto& [did, n] : st->ServedBySnapshot()) {
    if (n <= 0 || did == h_.SelfDID) continue;
    if (r.Servers.size() >= kMaxReceiptServers) break;
    r.Servers.push_back(did);
    r.RowCounts.push_back(n);
  }
  if (r.Servers.empty()) return;
  r.IssuedAt = h_.Now();
  try {
    r.Sign(h_.PrivateKey);
  } catch (const std::exception& e) {
    log::Linef("[brain.receipt] sign: {}", e.what());
    return;
  }
  const std::string msg =
      ojson{{"type", "serve_receipt"}, {"task", task}, {"receipt", ToJSON(r)}}.dump();
  if (!h_.Publish) {
    log::Linef("[brain.receipt] publish: p2p not initialized");
    return;
  }
  try {
    h_.Publish(task, msg);
  } catch (const std::exception& e) {
    log::Linef("[brain.receipt] publish: {}", e.what());
    return;
  }
  st->Ledger().Add(r);
  log::Linef("[brain.receipt] task={} issuer={} servers={}", task, cut16(h_.SelfDID),
             r.Servers.size());
}

void SyncService::onServeReceipt(Blackboard& b, const std::string& task, const json& j) {
  auto st = State(task);
  if (!st) return;
  auto it = j.find("receipt");
  if (it == j.end() || it->is_null()) return;
  const ServeReceipt r = ServeReceiptFromJSON(*it);
  if (r.TaskID != task) return;
  if (!b.IsMember(r.Issuer)) {
    log::Linef("[brain.receipt] reject: issuer {} not a member", cut16(r.Issuer));
    return;
  }
  const int64_t delta = h_.Now() - r.IssuedAt;
  if (delta > kReceiptSkewMs || delta < -kReceiptSkewMs) {
    log::Linef("[brain.receipt] reject: stale issued_at delta={}ms", delta);
    return;
  }
  std::string key;
  try {
    key = identity::DIDToPublicKey(r.Issuer);
  } catch (const std::exception& e) {
    log::Linef("[brain.receipt] reject: bad issuer DID: {}", e.what());
    return;
  }
  try {
    r.Verify(std::string_view(key));
  } catch (const std::exception& e) {
    log::Linef("[brain.receipt] reject: verify failed: {}", e.what());
    return;
  }
  if (st->Ledger().Add(r)) {
    log::Linef("[brain.receipt] task={} accepted from issuer={} servers={}", task, cut16(r.Issuer),
               r.Servers.size());
  }
}

}  // namespace velk::brain
