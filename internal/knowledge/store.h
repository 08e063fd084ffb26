// The graph store: workflow graphs in the node's database (dag_graphs, dag_nodes, dag_edges,
// dag_anchors and the full-text index dag_nodes_fts, whose rows hold the CJK-segmented texts of
// the nodes), and beside each graph the author's proof it arrived with (dag_graph_proofs, made
// here when absent).
//
// A graph is stored whole or not at all, in one transaction under the store's exclusive lock;
// readers take the lock shared. Ids of nodes, edges and anchors are unique across graphs, yet
// producers choose them: a graph whose row ids another graph already holds gets fresh ids for
// those rows (its edges and anchors follow the renamed nodes), never a refusal.
// Every row is stored under the graph's own id, and an anchor must name one of the graph's own
// nodes, so that no graph adds to another.
//
// Thread-safety: safe for concurrent use; it borrows the Store, which must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/graph.h"

namespace velk::store {
class Store;
}

namespace velk::knowledge {

// The outcome of an insert that did not fail: stored, or skipped by a duplicate rule (the
// reason then says which).
struct InsertResult {
  bool Stored = false;
  std::string Skipped;
};

inline constexpr int kMaxSearchMatches = 200;
inline constexpr int kMaxSearchResults = 50;
inline constexpr int kMaxAnchorResults = 100;

class GraphStore {
 public:
  // Creates the proof table when absent; throws the database's error.
  explicit GraphStore(store::Store& st);

  // Stores the graph with its nodes, index rows, edges, anchors and proof (may be empty). A
  // graph already stored, or one whose peer already contributed one of its normalised intents,
  // is skipped. Writes back only the header's empty metadata and renamed row ids into g.
  // Throws "dag: ..." errors; nothing is then stored.
  InsertResult InsertGraphFull(FullGraph& g, std::string_view proof = {});
  InsertResult InsertGraphFull(FullGraph&& g, std::string_view proof = {}) {
    return InsertGraphFull(g, proof);
  }
  // The full id for an id or an unambiguous prefix; ErrGraphNotFound when none matches.
  std::string ResolveGraphID(std::string_view prefix_or_id) const;
  // Throws ErrGraphNotFound for an unknown id.
  FullGraph GetFullGraph(std::string_view id) const;
  // The proof kept with a graph; empty when none.
  std::string GetProof(std::string_view graph_id) const;
  // Full-text search over the nodes: at most 50 nodes with distinct intents.
  std::vector<DAGNode> FindNodesByIntent(std::string_view query) const;
  std::vector<DAGGraph> GetGraphsByChallenge(std::string_view challenge_id) const;
  // The newest headers; limit 0 or less means 20.
  std::vector<DAGGraph> RecentGraphs(int limit) const;
  // Removes a graph and all its rows; an unknown id is no error.
  void DeleteGraphFull(std::string_view id);
  // Every graph id, oldest first.
  std::vector<std::string> ListGraphIDs() const;
  int64_t CountGraphs() const;

  // Anchor queries; the nodes come without their content.
  std::vector<DAGNode> FindNodesByAnchorURI(std::string_view uri) const;
  std::vector<DAGNode> FindNodesByAnchorType(std::string_view type) const;
  std::vector<DAGAnchor> GetAnchorsForNode(std::string_view node_id) const;

 private:
  store::Store& st_;
};

// The store's preparation of a search text: CJK characters split, only letters, digits,
// blanks, '-' and '_' kept, and every word a quoted prefix term ("word"*), joined by OR. Words
// without a letter or digit are dropped. Empty when nothing is left.
std::string StoreFTSQuery(std::string_view text);

// A random UUID in its 36-character text form.
std::string NewUUID();

}  // namespace velk::knowledge
