#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/anchors.h"
#include "internal/knowledge/exchange.h"
#include "internal/knowledge/graph.h"
#include "internal/knowledge/proof.h"
#include "internal/knowledge/store.h"
#include "internal/store/errors.h"
#include "internal/store/testutil.h"
#include "jws/jws.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;

DAGNode node(std::string id, std::string intent, std::string content = "") {
  return DAGNode{.ID = id,
                 .GraphID = "g",
                 .LocalID = id,
                 .Intent = std::move(intent),
                 .NodeType = "step",
                 .Content = std::move(content)};
}
DAGEdge edge(std::string from, std::string to) {
  return DAGEdge{.ID = from + "->" + to,
                 .GraphID = "g",
                 .SourceID = from,
                 .TargetID = to,
                 .EdgeType = "depends_on"};
}

FullGraph chain(int n) {
  FullGraph g;
  for (int i = 0; i < n; ++i) g.Nodes.push_back(node("c" + std::to_string(i), "step"));
  for (int i = 1; i < n; ++i) {
    g.Edges.push_back(edge("c" + std::to_string(i - 1), "c" + std::to_string(i)));
  }
  return g;
}

FullGraph many(int n, std::string intent) {
  FullGraph g;
  for (int i = 0; i < n; ++i) g.Nodes.push_back(node("m" + std::to_string(i), intent));
  return g;
}

std::string failure(const FullGraph& g) {
  try {
    ValidateDAG(g);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ValidateDAG, Rules) {
  FullGraph loop;
  loop.Nodes = {node("a", "x")};
  loop.Edges = {edge("a", "a")};
  FullGraph loop_free = loop;
  loop_free.Nodes.push_back(node("b", "y"));
  FullGraph dup;
  dup.Nodes = {node("a", "x"), node("a", "y")};
  FullGraph by_local;
  by_local.Nodes = {node("id1", "x"), node("id2", "y")};
  by_local.Nodes[0].LocalID = "n1", by_local.Nodes[1].LocalID = "n2";
  by_local.Edges = {edge("n1", "n2")};
  FullGraph method_only;
  method_only.Nodes = {node("a", "  ")};
  method_only.Nodes[0].Method = "Fetch";
  FullGraph blank;
  blank.Nodes = {node("a", " \t")};
  FullGraph big = many(1, "x"), too_big = many(1, "x");
  big.Nodes[0].Content.assign(50000, 'a');
  too_big.Nodes[0].Content.assign(50001, 'a');
  FullGraph bad_anchor = many(1, "x");
  bad_anchor.Anchors = {DAGAnchor{.ID = "an", .NodeID = "m0", .AnchorType = "foo", .URI = "x"}};
  FullGraph good_anchor = many(1, "x");
  good_anchor.Anchors = {DAGAnchor{.ID = "an",
                                   .NodeID = "m0",
                                   .AnchorType = "wikidata",
                                   .URI = " https://www.wikidata.org/wiki/Q42 "}};
  struct Case {
    const char* name;
    FullGraph g;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"100 nodes", many(100, "x"), ""},
      {"101 nodes", many(101, "x"), "dag: exceeds max node count 100 (V-3)"},
      {"101 empty nodes", many(101, ""), "dag: exceeds max node count 100 (V-3)"},
      {"no nodes", FullGraph{}, "dag: no root node found (V-2)"},
      {"chain of 21", chain(21), ""},
      {"chain of 22", chain(22), "dag: exceeds max depth 20 (V-4)"},
      {"50000 bytes", big, ""},
      {"50001 bytes", too_big, "dag: node content exceeds 50000 bytes (V-7)"},
      {"method only", method_only, ""},
      {"blank intent", blank, "dag: node has empty intent (V-6)"},
      {"self-loop alone", loop, "dag: no root node found (V-2)"},
      {"self-loop beside a free node", loop_free, "dag: cycle detected (V-1)"},
      {"duplicate ids", dup, "dag: cycle detected (V-1)"},
      {"edge by local id", by_local, "dag: edge references non-existent node (V-5)"},
      {"unknown anchor type", bad_anchor, "anchor: unknown type \"foo\""},
      {"anchor normalised first", good_anchor, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.g), c.want) << c.name;
}

