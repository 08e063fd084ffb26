// The receive side of the knowledge-conclusion topic against a real store: every check of a
// pushed conclusion, the citation filter, pull requests answered within the message limit and
// pull answers whose counters are never taken; and the conclusion bundle of a board.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "internal/base/log.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/bbbundle.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/plasmagossip.h"
#include "internal/bundle/pit.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace velk::brain {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::SetSink([this](std::string_view l, bool) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string take() {
    std::lock_guard g(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    lines.clear();
    return out;
  }
};

constexpr int64_t kT0 = 1'800'000'000'000;

struct Node {
  testsupport::TempDir dir{"plasma-gossip"};
  std::unique_ptr<store::Store> st = store::New(dir.Join("velk.db"));
  int64_t now = kT0;
  BrainStore bs{*st, [this] { return now; }};
  identity::Identity self = identity::Generate();
  std::vector<std::string> sent;
  std::map<std::string, std::string> claimants;
  std::vector<std::pair<std::string, std::string>> served;  // (task, author)
  PlasmaGossip g{
      &bs, self.DID,
      PlasmaHooks{.Publish =
                      [this](const std::string& d) {
                        sent.push_back(d);
                        return true;
                      },
                  .Claimant = [this](const std::string& t) -> std::optional<std::string> {
                    auto it = claimants.find(t);
                    if (it == claimants.end()) return std::nullopt;
                    return it->second;
                  },
                  .Served = [this](const std::string& t,
                                   const std::string& a) { served.emplace_back(t, a); }},
      [this] { return now; }};

  void from(const identity::Identity& who, const json& msg) {
    g.Handle(PeerMessage{
        .Data = msg.dump(), .SenderDID = who.DID, .ReceivedFrom = "12D3KooWPeerAAAAAAAAAA"});
  }
  std::optional<PlasmaConclusion> get(const std::string& cid) { return bs.PlasmaGetByCID(cid); }
  int64_t count() { return st->DB().QueryRow("SELECT COUNT(*) FROM plasma_conclusions")->Int(0); }
};

Unit conclusionUnit(const identity::Identity& author, const std::string& task, int64_t wall,
                    double conf = 0.8, const std::string& scope = "global") {
  Unit u;
  u.ID = "cog:conclusion:" + task;
  u.Type = static_cast<uint8_t>(UnitType::kConclusion);
  u.TaskID = task;
  u.Scope = scope;
  u.Prov.AgentID = author.DID;
  u.Prov.CreatedAt = wall;
  u.Content.Subject = "sky";
  u.Content.Predicate = "concluded";
  u.Content.Object = "blue";
  u.Content.Confidence = conf;
  u.CRDT.Stamp = HLC{wall, 0, "node"};
  u.Sign(author.PrivateKey);
  return u;
}

PlasmaConclusion recordOf(const Unit& u) {
  return PlasmaFromUnit(u, u.Prov.AgentID, u.Prov.CreatedAt);
}

json push(const Unit& u, const PlasmaConclusion* signed_rec = nullptr) {
  json m{{"type", "conclusion"}, {"task", u.TaskID}, {"conclusion", json::parse(ToJSON(u).dump())}};
  if (signed_rec) {
    m["plasma_sig"] = mf::Base64Encode(signed_rec->Sig);
    m["plasma_pubkey"] = mf::Base64Encode(signed_rec->PubKey);
  }
  return m;
}

