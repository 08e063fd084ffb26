#include "internal/knowledge/store.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/crypto/primitives.h"
#include "internal/knowledge/anchors.h"
#include "internal/knowledge/text.h"
#include "internal/store/cjk.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace velk::knowledge {
namespace {

using store::segmentCJK;
using store::sql::Row;

constexpr const char* kNodeColumns =
    "n.id, n.graph_id, n.local_id, n.intent, n.intent_normalized, n.method, n.node_type, "
    "n.position, n.skills, n.content, n.metadata";
constexpr const char* kGraphColumns =
    "id, challenge_id, source_type, source_id, peer_id, node_count, edge_count, metadata, "
    "created_at";

DAGNode nodeOf(const Row& r, bool with_content = true) {
  return DAGNode{.ID = r.Text(0),
                 .GraphID = r.Text(1),
                 .LocalID = r.Text(2),
                 .Intent = r.Text(3),
                 .IntentNormalized = r.Text(4),
                 .Method = r.Text(5),
                 .NodeType = r.Text(6),
                 .Position = r.Int(7),
                 .Skills = r.Text(8),
                 .Content = with_content ? r.Text(9) : "",
                 .Metadata = r.Text(10)};
}

DAGGraph graphOf(const Row& r) {
  return DAGGraph{.ID = r.Text(0),
                  .ChallengeID = r.Text(1),
                  .SourceType = r.Text(2),
                  .SourceID = r.Text(3),
                  .PeerID = r.Text(4),
                  .NodeCount = r.Int(5),
                  .EdgeCount = r.Int(6),
                  .Metadata = r.Text(7),
                  .CreatedAt = r.Text(8)};
}

template <class F>
auto wrap(const char* what, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

}  // namespace

std::string NewUUID() {
  std::string b = crypto::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string StoreFTSQuery(std::string_view in) {
  std::string seg = segmentCJK(TrimUnicodeSpace(in));
  std::string kept;
  for (size_t i = 0; i < seg.size();) {
    size_t len = 0;
    char32_t c = DecodeUTF8(seg, i, len);
    if (IsLetterOrDigit(c) || c == '-' || c == '_') {
      kept.append(seg, i, len);
    } else if (IsUnicodeSpace(c)) {
      kept.push_back(' ');
    }
    i += len;
  }
  std::string out;
  size_t at = 0;
  while (at < kept.size()) {
    size_t end = kept.find(' ', at);
    if (end == std::string::npos) end = kept.size();
    std::string word = kept.substr(at, end - at);
    at = end + 1;
    if (word.find_first_not_of("-_") == std::string::npos) continue;
    if (!out.empty()) out += " OR ";
    // Quoted, the engine reads '-' and '_' as word breaks inside one phrase, never as syntax.
    out += "\"" + word + "\"*";
  }
  return out;
}

GraphStore::GraphStore(store::Store& st) : st_(st) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "CREATE TABLE IF NOT EXISTS dag_graph_proofs (graph_id TEXT PRIMARY KEY REFERENCES "
      "dag_graphs(id), proof TEXT NOT NULL)");
}

