#include "internal/brain/plasmagossip.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/log.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/cogunit.h"
#include "internal/brain/plasma.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr const char* kConclusionPrefix = "cog:conclusion:";

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string(key) + ": not a string");
  return it->get<std::string>();
}

int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A float outside the range of int64 has no integer value; casting it would be undefined.
  if (it->is_number_float() && std::fabs(it->get<double>()) < 9.2e18) {
    return static_cast<int64_t>(it->get<double>());
  }
  throw std::runtime_error(std::string(key) + ": not a number");
}

// The author's key, or an error text.
std::optional<std::string> authorKey(const std::string& did, std::string* why = nullptr) {
  try {
    std::string k = identity::DIDToPublicKey(did);
    if (k.size() == 32) return k;
    if (why) *why = "not an Ed25519 key";
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  }
  return std::nullopt;
}

}  // namespace

std::string FormatDuration(int64_t ms) {
  const bool neg = ms < 0;
  uint64_t a = neg ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  const uint64_t h = a / 3600000, m = a / 60000 % 60, s = a / 1000 % 60, f = a % 1000;
  std::string sec = std::to_string(s);
  if (f) {
    std::string frac = fmt::format("{:03d}", f);
    while (frac.back() == '0') frac.pop_back();
    sec += "." + frac;
  }
  std::string out = neg ? "-" : "";
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + sec + "s";
}

PlasmaGossip::PlasmaGossip(BrainStore* store, std::string self, PlasmaHooks hooks, NowFunc now)
    : store_(store), self_(std::move(self)), hooks_(std::move(hooks)), now_(std::move(now)) {}

void PlasmaGossip::Handle(const PeerMessage& m) {
  json j = json::parse(m.Data, nullptr, false);
  if (!j.is_object()) return;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return;
  const std::string type = t->get<std::string>();
  try {
    if (type == "conclusion") {
      conclusion(j, m);
    } else if (type == "cite_inc") {
      citeInc(j, m);
    } else if (type == "pull_request") {
      pullRequest(j, m);
    } else if (type == "pull_response") {
      pullResponse(j);
    }
  } catch (const std::exception&) {
    // A message that does not decode is dropped.
  }
}

std::optional<std::string> PlasmaGossip::claimantFault(const std::string& cid,
                                                       const std::string& task,
                                                       const std::string& author) const {
  if (!hooks_.Claimant) return std::nullopt;
  std::vector<std::string> tasks{task};
  if (cid.rfind(kConclusionPrefix, 0) == 0) tasks.push_back(cid.substr(15));
  for (const auto& t : tasks) {
    if (t.empty()) continue;
    auto c = hooks_.Claimant(t);
    if (c && !c->empty() && *c != author) return "task " + t + " is claimed by another node";
  }
  return std::nullopt;
}

void PlasmaGossip::conclusion(const json& j, const PeerMessage& m) {
  const std::string task = text(j, "task");
  auto cj = j.find("conclusion");
  if (cj == j.end() || !cj->is_object()) return;
  const Unit u = UnitFromJSON(*cj);
  std::string sig, pub;
  if (j.contains("plasma_sig")) sig = mf::Base64Decode(text(j, "plasma_sig"));
  if (j.contains("plasma_pubkey")) pub = mf::Base64Decode(text(j, "plasma_pubkey"));
  if (u.Sig.empty()) {
    log::Linef("[brain] rejected plasma conclusion: no signature");
    return;
  }
  if (u.Type != static_cast<uint8_t>(UnitType::kConclusion) || !(u.Content.Confidence >= 0.5) ||
      u.Scope != "global") {
    return;
  }
  const int64_t now = now_(), age = now - u.CRDT.Stamp.Wall;
  if (age > kPlasmaSkewMs) {
    log::Linef("[brain] rejected plasma conclusion: HLC too old ({} ago)", FormatDuration(age));
    return;
  }
  if (-age > kPlasmaSkewMs) {
    log::Linef("[brain] rejected plasma conclusion: HLC too far ahead ({} ahead)",
               FormatDuration(-age));
    return;
  }
  const std::string& author = u.Prov.AgentID;
  std::string why;
  auto key = authorKey(author, &why);
  if (!key) {
    if (sig.size() == 64 && pub.size() == 32) {
      log::Linef("[brain] plasma sig: bad author DID {}: {}", author, why);
    }
    return;
  }
  if (!Verify(u, *key)) return;
  if (auto fault = claimantFault(u.ID, u.TaskID, author)) {
    log::Linef("[brain] rejected plasma conclusion {} by {}: {}", u.ID, author.substr(0, 16),
               *fault);
    return;
  }
  if (store_) {
    PlasmaConclusion c = PlasmaFromUnit(u, author, now);
    c.PubKey = pub;
    c.Sig = sig;
    bool verified = false;
    if (c.HasSig()) {
      try {
        c.Verify(*key);
        verified = true;
      } catch (const std::exception& e) {
        log::Linef("[brain] plasma sig: verify failed for {}: {}", c.CID, e.what());
        return;
      }
    }
    try {
      if (!store_->IndexPeerConclusion(c, verified)) {
        log::Linef("[brain] plasma: kept stored {}: replaced only by its author's signed record",
                   c.CID);
        return;
      }
    } catch (const std::exception& e) {
      log::Linef("[brain] plasma index: {}", e.what());
      return;
    }
  }
  log::Linef("[brain] indexed plasma conclusion from {} for task {}", m.ReceivedFrom.substr(0, 16),
             task);
  if (!task.empty() && !author.empty() && author != self_ && hooks_.Served) {
    hooks_.Served(task, author);
  }
}