TEST(PlasmaGossip, ConclusionChecks) {
  LogCapture logs;
  Node n;
  const auto a = identity::Generate(), m = identity::Generate();
  struct Case {
    std::string name;
    json msg;
    std::string line;  // expected in the log; empty: none of the rejection lines
    bool stored;
  };
  Unit unsigned_u = conclusionUnit(a, "t1", kT0);
  unsigned_u.Sig.clear();
  Unit bad_sig = conclusionUnit(a, "t2", kT0);
  bad_sig.Sig[0] ^= 1;
  Unit forged = conclusionUnit(a, "t3", kT0);
  PlasmaConclusion other = recordOf(forged);
  other.Object = "green";
  other.Sign(a.PrivateKey);
  Unit wrong_key = conclusionUnit(a, "t4", kT0);
  PlasmaConclusion by_m = recordOf(wrong_key);
  by_m.Sign(m.PrivateKey);
  std::vector<Case> cases = {
      {"no unit signature", push(unsigned_u), "[brain] rejected plasma conclusion: no signature",
       false},
      {"confidence 0.49", push(conclusionUnit(a, "t5", kT0, 0.49)), "", false},
      {"local scope", push(conclusionUnit(a, "t6", kT0, 0.9, "local")), "", false},
      {"301 s old", push(conclusionUnit(a, "t7", kT0 - 301000)),
       "[brain] rejected plasma conclusion: HLC too old (5m1s ago)", false},
      {"301 s ahead", push(conclusionUnit(a, "t8", kT0 + 301000)),
       "[brain] rejected plasma conclusion: HLC too far ahead (5m1s ahead)", false},
      {"unit signature broken", push(bad_sig), "", false},
      {"plasma_sig over other bytes", push(forged, &other),
       "[brain] plasma sig: verify failed for cog:conclusion:t3", false},
      {"plasma_sig by another key", push(wrong_key, &by_m),
       "[brain] plasma sig: verify failed for cog:conclusion:t4", false},
      {"confidence 0.5 unsigned record", push(conclusionUnit(a, "t9", kT0, 0.5)),
       "[brain] indexed plasma conclusion from 12D3KooWPeerAAAA for task t9", true},
  };
  for (const auto& c : cases) {
    n.from(a, c.msg);
    const std::string got = logs.take();
    if (!c.line.empty()) EXPECT_NE(got.find(c.line), std::string::npos) << c.name << "\n" << got;
    if (c.line.empty()) EXPECT_EQ(got, "") << c.name;
    const std::string task = c.msg["task"];
    EXPECT_EQ(n.get("cog:conclusion:" + task).has_value(), c.stored) << c.name;
  }
  // Stored unsigned: no key or signature bytes, counters of a new row.
  auto t9 = n.get("cog:conclusion:t9");
  ASSERT_TRUE(t9);
  EXPECT_TRUE(t9->PubKey.empty() && t9->Sig.empty());
  EXPECT_EQ(t9->Importance, 0.5);
  EXPECT_EQ(n.count(), 1);
  // Only the taken conclusion counts as served, by its author; this node's own never does.
  EXPECT_EQ(n.served, (std::vector<std::pair<std::string, std::string>>{{"t9", a.DID}}));
  n.from(a, push(conclusionUnit(n.self, "t10", kT0)));
  EXPECT_TRUE(n.get("cog:conclusion:t10").has_value());
  EXPECT_EQ(n.served.size(), 1u);
}

TEST(PlasmaGossip, ReplacementAndClaimant) {
  LogCapture logs;
  Node n;
  const auto a = identity::Generate(), m = identity::Generate();
  Unit u = conclusionUnit(a, "t", kT0);
  PlasmaConclusion rec = recordOf(u);
  rec.Sign(a.PrivateKey);
  n.from(a, push(u, &rec));
  ASSERT_TRUE(n.get("cog:conclusion:t"));
  EXPECT_EQ(n.get("cog:conclusion:t")->Sig, rec.Sig);
  n.bs.PlasmaCite("cog:conclusion:t");  // this node's own counting
  const auto before = *n.get("cog:conclusion:t");

  // The same id under another author's key, signed or not, changes nothing.
  Unit hijack = conclusionUnit(m, "t", kT0);
  hijack.Content.Object = "red";
  hijack.Sign(m.PrivateKey);
  PlasmaConclusion hrec = recordOf(hijack);
  hrec.Sign(m.PrivateKey);
  n.from(m, push(hijack, &hrec));
  n.from(m, push(hijack));
  // The author's own record without a signature does not replace either.
  Unit again = conclusionUnit(a, "t", kT0 + 1);
  again.Content.Object = "teal";
  again.Sign(a.PrivateKey);
  n.from(a, push(again));
  auto now = n.get("cog:conclusion:t");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Object, "blue");
  EXPECT_EQ(now->Author, a.DID);
  EXPECT_EQ(now->CiteCount, before.CiteCount);

  // A signed replacement by the author keeps this node's counters.
  PlasmaConclusion arec = recordOf(again);
  arec.Sign(a.PrivateKey);
  n.from(a, push(again, &arec));
  now = n.get("cog:conclusion:t");
  EXPECT_EQ(now->Object, "teal");
  EXPECT_EQ(now->CiteCount, 1);
  EXPECT_EQ(now->ExpiresAt, before.ExpiresAt);

  // A task stored here with a claimant: only the claimant's conclusion of it is taken.
  n.claimants["c"] = a.DID;
  Unit not_claimant = conclusionUnit(m, "c", kT0);
  n.from(m, push(not_claimant));
  EXPECT_FALSE(n.get("cog:conclusion:c"));
  n.from(a, push(conclusionUnit(a, "c", kT0)));
  EXPECT_TRUE(n.get("cog:conclusion:c"));
  (void)logs.take();
}