InsertResult GraphStore::InsertGraphFull(FullGraph& g, std::string_view proof) {
  std::unique_lock lock(st_.Mutex());
  auto tx = wrap("dag: begin", [&] { return st_.DB().Begin(); });
  if (!g.Graph.PeerID.empty()) {
    for (const auto& n : g.Nodes) {
      int64_t count = 0;
      try {
        auto r = tx.QueryRow(
            "SELECT COUNT(*) FROM dag_nodes n JOIN dag_graphs g ON n.graph_id = g.id "
            "WHERE g.peer_id = ? AND n.intent_normalized = ?",
            g.Graph.PeerID, NormalizeIntent(n.Intent));
        if (r) count = r->Int(0);
      } catch (const std::exception&) {
      }
      if (count > 0) {
        return {false, fmt::format("peer already contributed the intent {}",
                                   Quote(NormalizeIntent(n.Intent)))};
      }
    }
  }
  if (g.Graph.Metadata.empty()) g.Graph.Metadata = "{}";
  const auto& h = g.Graph;
  wrap("dag: insert graph", [&] {
    return tx.Exec(
        "INSERT OR IGNORE INTO dag_graphs (id, challenge_id, source_type, source_id, peer_id, "
        "node_count, edge_count, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        h.ID, h.ChallengeID, h.SourceType, h.SourceID, h.PeerID, h.NodeCount, h.EdgeCount,
        h.Metadata);
  });
  auto have = tx.QueryRow("SELECT COUNT(*) FROM dag_nodes WHERE graph_id = ?", h.ID);
  if (have && have->Int(0) > 0) return {false, "graph already stored"};

  // Rows whose ids another graph holds get fresh ones; the graph's references follow.
  auto taken = [&](const char* table, const std::string& id) {
    return tx.QueryRow(fmt::format("SELECT 1 FROM {} WHERE id = ?", table), id).has_value();
  };
  std::unordered_map<std::string, std::string> renamed;
  std::set<std::string> used;
  for (auto& n : g.Nodes) {
    if (taken("dag_nodes", n.ID)) {
      std::string fresh = NewUUID();
      renamed.emplace(n.ID, fresh);
      n.ID = fresh;
    } else if (used.count(n.ID)) {
      n.ID = NewUUID();  // a second node of one id (only an unchecked graph has one)
    }
    used.insert(n.ID);
  }
  auto follow = [&](std::string& ref) {
    if (auto it = renamed.find(ref); it != renamed.end()) ref = it->second;
  };
  for (auto& e : g.Edges) {
    follow(e.SourceID), follow(e.TargetID);
    if (taken("dag_edges", e.ID)) e.ID = NewUUID();
  }
  for (auto& a : g.Anchors) {
    follow(a.NodeID);
    if (taken("dag_anchors", a.ID)) a.ID = NewUUID();
  }

  // Rows belong to this graph whatever they claim, so a graph cannot add to another one.
  std::set<std::string> own;
  for (const auto& orig : g.Nodes) {
    DAGNode n = orig;
    n.GraphID = h.ID;
    own.insert(n.ID);
    if (n.IntentNormalized.empty()) n.IntentNormalized = NormalizeIntent(n.Intent);
    if (n.Skills.empty()) n.Skills = "[]";
    if (n.Metadata.empty()) n.Metadata = "{}";
    try {
      tx.Exec(
          "INSERT INTO dag_nodes (id, graph_id, local_id, intent, intent_normalized, method, "
          "node_type, position, skills, content, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?)",
          n.ID, n.GraphID, n.LocalID, n.Intent, n.IntentNormalized, n.Method, n.NodeType,
          n.Position, n.Skills, n.Content, n.Metadata);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "dag: insert node {}: ", n.ID);
    }
    try {
      tx.Exec(
          "INSERT INTO dag_nodes_fts (rowid, intent, method, skills, content) VALUES ((SELECT "
          "rowid FROM dag_nodes WHERE id = ?), ?, ?, ?, ?)",
          n.ID, segmentCJK(n.Intent), segmentCJK(n.Method), segmentCJK(n.Skills),
          segmentCJK(n.Content));
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "dag: fts insert {}: ", n.ID);
    }
  }
  for (DAGEdge e : g.Edges) {
    e.GraphID = h.ID;
    try {
      tx.Exec(
          "INSERT INTO dag_edges (id, graph_id, source_id, target_id, edge_type, weight) VALUES "
          "(?, ?, ?, ?, ?, ?)",
          e.ID, e.GraphID, e.SourceID, e.TargetID, e.EdgeType, e.Weight);
    } catch (const std::exception& ex) {
      throw Error::Wrapf(ex, "dag: insert edge {}: ", e.ID);
    }
  }
  for (DAGAnchor a : g.Anchors) {
    if (!own.count(a.NodeID)) {
      throw Errorf("dag: anchor {} names a node outside its graph", a.ID);
    }
    a.URI = NormalizeAnchorURI(a.URI);
    try {
      ValidateAnchor(a);
    } catch (const std::exception& e) {
      throw Error::Wrap("dag", e);
    }
    try {
      tx.Exec(
          "INSERT OR IGNORE INTO dag_anchors (id, node_id, anchor_type, uri, label) VALUES (?, ?, "
          "?, ?, ?)",
          a.ID, a.NodeID, a.AnchorType, a.URI, a.Label);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "dag: insert anchor {}: ", a.ID);
    }
  }
  if (!proof.empty()) {
    wrap("dag: insert proof", [&] {
      return tx.Exec("INSERT OR REPLACE INTO dag_graph_proofs (graph_id, proof) VALUES (?, ?)",
                     h.ID, proof);
    });
  }
  tx.Commit();
  return {true, ""};
}