TEST(TopologicalSort, Orders) {
  std::vector<DAGNode> abc = {node("A", "a"), node("B", "b"), node("C", "c")};
  EXPECT_EQ(TopologicalSort(abc, {edge("A", "C"), edge("B", "C")}),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(TopologicalSort(abc, {edge("C", "A"), edge("C", "B")}),
            (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(TopologicalSort({}, {}).empty());
  EXPECT_THROW(TopologicalSort(abc, {edge("A", "B"), edge("B", "A")}), Error);
  EXPECT_THROW(TopologicalSort(abc, {edge("A", "Z")}), Error);
  EXPECT_EQ(CriticalPathLength(chain(3).Nodes, chain(3).Edges), 2);
  EXPECT_EQ(CriticalPathLength({node("A", "a")}, {}), 0);
  EXPECT_EQ(CriticalPathLength(abc, {edge("A", "B"), edge("B", "A")}), 0);
}

TEST(ParseLegacyDAG, StepList) {
  FullGraph g = ParseLegacyDAG(
      R"({"steps":[{"id":"a","intent":"Fetch"},{"id":"b","intent":"Parse","depends_on":["a","zz"]}]})",
      "g", "none", "response", "src", "peer");
  ASSERT_EQ(g.Nodes.size(), 2u);
  EXPECT_EQ(g.Nodes[0].ID, "g-n000");
  EXPECT_EQ(g.Nodes[1].ID, "g-n001");
  EXPECT_EQ(g.Nodes[0].IntentNormalized, "fetch");
  ASSERT_EQ(g.Edges.size(), 1u);
  EXPECT_EQ(g.Edges[0].ID, "g-e000");
  EXPECT_EQ(g.Edges[0].SourceID, "g-n000");
  EXPECT_EQ(g.Edges[0].TargetID, "g-n001");
  EXPECT_EQ(g.Graph.NodeCount, 2);
  EXPECT_EQ(g.Graph.EdgeCount, 1);
  EXPECT_THROW(ParseLegacyDAG("{", "g", "", "", "", ""), Error);
}

TEST(Text, NormalizeAndCut) {
  EXPECT_EQ(NormalizeIntent("  Deploy Service \n"), "deploy service");
  EXPECT_EQ(NormalizeIntent("ÄRGER Ωmega"), "ärger ωmega");
  EXPECT_EQ(EffectiveKey("", " Fetch"), "fetch");
  EXPECT_EQ(CutUTF8("数据分析", 4), "数");
  EXPECT_EQ(CutUTF8("数据分析", 6), "数据");
  EXPECT_EQ(CutUTF8("abc", 50), "abc");
}

TEST(Anchors, Normalise) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"  https://www.wikidata.org/wiki/Q42  ", "wikidata:Q42"},
           {"DOI:10.1000/xyz", "doi:10.1000/xyz"},
           {"arxiv:2101.00001/", "arxiv:2101.00001"},
           {"schema.org/Person?x=1#frag", "schema.org/Person"},
           {"doi:10.1000/xyz/?q=1", "doi:10.1000/xyz/"},
           {"HTTPS://www.wikidata.org/wiki/Q42", "HTTPS://www.wikidata.org/wiki/Q42"},
           {"http://wikidata.org/wiki/Q1", "http://wikidata.org/wiki/Q1"},
           {"https://doi.org/10.1000/abc", "doi:10.1000/abc"},
           {"   ", ""},
       }) {
    EXPECT_EQ(NormalizeAnchorURI(c.in), c.want) << c.in;
  }
}

