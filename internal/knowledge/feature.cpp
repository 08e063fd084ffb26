#include "internal/knowledge/feature.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cas/writer.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/exchange.h"
#include "internal/knowledge/finder.h"
#include "internal/knowledge/ontology_routes.h"
#include "internal/knowledge/proof.h"
#include "internal/knowledge/receipt_routes.h"
#include "internal/knowledge/store.h"
#include "internal/knowledge/sync.h"
#include "internal/p2p/node.h"
#include "internal/store/errors.h"

namespace velk::knowledge {
namespace {

using daemon::GossipMessage;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kMaxQueryBytes = 500;
constexpr size_t kIntentFromContent = 50;

bool oneOf(const std::string& v, std::initializer_list<const char*> set) {
  for (const char* s : set) {
    if (v == s) return true;
  }
  return false;
}

ojson nodeList(const std::vector<DAGNode>& nodes) {
  ojson a = ojson::array();
  for (const auto& n : nodes) a.push_back(ToJSON(n));
  return a;
}

// The local allowance of both publishing routes: 200 a clock hour for the whole process.
class hourlyAllowance {
 public:
  bool Take() {
    const int64_t hour = std::chrono::duration_cast<std::chrono::hours>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::lock_guard lock(mu_);
    if (hour != hour_) hour_ = hour, count_ = 0;
    if (count_ >= kHourlyAllowance) return false;
    ++count_;
    return true;
  }

 private:
  std::mutex mu_;
  int64_t hour_ = -1;
  int count_ = 0;
};

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "knowledge"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Gossip(daemon::Phase::kFeatures, kTopic, [this](const Services&, const GossipMessage& m) {
      if (store_) ReceiveGossip(*store_, fromPeers_, m.Data, m.From);
    });
    RegisterSync(
        r, [this] { return store_.get(); }, &fromPeers_);
    r.Route("POST /api/knowledge/dag",
            [this](const Services& s, const Request& q, Response& a) { handleInsertDAG(s, q, a); });
    r.Route("POST /api/knowledge/publish",
            [this](const Services& s, const Request& q, Response& a) {
              handleKnowledgePublish(s, q, a);
            });
    r.Route("GET /api/knowledge/feed",
            [this](const Services&, const Request& q, Response& a) { handleKnowledgeFeed(q, a); });
    r.Route("GET /api/knowledge/anchors",
            [this](const Services&, const Request& q, Response& a) { handleFindByAnchor(q, a); });
    r.Route("POST /api/knowledge/search",
            [this](const Services&, const Request& q, Response& a) { handleSearchNodes(q, a); });
    r.Route("GET /api/knowledge/{id}",
            [this](const Services&, const Request& q, Response& a) { handleGetKnowledge(q, a); });
    r.Index({"POST", "/api/knowledge/dag", "Store a workflow graph and announce it", {}});
    r.Index({"POST",
             "/api/knowledge/publish",
             "Publish a piece of knowledge as a one-step graph",
             {{.Name = "content", .Type = "string", .Required = true, .Description = ""},
              {.Name = "title", .Type = "string", .Description = ""},
              {.Name = "tags", .Type = "array", .Description = ""}}});
    r.Index({"GET", "/api/knowledge/feed", "The newest graphs (query: limit, 1-100, 20)", {}});
    r.Index({"GET", "/api/knowledge/anchors", "Nodes by anchor (query: uri or type)", {}});
    r.Index({"POST", "/api/knowledge/search", "Full-text search over graph nodes", {}});
    r.Index({"GET", "/api/knowledge/{id}", "One graph by id or unique prefix", {}});
    finder_ = RegisterFinder(r);
    ontology_ = RegisterOntology(r);
    receipts_ = RegisterReceipts(r);
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    store_ = std::make_unique<GraphStore>(*s.Store);
    log::Linef("[knowledge] subscribed to {}", kTopic);
  }

  // Stores a graph made on this node under its signature, copies it into the content store
  // and announces it; answers 200 with the reason when the duplicate rules skipped it.
  bool storeOwn(const Services& s, FullGraph& g, Response& a, const char* cas_line,
                const char* flag) {
    std::string proof;
    if (!s.Identity.DID.empty()) {
      try {
        proof = SignGraphProof(s.Identity, g);
      } catch (const std::exception& e) {
        log::Linef("[knowledge] sign: {}", e.what());
      }
    }
    InsertResult res;
    try {
      res = store_->InsertGraphFull(g, proof);
    } catch (const std::exception& e) {
      a.Error(500, e.what());
      return false;
    }
    if (!res.Stored) {
      a.JSON(200, ojson{{flag, false}, {"graph_id", g.Graph.ID}, {"reason", res.Skipped}});
      return false;
    }
    if (s.CASWriter) {
      try {
        s.CASWriter->WriteDAG(s.Identity.DID, ToJSON(g).dump());
      } catch (const std::exception& e) {
        log::Line(fmt::format(fmt::runtime(cas_line), g.Graph.ID, e.what()));
      }
    }
    broadcastKnowledge(s, g, proof);
    return true;
  }