TEST(PlasmaGossip, CitationFilter) {
  Node n;
  const auto a = identity::Generate(), m = identity::Generate();
  n.bs.IndexPlasmaConclusion(recordOf(conclusionUnit(a, "t", kT0)), false);
  const int64_t hour = kT0 / 3600000 * 3600000;
  n.now = hour + 1800000;
  auto cite = [&](const identity::Identity& sender, const std::string& by, int64_t ts) {
    json j{{"type", "cite_inc"}, {"cid", "cog:conclusion:t"}, {"by", by}, {"task", "x"}};
    if (ts) j["ts"] = ts;
    n.from(sender, j);
    return n.get("cog:conclusion:t")->CiteCount;
  };
  EXPECT_EQ(cite(m, m.DID, hour + 1), 1);
  EXPECT_EQ(cite(m, m.DID, hour + 2), 1);  // same citer, same hour
  EXPECT_EQ(cite(m, m.DID, 0), 1);         // no stamp: the hour of arrival
  for (int i = 0; i < 10; ++i) cite(m, m.DID, hour + 100 + i);
  EXPECT_EQ(cite(m, m.DID, 0), 1);                   // ten more in the hour
  EXPECT_EQ(cite(m, a.DID, hour + 1), 1);            // naming another citer
  EXPECT_EQ(cite(m, n.self.DID, hour + 1), 1);       // naming this node
  EXPECT_EQ(cite(m, m.DID, hour - 3 * 3600000), 1);  // older than the filter remembers
  EXPECT_EQ(cite(m, m.DID, n.now + 3600000), 1);     // from the future
  EXPECT_EQ(cite(a, a.DID, hour - 3600000), 2);      // another citer, the hour before
  // Keys older than two hours go, whatever the filter's size.
  n.now += 3 * 3600000;
  EXPECT_EQ(cite(a, a.DID, 0), 3);
  EXPECT_EQ(n.g.CiteFilterSize(), 1u);
}

