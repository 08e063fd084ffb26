#include "internal/knowledge/exchange.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/proof.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string textMember(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

bool PeerAllowance::Take(const std::string& key) {
  return Take(key, std::chrono::system_clock::now());
}

bool PeerAllowance::Take(const std::string& key, std::chrono::system_clock::time_point now) {
  const int64_t hour =
      std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  if (hour != hour_) hour_ = hour, counts_.clear();
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= max_keys_) return false;
    it = counts_.emplace(key, 0).first;
  }
  if (it->second >= per_hour_) return false;
  ++it->second;
  return true;
}

std::string SanitizeSearchQuery(std::string_view in) {
  std::string t;
  for (char c : in) {
    if (c == '"' || c == '(' || c == ')' || c == '*' || c == ':' || c == '^') continue;
    t.push_back(c);
  }
  std::string out;
  size_t at = 0;
  while (at < t.size()) {
    while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    size_t end = at;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
    if (end == at) break;
    std::string word = t.substr(at, end - at);
    at = end;
    std::string up;
    for (char c : word)
      up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (up == "AND" || up == "OR" || up == "NOT" || up.starts_with("NEAR")) continue;
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string PeerOfDID(const std::string& did) {
  try {
    std::string key = identity::DIDToPublicKey(did);
    if (key.size() != 32) return "";
    return mf::PeerId::FromEd25519PublicKey(key).ToString();
  } catch (const std::exception&) {
    return "";
  }
}

std::string EncodeGossip(const identity::Identity& id, const FullGraph& g,
                         const std::string& proof) {
  ojson m{{"action", "dag"}, {"graph", ToJSON(g)}, {"sender", id.DID}};
  if (!proof.empty()) m["proof"] = proof;
  return m.dump();
}

void ReceiveGossip(GraphStore& st, PeerAllowance& allowance, const std::string& data,
                   const std::string& from) {
  json m = ParseJSONOrDiscard(data);
  if (m.is_discarded() || !m.is_object()) {
    log::Linef("[knowledge] gossip decode: {}", "message is not a JSON object");
    return;
  }
  const std::string sender = textMember(m, "sender");
  const std::string proof = textMember(m, "proof");
  const std::string action = textMember(m, "action");
  std::optional<FullGraph> g;
  try {
    if (auto it = m.find("graph"); it != m.end() && !it->is_null()) g = FullGraphFromJSON(*it);
  } catch (const std::exception& e) {
    log::Linef("[knowledge] gossip decode: {}", e.what());
    return;
  }
  if (proof.empty()) {
    log::Linef("[knowledge] dropping unsigned gossip message from {}", sender);
    return;
  }
  ProofPayload p;
  try {
    if (sender.empty()) throw Error("no sender");
    p = VerifyProofToken(proof, sender);
  } catch (const std::exception& e) {
    log::Linef("[knowledge] dropping gossip with invalid JWS from {}: {}", sender, e.what());
    return;
  }
  if (p.DID != sender) {
    log::Linef("[knowledge] dropping gossip: proof DID mismatch (sender={} proof={})", sender,
               p.DID);
    return;
  }
  // The proof may have been seen elsewhere: only its own node may pass it on the topic.
  if (PeerOfDID(sender) != from) {
    log::Linef("[knowledge] dropping gossip: sender {} is not the publishing peer {}", sender,
               Prefix(from, 16));
    return;
  }
  if (action != "dag" || !g) return;
  if (g->Graph.PeerID != sender) {
    log::Linef("[knowledge] dropping gossip: graph {} names peer {}, not its sender {}",
               g->Graph.ID, g->Graph.PeerID, sender);
    return;
  }
  if (p.Digest.empty() || p.Digest != GraphDigest(*g)) {
    log::Linef("[knowledge] dropping gossip: proof from {} does not cover graph {}", sender,
               g->Graph.ID);
    return;
  }
  try {
    ValidateDAG(*g);
  } catch (const std::exception& e) {
    log::Linef("[knowledge] gossip validate: {}", e.what());
    return;
  }
  if (!allowance.Take(from)) {
    log::Linef("[knowledge] dropping gossip: peer {} over its hourly allowance ({}/hr)",
               Prefix(from, 16), kHourlyAllowance);
    return;
  }
  try {
    st.InsertGraphFull(*g, proof);
  } catch (const std::exception& e) {
    log::Linef("[knowledge] gossip insert: {}", e.what());
    return;
  }
  log::Linef("[knowledge] gossip received dag graph_id={} nodes={}", g->Graph.ID, g->Nodes.size());
}

std::string SyncIDsFrame(const std::vector<std::string>& ids) {
  ojson m{{"graph_ids", nullptr}};
  if (!ids.empty()) m["graph_ids"] = ids;
  return m.dump();
}

std::optional<std::set<std::string>> ParseSyncIDs(const std::string& frame, size_t& count) {
  count = 0;
  json m = ParseJSONOrDiscard(frame);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  auto it = m.find("graph_ids");
  if (it == m.end() || it->is_null()) return std::set<std::string>();
  if (!it->is_array()) return std::nullopt;
  count = it->size();
  if (count > kMaxSyncIDs) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    ids.insert(v.get<std::string>());
  }
  return ids;
}

std::string SyncGraphsFrame(const GraphStore& st, const std::vector<std::string>& local,
                            const std::set<std::string>& theirs, int& sent) {
  sent = 0;
  ojson graphs = ojson::array(), proofs = ojson::array();
  // Room for the frame's own members around the graphs.
  size_t size = 64;
  for (const auto& id : local) {
    if (graphs.size() >= kMaxSyncGraphs) break;
    if (theirs.count(id)) continue;
    FullGraph g;
    std::string proof;
    try {
      g = st.GetFullGraph(id);
      proof = st.GetProof(id);
      // What no peer would take is never sent, so it cannot hold up newer graphs.
      if (proof.empty()) continue;
      ValidateDAG(g);
    } catch (const std::exception&) {
      continue;
    }
    ojson j = ToJSON(g);
    const size_t add = j.dump().size() + proof.size() + 8;
    if (size + add > kMaxFrame) continue;
    size += add;
    graphs.push_back(std::move(j));
    proofs.push_back(proof);
  }
  sent = static_cast<int>(graphs.size());
  ojson m{{"graphs", nullptr}};
  if (!graphs.empty()) {
    m["graphs"] = std::move(graphs);
    m["proofs"] = std::move(proofs);
  }
  return m.dump();
}

int ApplySyncGraphs(GraphStore& st, PeerAllowance& allowance, const std::string& frame,
                    const std::string& peer) {
  json m = ParseJSONOrDiscard(frame);
  if (m.is_discarded() || !m.is_object()) return 0;
  auto gs = m.find("graphs");
  if (gs == m.end() || !gs->is_array()) return 0;
  auto ps = m.find("proofs");
  const bool have_proofs = ps != m.end() && ps->is_array();
  int received = 0;
  for (size_t i = 0; i < gs->size(); ++i) {
    std::string proof;
    if (have_proofs && i < ps->size() && (*ps)[i].is_string()) proof = (*ps)[i].get<std::string>();
    FullGraph g;
    try {
      g = FullGraphFromJSON((*gs)[i]);
      ValidateDAG(g);
      VerifyGraphProof(proof, g);
    } catch (const std::exception&) {
      continue;
    }
    if (!allowance.Take(peer)) {
      log::Linef("[knowledge-sync] peer={} over its hourly allowance ({}/hr), rest dropped",
                 Prefix(peer, 16), kHourlyAllowance);
      break;
    }
    try {
      st.InsertGraphFull(g, proof);
      ++received;
    } catch (const std::exception&) {
    }
  }
  return received;
}

}  // namespace velk::knowledge