TEST(Anchors, Validate) {
  struct Case {
    std::string type, uri, want;
  };
  for (const auto& c : std::vector<Case>{
           {"wikidata", "wikidata:Q42", ""},
           {"", "x", "anchor: type is required"},
           {"custom", "", "anchor: URI is required"},
           {"foo", "x", "anchor: unknown type \"foo\""},
           {"wikidata", "doi:10.1000/x",
            "anchor: URI \"doi:10.1000/x\" doesn't match type \"wikidata\" (expected prefix "
            "\"wikidata:\")"},
           {"wikidata", "wikidata:X1",
            "anchor: URI \"wikidata:X1\" has invalid format for type \"wikidata\""},
           {"arxiv", "arxiv:2101.00001v2", ""},
           {"custom", "anything at all", ""},
           {"schema.org", "schema.org/Person", ""},
       }) {
    std::string got;
    try {
      ValidateAnchor(DAGAnchor{.AnchorType = c.type, .URI = c.uri});
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.type << " " << c.uri;
  }
}

TEST(Queries, Preparation) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"data analysis!", "\"data\"* OR \"analysis\"*"},
           {"数据", "\"数\"* OR \"据\"*"},
           {"!!! ...", ""},
           {"e-mail", "\"e-mail\"*"},
           {"config.yaml", "\"configyaml\"*"},
           {" - _ ", ""},
       }) {
    EXPECT_EQ(StoreFTSQuery(c.in), c.want) << c.in;
  }
  for (const auto& c : std::vector<Case>{
           {"(alpha) AND beta*", "alpha beta"},
           {"nearby x NOT y", "x y"},
           {"*", ""},
           {"a:b^c", "abc"},
       }) {
    EXPECT_EQ(SanitizeSearchQuery(c.in), c.want) << c.in;
  }
}

class GraphStoreTest : public ::testing::Test {
 protected:
  store::testing::TempDB db;
  GraphStore gs{*db.st};

  FullGraph graph(std::string id, std::string peer, std::vector<std::string> intents) {
    FullGraph g;
    g.Graph = DAGGraph{
        .ID = id, .ChallengeID = "none", .SourceType = "seed", .SourceID = peer, .PeerID = peer};
    for (size_t i = 0; i < intents.size(); ++i) {
      DAGNode n = node(id + "-n" + std::to_string(i), intents[i]);
      n.GraphID = id;
      n.Position = static_cast<int64_t>(i);
      g.Nodes.push_back(n);
    }
    for (size_t i = 1; i < intents.size(); ++i) {
      DAGEdge e = edge(g.Nodes[i - 1].ID, g.Nodes[i].ID);
      e.GraphID = id;
      g.Edges.push_back(e);
    }
    g.Graph.NodeCount = static_cast<int64_t>(g.Nodes.size());
    g.Graph.EdgeCount = static_cast<int64_t>(g.Edges.size());
    return g;
  }

  int64_t rows(const std::string& sql, const std::string& arg) {
    auto r = db.st->DB().QueryRow(sql, arg);
    return r ? r->Int(0) : -1;
  }

  void integrity() {
    EXPECT_NO_THROW(db.st->DB().Exec(
        "INSERT INTO dag_nodes_fts(dag_nodes_fts) VALUES('integrity-check')"));
  }
};