void PlasmaGossip::citeInc(const json& j, const PeerMessage& m) {
  if (!store_) return;
  const std::string cid = text(j, "cid"), by = text(j, "by");
  (void)text(j, "task");
  const int64_t ts = integer(j, "ts");
  if (cid.empty() || by.empty() || by == self_ || by != m.SenderDID) return;
  const int64_t now = now_();
  // A stamp the filter could no longer remember, or one from the future, would count again.
  if (ts != 0 && (ts < now - kCiteWindowMs || ts > now + kPlasmaSkewMs)) return;
  const int64_t bucket = (ts != 0 ? ts : now) / 3600000;
  const std::string k = cid + "|" + by + "|" + std::to_string(bucket);
  {
    std::lock_guard l(citeMu_);
    while (!citeOrder_.empty() && citeOrder_.front().first < now - kCiteWindowMs) {
      cites_.erase(citeOrder_.front().second);
      citeOrder_.pop_front();
    }
    if (!cites_.emplace(k, now).second) return;
    citeOrder_.emplace_back(now, k);
  }
  try {
    store_->PlasmaCite(cid);
  } catch (const std::exception&) {
  }
}

size_t PlasmaGossip::CiteFilterSize() const {
  std::lock_guard l(citeMu_);
  return cites_.size();
}

void PlasmaGossip::Pull() {
  if (!store_ || !hooks_.Publish) return;
  const int64_t since = store_->PlasmaNewest();
  const std::string msg = ojson{{"type", "pull_request"}, {"since", since}, {"peer", self_}}.dump();
  if (hooks_.Publish(msg)) log::Linef("[brain] plasma pull_request issued (since={})", since);
}

void PlasmaGossip::pullRequest(const json& j, const PeerMessage& m) {
  if (!store_ || !hooks_.Publish) return;
  const int64_t since = integer(j, "since");
  const std::string peer = text(j, "peer");
  if (peer.empty() || peer == self_ || peer != m.SenderDID) return;
  std::vector<PlasmaConclusion> rows;
  try {
    rows = store_->PlasmaRecent(100);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> kept;
  for (const auto& c : rows) {
    if (c.CreatedAt > since) kept.push_back(ToJSON(c).dump());
  }
  if (kept.empty()) return;
  // Newest first, in as many messages as the gossip limit needs.
  const std::string head = ojson{{"type", "pull_response"}, {"peer", self_}, {"to", peer}}.dump();
  auto send = [&](size_t from, size_t to) {
    std::string body = head.substr(0, head.size() - 1) + ",\"conclusions\":[";
    for (size_t i = from; i < to; ++i) {
      if (i > from) body += ',';
      body += kept[i];
    }
    body += "]}";
    hooks_.Publish(body);
  };
  size_t start = 0, size = head.size() + 20;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > start && size + kept[i].size() + 1 > kPullAnswerBudget) {
      send(start, i);
      start = i;
      size = head.size() + 20;
    }
    size += kept[i].size() + 1;
  }
  send(start, kept.size());
  log::Linef("[brain] plasma pull: served {} conclusions to {} (since={})", kept.size(),
             peer.substr(0, 16), since);
}

void PlasmaGossip::pullResponse(const json& j) {
  if (!store_) return;
  const std::string peer = text(j, "peer"), to = text(j, "to");
  auto list = j.find("conclusions");
  if (list != j.end() && !list->is_null() && !list->is_array()) return;
  if (!to.empty() && to != self_) return;
  if (list == j.end() || list->is_null()) return;
  int indexed = 0, dropped = 0;
  const int64_t now = now_();
  for (const auto& e : *list) {
    PlasmaConclusion c;
    try {
      c = PlasmaFromJSON(e);
    } catch (const std::exception&) {
      ++dropped;
      continue;
    }
    if (c.CID.empty()) continue;
    auto key = authorKey(c.Author);
    bool ok = key && c.HasSig() && c.CreatedAt <= now + kPlasmaSkewMs &&
              !claimantFault(c.CID, c.TaskID, c.Author);
    if (ok) {
      try {
        c.Verify(*key);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      ++dropped;
      continue;
    }
    try {
      if (store_->IndexPeerConclusion(c, true)) ++indexed;
    } catch (const std::exception&) {
    }
  }
  if (indexed > 0 || dropped > 0) {
    log::Linef("[brain] plasma pull: indexed {} dropped {} (bad_sig) from {}", indexed, dropped,
               peer.substr(0, 16));
  }
}

}  // namespace velk::brain