TEST(PlasmaGossip, PullAnswersAndResponses) {
  LogCapture logs;
  Node n, peer;
  const auto a = identity::Generate();
  // 100 conclusions of 20 KB each: over the message limit as one answer.
  for (int i = 0; i < 120; ++i) {
    Unit u = conclusionUnit(a, "p" + std::to_string(i), kT0 - 1000 * (120 - i));
    u.Content.Object = std::string(20000, 'x');
    u.Sign(a.PrivateKey);
    PlasmaConclusion c = recordOf(u);
    c.Sign(a.PrivateKey);
    n.bs.IndexPlasmaConclusion(c, true);
  }
  n.g.Pull();
  ASSERT_EQ(n.sent.size(), 1u);
  EXPECT_EQ(json::parse(n.sent[0])["since"], kT0 - 1000);
  n.sent.clear();
  // A request naming a DID other than its sender's goes unanswered.
  n.from(peer.self, {{"type", "pull_request"}, {"since", 0}, {"peer", a.DID}});
  EXPECT_TRUE(n.sent.empty());
  n.from(peer.self, {{"type", "pull_request"}, {"since", 0}, {"peer", peer.self.DID}});
  ASSERT_GT(n.sent.size(), 1u);
  size_t total = 0;
  int64_t last = INT64_MAX;
  for (const auto& s : n.sent) {
    EXPECT_LE(s.size(), kPullAnswerBudget);
    json j = json::parse(s);
    EXPECT_EQ(j["to"], peer.self.DID);
    for (const auto& c : j["conclusions"]) {
      EXPECT_LT(c["created_at"].get<int64_t>(), last);  // newest first
      last = c["created_at"];
      ++total;
    }
  }
  EXPECT_EQ(total, 100u);
  // Nothing newer than since: no answer.
  n.sent.clear();
  n.from(peer.self, {{"type", "pull_request"}, {"since", kT0}, {"peer", peer.self.DID}});
  EXPECT_TRUE(n.sent.empty());

  // Forged counters in an answer are not taken; an unsigned entry counts as dropped; an
  // answer to another DID is ignored.
  json answer = json::parse(n.sent.empty() ? "{}" : n.sent[0]);
  answer = {{"type", "pull_response"}, {"peer", n.self.DID}, {"to", peer.self.DID}};
  PlasmaConclusion signed_rec = *n.get("cog:conclusion:p119");
  json forged = json::parse(ToJSON(signed_rec).dump());
  forged["importance"] = 99;
  forged["cite_count"] = 1000;
  forged["expires_at"] = kT0 + 1;
  forged["superseded_by"] = "cog:umbrella:x";
  PlasmaConclusion bare = recordOf(conclusionUnit(a, "bare", kT0));
  answer["conclusions"] = {forged, json::parse(ToJSON(bare).dump())};
  (void)logs.take();
  peer.from(n.self, answer);
  EXPECT_NE(logs.take().find("[brain] plasma pull: indexed 1 dropped 1 (bad_sig) from " +
                             n.self.DID.substr(0, 16)),
            std::string::npos);
  auto got = peer.get("cog:conclusion:p119");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Importance, 0.8);
  EXPECT_EQ(got->CiteCount, 0);
  EXPECT_EQ(got->ExpiresAt, 0);
  EXPECT_EQ(got->SupersededBy, "");
  EXPECT_FALSE(peer.get("cog:conclusion:bare"));
  peer.from(n.self, answer);  // again: the same row, no duplicate
  EXPECT_EQ(peer.count(), 1);
  answer["to"] = a.DID;
  answer["conclusions"] = {json::parse(ToJSON(*n.get("cog:conclusion:p118")).dump())};
  peer.from(n.self, answer);
  EXPECT_EQ(peer.count(), 1);
}

TEST(PlasmaGossip, FuzzMessages) {
  Node n;
  const auto a = identity::Generate();
  const std::vector<std::string> seeds = {
      push(conclusionUnit(a, "t", kT0)).dump(),
      json{{"type", "cite_inc"}, {"cid", "x"}, {"by", a.DID}, {"ts", 5}}.dump(),
      json{{"type", "pull_request"}, {"since", 0}, {"peer", a.DID}}.dump(),
      json{{"type", "pull_request"}, {"since", 1e300}, {"peer", a.DID}}.dump(),
      json{{"type", "cite_inc"}, {"cid", "x"}, {"by", a.DID}, {"ts", -1e300}}.dump(),
      json{{"type", "pull_response"}, {"conclusions", {{{"cid", "c"}, {"sig", "AA=="}}}}}.dump(),
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[i % seeds.size()];
    for (int k = rng() % 6; k >= 0; --k) {
      if (s.empty()) break;
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, "{}[]\",:0"[rng() % 8]);
      }
    }
    n.g.Handle(PeerMessage{.Data = s, .SenderDID = a.DID, .ReceivedFrom = "p"});
  }
  SUCCEED();
}

// ---- the bundle

std::shared_ptr<const Unit> unitAt(const std::string& id, uint8_t type, double conf,
                                   const std::string& object = "o") {
  auto u = std::make_shared<Unit>();
  u->ID = id;
  u->Type = type;
  u->TaskID = "t";
  u->Scope = "local";
  u->Prov.AgentID = "did:key:z6MkAuthorAuthorAuthor";
  u->Prov.CreatedAt = 5;
  u->Content.Subject = "s-" + id;
  u->Content.Object = object;
  u->Content.Confidence = conf;
  return u;
}