TEST_F(GraphStoreTest, RoundTripAndDuplicates) {
  FullGraph g = graph("g1", "did:p", {"Summarise Logs", "Ship"});
  g.Nodes[0].Content = "body text";
  g.Anchors = {DAGAnchor{.ID = "a1",
                         .NodeID = "g1-n0",
                         .AnchorType = "doi",
                         .URI = "DOI:10.1000/xyz",
                         .Label = "paper"}};
  EXPECT_TRUE(gs.InsertGraphFull(g, "proof-1").Stored);
  FullGraph back = gs.GetFullGraph("g1");
  EXPECT_EQ(back.Graph.PeerID, "did:p");
  EXPECT_EQ(back.Graph.Metadata, "{}");
  EXPECT_FALSE(back.Graph.CreatedAt.empty());
  ASSERT_EQ(back.Nodes.size(), 2u);
  EXPECT_EQ(back.Nodes[0].IntentNormalized, "summarise logs");
  EXPECT_EQ(back.Nodes[0].Skills, "[]");
  ASSERT_EQ(back.Anchors.size(), 1u);
  EXPECT_EQ(back.Anchors[0].URI, "doi:10.1000/xyz");
  EXPECT_EQ(gs.GetProof("g1"), "proof-1");
  EXPECT_EQ(GraphDigest(back), GraphDigest(g));

  FullGraph again = graph("g1", "did:p", {"Other"});
  EXPECT_FALSE(gs.InsertGraphFull(again).Stored);
  FullGraph same_intent = graph("g2", "did:p", {"summarise logs"});
  InsertResult skipped = gs.InsertGraphFull(same_intent);
  EXPECT_FALSE(skipped.Stored);
  EXPECT_NE(skipped.Skipped.find("summarise logs"), std::string::npos);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dag_graphs WHERE id = ?", "g2"), 0);
  FullGraph other_peer = graph("g3", "did:q", {"summarise logs"});
  EXPECT_TRUE(gs.InsertGraphFull(other_peer).Stored);
  EXPECT_THROW(gs.GetFullGraph("nope"), Error);
  try {
    gs.GetFullGraph("nope");
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, store::ErrGraphNotFound));
  }
  integrity();
}

TEST_F(GraphStoreTest, CollidingIdsAreRenamedAndEdgesFollow) {
  ASSERT_TRUE(gs.InsertGraphFull(graph("g1", "did:p", {"a", "b"})).Stored);
  FullGraph g = graph("g2", "did:q", {"c", "d"});
  g.Nodes[0].ID = "g1-n0";  // another graph's node id
  g.Edges[0].SourceID = "g1-n0";
  g.Edges[0].ID = "g1-n0->g1-n1";  // another graph's edge id
  const std::string digest = GraphDigest(g);
  ASSERT_TRUE(gs.InsertGraphFull(g).Stored);
  EXPECT_NE(g.Nodes[0].ID, "g1-n0");
  FullGraph back = gs.GetFullGraph("g2");
  ASSERT_EQ(back.Edges.size(), 1u);
  EXPECT_EQ(back.Edges[0].SourceID, back.Nodes[0].ID);
  EXPECT_EQ(back.Edges[0].TargetID, back.Nodes[1].ID);
  EXPECT_EQ(GraphDigest(back), digest);
  EXPECT_EQ(gs.GetFullGraph("g1").Nodes[0].ID, "g1-n0");
}

TEST_F(GraphStoreTest, FailedInsertLeavesNothing) {
  FullGraph g = graph("g1", "did:p", {"a", "b"});
  g.Edges[0].EdgeType = "";
  EXPECT_THROW(gs.InsertGraphFull(g), Error);
  for (const char* t :
       {"dag_graphs WHERE id", "dag_nodes WHERE graph_id", "dag_edges WHERE graph_id"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + t + " = ?", "g1"), 0) << t;
  }
  integrity();
}