std::string GraphStore::ResolveGraphID(std::string_view prefix) const {
  try {
    return st_.ResolveID("dag_graphs", "id", prefix, "knowledge");
  } catch (const Error& e) {
    if (std::string_view(e.what()) == "knowledge not found") throw Error(store::ErrGraphNotFound);
    throw;
  }
}

FullGraph GraphStore::GetFullGraph(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  FullGraph g;
  try {
    auto r =
        st_.DB().QueryRow(fmt::format("SELECT {} FROM dag_graphs WHERE id = ?", kGraphColumns), id);
    if (!r) throw Error(store::ErrGraphNotFound);
    g.Graph = graphOf(*r);
  } catch (const std::exception&) {
    throw Error(store::ErrGraphNotFound);
  }
  wrap("dag: get nodes", [&] {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM dag_nodes n WHERE n.graph_id = ? ORDER BY n.position, "
                         "n.rowid",
                         kNodeColumns),
             id)) {
      g.Nodes.push_back(nodeOf(r));
    }
    return 0;
  });
  wrap("dag: get edges", [&] {
    for (const Row& r : st_.DB().Query(
             "SELECT id, graph_id, source_id, target_id, edge_type, weight FROM dag_edges WHERE "
             "graph_id = ? ORDER BY rowid",
             id)) {
      g.Edges.push_back(DAGEdge{.ID = r.Text(0),
                                .GraphID = r.Text(1),
                                .SourceID = r.Text(2),
                                .TargetID = r.Text(3),
                                .EdgeType = r.Text(4),
                                .Weight = r.Double(5)});
    }
    return 0;
  });
  wrap("dag: get anchors", [&] {
    for (const Row& r : st_.DB().Query(
             "SELECT a.id, a.node_id, a.anchor_type, a.uri, a.label FROM dag_anchors a JOIN "
             "dag_nodes n ON a.node_id = n.id WHERE n.graph_id = ? ORDER BY a.rowid",
             id)) {
      g.Anchors.push_back(DAGAnchor{.ID = r.Text(0),
                                    .NodeID = r.Text(1),
                                    .AnchorType = r.Text(2),
                                    .URI = r.Text(3),
                                    .Label = r.Text(4)});
    }
    return 0;
  });
  return g;
}

std::string GraphStore::GetProof(std::string_view graph_id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT proof FROM dag_graph_proofs WHERE graph_id = ?", graph_id);
  return r ? r->Text(0) : "";
}

std::vector<DAGNode> GraphStore::FindNodesByIntent(std::string_view query) const {
  const std::string q = StoreFTSQuery(query);
  std::vector<DAGNode> out;
  if (q.empty()) return out;
  std::shared_lock lock(st_.Mutex());
  std::set<std::string> seen;
  wrap("dag: fts search", [&] {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM dag_nodes_fts f JOIN dag_nodes n ON n.rowid = f.rowid "
                         "WHERE dag_nodes_fts MATCH ? LIMIT {}",
                         kNodeColumns, kMaxSearchMatches),
             q)) {
      DAGNode n = nodeOf(r);
      const std::string key = n.IntentNormalized.empty() ? n.Intent : n.IntentNormalized;
      if (!seen.insert(key).second) continue;
      out.push_back(std::move(n));
      if (out.size() >= static_cast<size_t>(kMaxSearchResults)) break;
    }
    return 0;
  });
  return out;
}

std::vector<DAGGraph> GraphStore::GetGraphsByChallenge(std::string_view challenge_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<DAGGraph> out;
  wrap("dag: get graphs by challenge", [&] {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM dag_graphs WHERE challenge_id = ? ORDER BY created_at, "
                         "rowid",
                         kGraphColumns),
             challenge_id)) {
      out.push_back(graphOf(r));
    }
    return 0;
  });
  return out;
}