TEST(BBBundle, LayoutAndCuts) {
  Unit c = *unitAt("cog:conclusion:t", 2, 0.8, std::string(501, 'y'));
  c.Content.Subject = std::string(300, 's');
  std::vector<std::shared_ptr<const Unit>> units = {unitAt("cog:a:1", 0, 0.5),
                                                    unitAt("cog:b:2", 1, 0.9, "")};
  BBBundle b = BuildBBBundleFrom("t", {"did:key:one", "did:key:two"}, units, c);
  EXPECT_EQ(b.Hash, bundle::HexSHA256(b.Bytes));
  auto names = bundle::InspectReader(bundle::BytesSource(b.Bytes)).Names;
  EXPECT_EQ(names,
            (std::vector<std::string>{"pithcase.json", "conclusion.md", "units/000-cog_a_1.cbor",
                                      "units/001-cog_b_2.cbor", "conclusion.cbor", "brain.json"}));
  bundle::Bundle opened = bundle::OpenBytes(b.Bytes);
  ASSERT_TRUE(opened.Manifest);
  EXPECT_EQ(opened.Manifest->BundleType, "delivery");
  EXPECT_EQ(opened.Manifest->Task.Title.size(), 200u);
  EXPECT_EQ(opened.Manifest->Task.Summary.size(), 503u);
  EXPECT_EQ(opened.Manifest->Task.Summary.substr(500), "...");
  EXPECT_EQ(opened.Entries["units/000-cog_a_1.cbor"], units[0]->CanonicalBytes());
  EXPECT_EQ(opened.Entries["conclusion.cbor"], c.CanonicalBytes());
  const std::string& md = opened.Entries["conclusion.md"];
  EXPECT_NE(md.find("## Participants (2)\n\n- did:key:one\n- did:key:two\n\n"), std::string::npos);
  const std::string last = "### Unit 2 \u2014 s-cog:b:2 \u2014 by did:key:z6MkAuth\n\n";
  EXPECT_EQ(md.substr(md.size() - last.size()), last) << md;
  EXPECT_NE(md.find("Confidence: 0.80\n\n"), std::string::npos);
  ojson idx = ojson::parse(opened.Entries["brain.json"]);
  EXPECT_EQ(idx.begin().key(), "members");
  EXPECT_EQ(idx["units"][1]["type"], "evidence");
  EXPECT_EQ(idx["conclusion"]["file"], "conclusion.cbor");
  // Two builds differ: a fresh bundle id each time.
  EXPECT_NE(BuildBBBundleFrom("t", {}, units, c).Hash, b.Hash);
  // An object of exactly 500 bytes stays whole; a cut never splits a character.
  c.Content.Object = std::string(500, 'z');
  c.Content.Subject = std::string(176, 'a') + "机器学习";
  opened = bundle::OpenBytes(BuildBBBundleFrom("t", {}, units, c).Bytes);
  EXPECT_EQ(opened.Manifest->Task.Summary.size(), 500u);
  EXPECT_EQ(opened.Manifest->Task.Title.size(), 199u);  // 机 would end past byte 200
  EXPECT_THROW(BuildBBBundle("t", nullptr, c), std::exception);
}

TEST(BBBundle, FileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"cog:abcdef:1234567890-12345", "_abcdef_1234567890_12345"},
      {"abcdefghijklmnopqrstuvwxyz0123", "ghijklmnopqrstuvwxyz0123"},
      {"a:b-c", "a_b_c"},
      {"é", "_"},
      {"\xff\xfe", "__"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFile(in), want) << in;
  EXPECT_EQ(sanitizeFile("cog:conclusion:xyz-123456").size(), 24u);
  std::vector<std::shared_ptr<const Unit>> many;
  for (int i = 0; i < 1001; ++i) many.push_back(unitAt("u" + std::to_string(i), 0, 0.1));
  auto names =
      bundle::InspectReader(bundle::BytesSource(BuildBBBundleFrom("t", {}, many, *many[0]).Bytes))
          .Names;
  EXPECT_EQ(names[1001], "units/999-u999.cbor");
  EXPECT_EQ(names[1002], "units/1000-u1000.cbor");
}

TEST(BBBundle, RetryWhileBusy) {
  std::vector<int64_t> waits;
  int calls = 0;
  RetryWhileBusy(
      [&] {
        if (++calls <= 3) throw std::runtime_error("submit task: database is locked");
      },
      [&](int64_t ms) { waits.push_back(ms); });
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 150}));
  waits.clear();
  EXPECT_THROW(RetryWhileBusy([] { throw std::runtime_error("SQLITE_BUSY"); },
                              [&](int64_t ms) { waits.push_back(ms); }),
               std::runtime_error);
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 150, 200, 250}));
  waits.clear();
  EXPECT_THROW(RetryWhileBusy([] { throw std::runtime_error("invalid state transition"); },
                              [&](int64_t ms) { waits.push_back(ms); }),
               std::runtime_error);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace velk::brain