TEST_F(GraphStoreTest, SearchAndDelete) {
  ASSERT_TRUE(gs.InsertGraphFull(graph("cn", "did:p", {"数据分析"})).Stored);
  ASSERT_TRUE(
      gs.InsertGraphFull(graph("em", "did:p", {"send e-mail", "speech-to-text model"})).Stored);
  for (const char* q : {"析", "数", "分析"}) {
    auto hits = gs.FindNodesByIntent(q);
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0].Intent, "数据分析");
  }
  EXPECT_EQ(gs.FindNodesByIntent("e-mail").size(), 1u);
  EXPECT_EQ(gs.FindNodesByIntent("speech-to-text").size(), 1u);
  EXPECT_EQ(gs.FindNodesByIntent("config.yaml").size(), 0u);
  EXPECT_TRUE(gs.FindNodesByIntent("!!!").empty());
  // The index holds segmented text: the engine itself finds one character.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dag_nodes_fts WHERE dag_nodes_fts MATCH ?", "析*"), 1);

  for (int g = 0; g < 6; ++g) {
    std::vector<std::string> intents;
    for (int i = 0; i < 10; ++i) intents.push_back("shared intent " + std::to_string(i % 3));
    FullGraph one = graph("w" + std::to_string(g), "did:w" + std::to_string(g), intents);
    one.Edges.clear();
    ASSERT_TRUE(gs.InsertGraphFull(one).Stored);
  }
  EXPECT_EQ(gs.FindNodesByIntent("shared").size(), 3u);
  EXPECT_LE(gs.RecentGraphs(0).size(), 20u);
  EXPECT_EQ(gs.RecentGraphs(2).size(), 2u);
  EXPECT_EQ(gs.ListGraphIDs().front(), "cn");

  gs.DeleteGraphFull("cn");
  gs.DeleteGraphFull("not-there");
  EXPECT_TRUE(gs.FindNodesByIntent("析").empty());
  for (const char* t : {"dag_graphs WHERE id", "dag_nodes WHERE graph_id",
                        "dag_edges WHERE graph_id", "dag_graph_proofs WHERE graph_id"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + t + " = ?", "cn"), 0) << t;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dag_nodes_fts WHERE dag_nodes_fts MATCH ?", "析*"), 0);
  integrity();
}

TEST_F(GraphStoreTest, AnchorQueries) {
  FullGraph g = graph("g1", "did:p", {"a", "b"});
  g.Anchors = {
      DAGAnchor{.ID = "x1", .NodeID = "g1-n0", .AnchorType = "wikidata", .URI = "wikidata:Q42"},
      DAGAnchor{.ID = "x2", .NodeID = "g1-n0", .AnchorType = "wikidata", .URI = "wikidata:Q1"},
      DAGAnchor{.ID = "x3", .NodeID = "g1-n1", .AnchorType = "custom", .URI = "my ref"}};
  g.Nodes[0].Content = "secret body";
  ASSERT_TRUE(gs.InsertGraphFull(g).Stored);
  auto by_uri = gs.FindNodesByAnchorURI(" https://www.wikidata.org/wiki/Q42/ ");
  ASSERT_EQ(by_uri.size(), 1u);
  EXPECT_EQ(by_uri[0].ID, "g1-n0");
  EXPECT_TRUE(by_uri[0].Content.empty());
  EXPECT_EQ(gs.FindNodesByAnchorType("wikidata").size(), 1u);
  EXPECT_TRUE(gs.FindNodesByAnchorURI("   ").empty());
  EXPECT_EQ(gs.GetAnchorsForNode("g1-n0").size(), 2u);
  FullGraph bad = graph("g2", "did:q", {"z"});
  bad.Anchors = {DAGAnchor{.ID = "y", .NodeID = "g2-n0", .AnchorType = "doi", .URI = "doi:x"}};
  EXPECT_THROW(gs.InsertGraphFull(bad), Error);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dag_graphs WHERE id = ?", "g2"), 0);
}

TEST(Proof, CoversTheGraph) {
  identity::Identity a = identity::Generate(), b = identity::Generate();
  FullGraph g;
  g.Graph = DAGGraph{.ID = "g", .SourceType = "seed", .PeerID = a.DID};
  g.Nodes = {node("n1", "x"), node("n2", "y")};
  const std::string proof = SignGraphProof(a, g);
  EXPECT_NO_THROW(VerifyGraphProof(proof, g));
  // Node order and row ids do not change what the graph says.
  FullGraph moved = g;
  std::swap(moved.Nodes[0], moved.Nodes[1]);
  moved.Nodes[0].ID = "fresh";
  EXPECT_NO_THROW(VerifyGraphProof(proof, moved));
  FullGraph other = g;
  other.Nodes[0].Intent = "changed";
  EXPECT_THROW(VerifyGraphProof(proof, other), Error);
  FullGraph theirs = g;
  theirs.Graph.PeerID = b.DID;
  EXPECT_THROW(VerifyGraphProof(proof, theirs), Error);
  EXPECT_THROW(VerifyGraphProof("", g), Error);
  // The payload is the published form plus the digest.
  json p = json::parse(jws::VerifyCompact(
      proof, jws::KeyResolverFunc([](std::string_view k) { return identity::DIDToPublicKey(k); })));
  EXPECT_EQ(p["action"], "dag");
  EXPECT_EQ(p["did"], a.DID);
  EXPECT_EQ(p["digest"], GraphDigest(g));
}