std::vector<DAGGraph> GraphStore::RecentGraphs(int limit) const {
  if (limit <= 0) limit = 20;
  std::shared_lock lock(st_.Mutex());
  std::vector<DAGGraph> out;
  wrap("dag: recent graphs", [&] {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM dag_graphs ORDER BY created_at DESC, rowid DESC LIMIT ?",
                         kGraphColumns),
             limit)) {
      out.push_back(graphOf(r));
    }
    return 0;
  });
  return out;
}

void GraphStore::DeleteGraphFull(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  auto tx = wrap("dag: begin delete", [&] { return st_.DB().Begin(); });
  wrap("dag: delete anchors", [&] {
    return tx.Exec(
        "DELETE FROM dag_anchors WHERE node_id IN (SELECT id FROM dag_nodes WHERE graph_id = ?)",
        id);
  });
  wrap("dag: delete edges",
       [&] { return tx.Exec("DELETE FROM dag_edges WHERE graph_id = ?", id); });
  wrap("dag: delete fts", [&] {
    std::vector<Row> rows;
    for (const Row& r :
         tx.Query("SELECT rowid, intent, method, skills, content FROM dag_nodes WHERE graph_id = ?",
                  id)) {
      rows.push_back(r);
    }
    for (const Row& r : rows) {
      tx.Exec(
          "INSERT INTO dag_nodes_fts (dag_nodes_fts, rowid, intent, method, skills, content) "
          "VALUES ('delete', ?, ?, ?, ?, ?)",
          r.Int(0), segmentCJK(r.Text(1)), segmentCJK(r.Text(2)), segmentCJK(r.Text(3)),
          segmentCJK(r.Text(4)));
    }
    return 0;
  });
  wrap("dag: delete nodes",
       [&] { return tx.Exec("DELETE FROM dag_nodes WHERE graph_id = ?", id); });
  wrap("dag: delete proof",
       [&] { return tx.Exec("DELETE FROM dag_graph_proofs WHERE graph_id = ?", id); });
  wrap("dag: delete graph", [&] { return tx.Exec("DELETE FROM dag_graphs WHERE id = ?", id); });
  tx.Commit();
}

std::vector<std::string> GraphStore::ListGraphIDs() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  wrap("dag: list graph ids", [&] {
    for (const Row& r : st_.DB().Query("SELECT id FROM dag_graphs ORDER BY created_at, rowid")) {
      out.push_back(r.Text(0));
    }
    return 0;
  });
  return out;
}

int64_t GraphStore::CountGraphs() const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT COUNT(*) FROM dag_graphs");
  return r ? r->Int(0) : 0;
}

std::vector<DAGNode> GraphStore::FindNodesByAnchorURI(std::string_view uri) const {
  const std::string u = NormalizeAnchorURI(uri);
  std::vector<DAGNode> out;
  if (u.empty()) return out;
  std::shared_lock lock(st_.Mutex());
  wrap("anchor: search by URI", [&] {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM dag_nodes n JOIN dag_anchors a ON a.node_id = n.id "
                         "WHERE a.uri = ? LIMIT {}",
                         kNodeColumns, kMaxAnchorResults),
             u)) {
      out.push_back(nodeOf(r, false));
    }
    return 0;
  });
  return out;
}

std::vector<DAGNode> GraphStore::FindNodesByAnchorType(std::string_view type) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<DAGNode> out;
  wrap("anchor: search by type", [&] {
    for (const Row& r :
         st_.DB().Query(fmt::format("SELECT {} FROM dag_nodes n WHERE n.id IN (SELECT node_id FROM "
                                    "dag_anchors WHERE anchor_type = ?) LIMIT {}",
                                    kNodeColumns, kMaxAnchorResults),
                        type)) {
      out.push_back(nodeOf(r, false));
    }
    return 0;
  });
  return out;
}

std::vector<DAGAnchor> GraphStore::GetAnchorsForNode(std::string_view node_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<DAGAnchor> out;
  wrap("anchor: get for node", [&] {
    for (const Row& r : st_.DB().Query(
             "SELECT id, node_id, anchor_type, uri, label FROM dag_anchors WHERE node_id = ?",
             node_id)) {
      out.push_back(DAGAnchor{.ID = r.Text(0),
                              .NodeID = r.Text(1),
                              .AnchorType = r.Text(2),
                              .URI = r.Text(3),
                              .Label = r.Text(4)});
    }
    return 0;
  });
  return out;
}

}  // namespace velk::knowledge