  static void broadcastKnowledge(const Services& s, const FullGraph& g, const std::string& proof) {
    if (!s.Node) return;
    std::string data;
    try {
      data = EncodeGossip(s.Identity, g, proof);
    } catch (const std::exception& e) {
      log::Linef("[knowledge] marshal: {}", e.what());
      return;
    }
    try {
      s.Node->Publish(kTopic, std::move(data));
    } catch (const std::exception& e) {
      log::Linef("[knowledge] broadcast: {}", e.what());
      return;
    }
    log::Linef("[knowledge] broadcast dag graph_id={} nodes={}", g.Graph.ID, g.Nodes.size());
  }

  bool refuseRate(Response& a) {
    if (allowance_.Take()) return false;
    a.Error(429, fmt::format("DAG insertion rate limit exceeded ({}/hr)", kHourlyAllowance));
    return true;
  }

  static std::optional<json> bodyObject(const Request& q) {
    json j;
    try {
      j = ParseJSONBody(q.Body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    return j;
  }

  void handleInsertDAG(const Services& s, const Request& q, Response& a) {
    if (refuseRate(a)) return;
    if (!store_) return a.Error(500, "store not initialized");
    auto body = bodyObject(q);
    FullGraph g;
    try {
      if (!body) throw Error("invalid");
      g = FullGraphFromJSON(*body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (auto edges = body->find("edges"); edges != body->end() && edges->is_array()) {
      for (size_t i = 0; i < g.Edges.size() && i < edges->size(); ++i) {
        const json& e = (*edges)[i];
        if (g.Edges[i].SourceID.empty() && e.contains("from") && e["from"].is_string()) {
          g.Edges[i].SourceID = e["from"].get<std::string>();
        }
        if (g.Edges[i].TargetID.empty() && e.contains("to") && e["to"].is_string()) {
          g.Edges[i].TargetID = e["to"].get<std::string>();
        }
      }
    }
    auto& h = g.Graph;
    if (h.ID.empty()) h.ID = NewUUID();
    // A graph stored here is this node's: it signs it, so it carries its DID.
    if (!s.Identity.DID.empty()) h.PeerID = s.Identity.DID;
    if (h.SourceType.empty()) h.SourceType = "seed";
    if (h.ChallengeID.empty()) h.ChallengeID = "none";
    if (h.SourceID.empty()) h.SourceID = h.PeerID;
    h.NodeCount = static_cast<int64_t>(g.Nodes.size());
    h.EdgeCount = static_cast<int64_t>(g.Edges.size());
    if (!oneOf(h.SourceType, {"response", "merged", "seed", "imported"})) {
      return a.Error(400, "invalid source_type: must be one of: response, merged, seed, imported");
    }
    std::map<std::string, std::string> local;
    for (size_t i = 0; i < g.Nodes.size(); ++i) {
      auto& n = g.Nodes[i];
      if (n.ID.empty()) n.ID = NewUUID();
      n.GraphID = h.ID;
      if (n.LocalID.empty()) n.LocalID = fmt::format("n{}", i + 1);
      if (n.NodeType.empty()) n.NodeType = "step";
      if (n.Intent.empty() && !n.Content.empty()) {
        n.Intent = std::string(CutUTF8(n.Content, kIntentFromContent));
      }
      if (n.Intent.empty() && n.Content.empty()) {
        return a.Error(400, fmt::format("node {}: content or intent is required", i));
      }
      if (!oneOf(n.NodeType, {"step", "input", "output", "decision", "validation"})) {
        return a.Error(400, fmt::format("node {}: invalid node_type {}: must be one of: step, "
                                        "input, output, decision, validation",
                                        i, Quote(n.NodeType)));
      }
      local[n.LocalID] = n.ID;
    }
    auto byLocal = [&](std::string& ref) {
      if (auto it = local.find(ref); it != local.end()) ref = it->second;
    };
    for (auto& e : g.Edges) {
      if (e.ID.empty()) e.ID = NewUUID();
      e.GraphID = h.ID;
      byLocal(e.SourceID), byLocal(e.TargetID);
    }
    for (auto& an : g.Anchors) {
      if (an.ID.empty()) an.ID = NewUUID();
      byLocal(an.NodeID);
    }
    try {
      ValidateDAG(g);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    if (!storeOwn(s, g, a, "[knowledge] CAS write dag {}: {}", "stored")) return;
    a.JSON(201, ojson{{"stored", true},
                      {"graph_id", h.ID},
                      {"node_count", h.NodeCount},
                      {"edge_count", h.EdgeCount}});
  }

  void handleKnowledgePublish(const Services& s, const Request& q, Response& a) {
    if (refuseRate(a)) return;
    if (!store_) return a.Error(500, "store not initialized");
    auto body = bodyObject(q);
    std::string title, content;
    std::vector<std::string> tags;
    try {
      if (!body) throw Error("invalid");
      auto text = [&](const char* k) {
        auto it = body->find(k);
        if (it == body->end() || it->is_null()) return std::string();
        if (!it->is_string()) throw Error("invalid");
        return it->get<std::string>();
      };
      title = text("title"), content = text("content");
      if (auto it = body->find("tags"); it != body->end() && !it->is_null()) {
        if (!it->is_array()) throw Error("invalid");
        for (const auto& t : *it) {
          if (!t.is_string()) throw Error("invalid");
          tags.push_back(t.get<std::string>());
        }
      }
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (content.empty()) return a.Error(400, "content is required");
    const std::string author = s.Identity.DID;
    std::string skills;
    for (size_t i = 0; i < tags.size(); ++i) skills += (i ? "," : "") + tags[i];
    FullGraph g;
    g.Graph = DAGGraph{.ID = NewUUID(),
                       .ChallengeID = "none",
                       .SourceType = "seed",
                       .SourceID = author,
                       .PeerID = author,
                       .NodeCount = 1,
                       .EdgeCount = 0};
    g.Nodes.push_back(
        DAGNode{.ID = NewUUID(),
                .GraphID = g.Graph.ID,
                .LocalID = "n1",
                .Intent = title.empty() ? std::string(CutUTF8(content, kIntentFromContent)) : title,
                .NodeType = "step",
                .Position = 0,
                .Skills = skills,
                .Content = content});
    // Checked like any graph, so nothing is published that every peer would refuse.
    try {
      ValidateDAG(g);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    if (!storeOwn(s, g, a, "[knowledge] CAS write publish dag {}: {}", "published")) return;
    a.JSON(201, ojson{{"published", true}, {"graph_id", g.Graph.ID}, {"node_id", g.Nodes[0].ID}});
  }

  void handleGetKnowledge(const Request& q, Response& a) {
    const std::string id = q.PathValue("id");
    if (id.empty()) return a.Error(400, "knowledge id required");
    if (!store_) return a.Error(500, "store not initialized");
    std::string full;
    try {
      full = store_->ResolveGraphID(id);
    } catch (const std::exception& e) {
      return a.Error(404, e.what());
    }
    try {
      a.JSON(200, ToJSON(store_->GetFullGraph(full)));
    } catch (const Error& e) {
      if (Is(e, store::ErrGraphNotFound)) return a.Error(404, "knowledge not found");
      a.Error(500, e.what());
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleKnowledgeFeed(const Request& q, Response& a) {
    if (!store_) return a.Error(500, "store not initialized");
    int limit = 20;
    const std::string v = q.Query("limit").value_or("");
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= 1 && n <= 100) {
      limit = n;
    }
    try {
      ojson list = ojson::array();
      for (const auto& g : store_->RecentGraphs(limit)) list.push_back(ToJSON(g));
      a.JSON(200, ojson{{"count", list.size()}, {"graphs", list}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleSearchNodes(const Request& q, Response& a) {
    if (!store_) return a.Error(500, "store not initialized");
    auto body = bodyObject(q);
    std::string query;
    try {
      if (!body) throw Error("invalid");
      if (auto it = body->find("query"); it != body->end() && !it->is_null()) {
        if (!it->is_string()) throw Error("invalid");
        query = it->get<std::string>();
      }
      if (auto it = body->find("max_results"); it != body->end() && !it->is_null()) {
        if (!it->is_number()) throw Error("invalid");
      }
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (query.empty()) return a.Error(400, "query is required");
    if (query.size() > kMaxQueryBytes) return a.Error(400, "query too long (max 500 characters)");
    const std::string clean = SanitizeSearchQuery(query);
    if (clean.empty()) return a.Error(400, "query contains only special characters");
    try {
      a.JSON(200, nodeList(store_->FindNodesByIntent(clean)));
    } catch (const std::exception&) {
      a.Error(400, "search failed: invalid query");
    }
  }

  void handleFindByAnchor(const Request& q, Response& a) {
    if (!store_) return a.Error(500, "store not initialized");
    const std::string uri = q.Query("uri").value_or("");
    const std::string type = q.Query("type").value_or("");
    try {
      if (!uri.empty()) return a.JSON(200, nodeList(store_->FindNodesByAnchorURI(uri)));
      if (!type.empty()) return a.JSON(200, nodeList(store_->FindNodesByAnchorType(type)));
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.Error(400, "uri or type parameter required");
  }

  std::unique_ptr<GraphStore> store_;
  std::shared_ptr<Finder> finder_;
  std::shared_ptr<Ontology> ontology_;
  std::shared_ptr<Receipts> receipts_;
  hourlyAllowance allowance_;
  PeerAllowance fromPeers_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::knowledge