class GossipTest : public GraphStoreTest {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line, bool) { lines.emplace_back(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  std::vector<std::string> lines;
  PeerAllowance allowance;
  identity::Identity a = identity::Generate(), m = identity::Generate();

  FullGraph own(const identity::Identity& who, std::string id, std::string intent) {
    return graph(id, who.DID, {intent});
  }
};

TEST_F(GossipTest, DropsWhatItsSenderDidNotSign) {
  const std::string peer_a = a.PeerID().ToString(), peer_m = m.PeerID().ToString();
  FullGraph ga = own(a, "ga", "a's step");
  const std::string proof_a = SignGraphProof(a, ga);
  FullGraph other = own(a, "gb", "another step");
  FullGraph named_a = own(a, "gm", "mallory step");
  FullGraph big = many(101, "x");
  big.Graph = DAGGraph{.ID = "big", .SourceType = "seed", .PeerID = a.DID};
  json unsigned_msg = json::parse(EncodeGossip(a, ga, ""));
  json own_key_naming_a = json::parse(EncodeGossip(a, named_a, SignGraphProof(m, named_a)));
  json mismatch = json::parse(EncodeGossip(m, own(m, "gx", "x"), ""));
  {
    // Signed by m, naming a in the payload.
    nlohmann::json payload{{"action", "dag"}, {"did", a.DID}, {"digest", "0"}};
    mismatch["proof"] = jws::SignCompact(m.PrivateKey, m.DID, jws::Canonicalize(payload));
  }
  struct Case {
    const char* name;
    std::string data, from, line;
  };
  const std::vector<Case> cases = {
      {"not json", "{", peer_a, "[knowledge] gossip decode:"},
      {"unsigned", unsigned_msg.dump(), peer_a, "[knowledge] dropping unsigned gossip message"},
      {"own key naming A", own_key_naming_a.dump(), peer_m,
       "[knowledge] dropping gossip with invalid JWS from"},
      {"payload names A", mismatch.dump(), peer_m,
       "[knowledge] dropping gossip: proof DID mismatch"},
      {"A's proof relayed by M", EncodeGossip(a, ga, proof_a), peer_m,
       "[knowledge] dropping gossip: sender"},
      {"A's proof on another graph", EncodeGossip(a, other, proof_a), peer_a,
       "[knowledge] dropping gossip: proof from"},
      {"graph naming A sent by M", EncodeGossip(m, named_a, SignGraphProof(m, named_a)), peer_m,
       "[knowledge] dropping gossip: graph gm names peer"},
      {"101 nodes", EncodeGossip(a, big, SignGraphProof(a, big)), peer_a,
       "[knowledge] gossip validate: dag: exceeds max node count 100 (V-3)"},
  };
  for (const auto& c : cases) {
    lines.clear();
    ReceiveGossip(gs, allowance, c.data, c.from);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
  }
  EXPECT_TRUE(gs.ListGraphIDs().empty());

  lines.clear();
  ReceiveGossip(gs, allowance, EncodeGossip(a, ga, proof_a), peer_a);
  ReceiveGossip(gs, allowance, EncodeGossip(a, ga, proof_a), peer_a);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[knowledge] gossip received dag graph_id=ga nodes=1");
  EXPECT_EQ(gs.ListGraphIDs(), std::vector<std::string>{"ga"});
  EXPECT_EQ(gs.GetProof("ga"), proof_a);
}

TEST(PeerAllowance, HourlyPerKey) {
  PeerAllowance pa(3, 2);
  const auto t = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pa.Take("p", t));
  EXPECT_FALSE(pa.Take("p", t));
  EXPECT_TRUE(pa.Take("q", t));
  EXPECT_FALSE(pa.Take("r", t));  // no room for a third key this hour
  EXPECT_TRUE(pa.Take("p", t + std::chrono::hours(1)));
}

TEST_F(GossipTest, SyncFramesMoveOldestFirstInBatches) {
  EXPECT_EQ(SyncIDsFrame({}), "{\"graph_ids\":null}");
  EXPECT_EQ(SyncIDsFrame({}).size(), 18u);
  size_t count = 0;
  std::vector<std::string> ids(5001, "x");
  EXPECT_FALSE(ParseSyncIDs(SyncIDsFrame(ids), count));
  EXPECT_EQ(count, 5001u);
  ids.resize(5000);
  EXPECT_TRUE(ParseSyncIDs(SyncIDsFrame(ids), count));
  EXPECT_FALSE(ParseSyncIDs("[1]", count));

  for (int i = 0; i < 25; ++i) {
    char id[8];
    snprintf(id, sizeof id, "s%02d", i);
    FullGraph g = own(a, id, std::string("step ") + id);
    ASSERT_TRUE(gs.InsertGraphFull(g, SignGraphProof(a, g)).Stored);
  }
  // A graph without a proof is never offered.
  ASSERT_TRUE(gs.InsertGraphFull(own(m, "unproven", "u")).Stored);
  store::testing::TempDB other_db;
  GraphStore other(*other_db.st);
  PeerAllowance pa;
  for (int want : {20, 5, 0}) {
    int sent = 0;
    std::set<std::string> theirs;
    for (const auto& id : other.ListGraphIDs()) theirs.insert(id);
    std::string frame = SyncGraphsFrame(gs, gs.ListGraphIDs(), theirs, sent);
    EXPECT_EQ(sent, want);
    EXPECT_EQ(ApplySyncGraphs(other, pa, frame, "peerA"), want);
  }
  EXPECT_EQ(other.ListGraphIDs().front(), "s00");
  EXPECT_EQ(other.ListGraphIDs().size(), 25u);

  // A cyclic or unproven graph in a batch is skipped; the rest is stored.
  FullGraph cyc = own(a, "cyc", "loop");
  cyc.Nodes.push_back(node("cyc-b", "b"));
  cyc.Edges = {edge("cyc-n0", "cyc-b"), edge("cyc-b", "cyc-n0")};
  FullGraph fine = own(a, "fine", "fine step");
  nlohmann::ordered_json batch{
      {"graphs", {ToJSON(cyc), ToJSON(own(a, "np", "no proof")), ToJSON(fine)}},
      {"proofs", {SignGraphProof(a, cyc), "", SignGraphProof(a, fine)}}};
  EXPECT_EQ(ApplySyncGraphs(other, pa, batch.dump(), "peerA"), 1);
  EXPECT_NO_THROW(other.GetFullGraph("fine"));
}

// Peer input of every shape reaches the decoders without crashing them or storing anything.
TEST_F(GossipTest, FuzzDecoders) {
  std::mt19937 rng(7);
  const std::string seeds[] = {
      EncodeGossip(a, own(a, "f", "x"), SignGraphProof(a, own(a, "f", "x"))),
      SyncIDsFrame({"a", "b"}),
      R"({"graphs":[{"graph":{"id":1},"nodes":{}}],"proofs":[3]})",
  };
  PeerAllowance pa;
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[i % 3];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      s[rng() % s.size()] = static_cast<char>(rng() % 256);
    }
    size_t n = 0;
    ReceiveGossip(gs, pa, s, "x");
    (void)ParseSyncIDs(s, n);
    (void)ApplySyncGraphs(gs, pa, s, "x");
    json j = json::parse(s, nullptr, false);
    if (!j.is_discarded()) {
      try {
        (void)FullGraphFromJSON(j);
      } catch (const Error&) {
      }
    }
  }
  EXPECT_TRUE(gs.ListGraphIDs().empty());
}

}  // namespace
}  // namespace velk::knowledge
