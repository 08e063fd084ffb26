#include "internal/ans/discover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/ans/testutil.h"

namespace velk::ans {
namespace {

using std::chrono::system_clock;

std::optional<std::string> none(std::string_view) { return std::nullopt; }

TEST(Discover, RequestFromQuery) {
  struct Case {
    std::map<std::string, std::string> q;
    int limit;
    double min_rep;
    std::vector<std::string> skills, stacks;
    bool mesh;
  };
  const std::vector<Case> cases = {
      {{}, 10, 0, {}, {"mesh"}, true},
      {{{"limit", "0"}, {"min_rep", "x"}}, 10, 0, {}, {"mesh"}, true},
      {{{"limit", "abc"}, {"min_rep", "0.5"}}, 10, 0.5, {}, {"mesh"}, true},
      {{{"limit", "25"}, {"skills", " a, ,b ,"}}, 25, 0, {"a", "b"}, {"mesh"}, true},
      {{{"stacks", "local"}}, 10, 0, {}, {"local"}, false},
      {{{"stacks", "local, mesh "}}, 10, 0, {}, {"local", " mesh "}, true},
  };
  for (const auto& c : cases) {
    auto r = ParseDiscoverRequest([&](std::string_view k) -> std::optional<std::string> {
      auto it = c.q.find(std::string(k));
      return it == c.q.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(r.Limit, c.limit);
    EXPECT_EQ(r.MinRep, c.min_rep);
    EXPECT_EQ(r.Skills, c.skills);
    EXPECT_EQ(r.Stacks, c.stacks);
    EXPECT_EQ(WantsMesh(r), c.mesh);
  }
  EXPECT_EQ(ToJSON(ParseDiscoverRequest(none)).dump(), R"({"limit":10,"stacks":["mesh"]})");
}

AgentCard card(std::string id, std::string name, std::vector<std::string> skills,
               std::string did = "", json meta = nullptr) {
  AgentCard c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Skills = std::move(skills);
  c.DID = std::move(did);
  c.Metadata = std::move(meta);
  return c;
}

TEST(Discover, CardsMatchEveryGivenCriterion) {
  const auto now = system_clock::now();
  auto peer = [](const std::string& did) { return did.empty() ? "" : "peer-of-" + did; };
  std::vector<AgentCard> cards = {
      card("agent://bob", "", {"Translate "}, "did:bob", json{{"created_at", "2026-01-01"}}),
      card("agent://x", "alice", {"code"}, "",
           json{{"created_at", "2026-01-01"}, {"updated_at", "2026-02-01"}}),
      card("agent://y", "carol", {"cook"}),
  };
  DiscoverRequest by_name;
  by_name.Name = "bob";  // no agent:// prefix: still matches the card's id
  auto r = DiscoverByCards(cards, by_name, peer, now);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Name, "bob");  // the id without agent:// stands in for an empty name
  EXPECT_EQ(r[0].PeerID, "peer-of-did:bob");
  EXPECT_EQ(r[0].Freshness, "2026-01-01");
  EXPECT_EQ(r[0].Source, "mesh:adp");

  DiscoverRequest by_skill;
  by_skill.Skills = {"translate", "CODE"};
  r = DiscoverByCards(cards, by_skill, peer, now);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Name, "alice");
  EXPECT_EQ(r[1].Freshness, "2026-02-01");  // updated_at before created_at

  DiscoverRequest both = by_skill;
  both.Text = "ALI";  // every given criterion must hold
  r = DiscoverByCards(cards, both, peer, now);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Name, "alice");

  DiscoverRequest nothing;
  EXPECT_TRUE(DiscoverByCards(cards, nothing, peer, now).empty());
  nothing.Text = "cook";
  r = DiscoverByCards(cards, nothing, peer, now);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Freshness, FormatRFC3339(now));  // no metadata: the current time
}

TEST(Discover, MergeJoinsSourcesFiltersAndOrders) {
  DiscoverRequest req;
  req.Skills = {"a"};
  auto result = [](std::string name, std::string peer, std::vector<std::string> skills,
                   std::string source, std::string fresh) {
    DiscoverResult r;
    r.Name = std::move(name);
    r.PeerID = std::move(peer);
    r.Skills = std::move(skills);
    r.Source = std::move(source);
    r.Freshness = std::move(fresh);
    return r;
  };
  DiscoverResult ans = result("agent://one", "P1", {"a"}, "mesh:ans", "2026-01-01");
  DiscoverResult adp = result("agent://one", "P1", {"a"}, "mesh:adp", "2026-03-01");
  DiscoverResult again = ans;  // a source already named is not repeated
  DiscoverResult other = result("agent://two", "P2", {"a"}, "mesh:ans", "2026-02-01");
  DiscoverResult weak = result("agent://three", "", {}, "mesh:ans", "2027-01-01");
  auto m = MergeDiscoverResults({ans, other, adp, again, weak}, req, nullptr);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].PeerID, "P1");  // equal scores: the later freshness first
  EXPECT_EQ(m[0].Source, "mesh:ans+mesh:adp");
  EXPECT_EQ(m[0].Freshness, "2026-03-01");
  EXPECT_EQ(m[1].PeerID, "P2");
  EXPECT_EQ(m[2].Name, "agent://three");  // keyed by name without a peer ID; lower score
  EXPECT_LT(m[2].Score, m[1].Score);

  // min_rep keeps a score equal to it and drops a lower one.
  req.MinRep = m[1].Score;
  auto kept = MergeDiscoverResults({ans, other, weak}, req, nullptr);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(MergeDiscoverResults({}, req, nullptr).empty());
}

TEST(Discover, ScoreUsesOwnerStanding) {
  struct Rep : ReputationSource {
    std::optional<PeerStanding> Standing(const std::string& did) const override {
      if (did != "did:good") return std::nullopt;
      return PeerStanding{.ReputationGlobal = 100, .Liveness = 1};
    }
  } rep;
  // Unknown owner: 0.2 × 0.5 + 0.15 × 0.8 + 0.05; known: 0.2 × 1 + 0.15 × 1 + 0.05.
  EXPECT_NEAR(CompositeScore("n", "", {}, "did:other", {}, "", &rep), 0.27, 1e-9);
  EXPECT_NEAR(CompositeScore("n", "", {}, "did:good", {}, "", &rep), 0.40, 1e-9);
  // Half the skills and a name match add 0.15 and 0.125.
  EXPECT_NEAR(CompositeScore("Bot", "", {"A"}, "", {"a", "b"}, "bot", nullptr), 0.545, 1e-9);
}

TEST(Discover, LocalCardTakesSkillsFromOwnRecord) {
  identity::Identity id = identity::Generate();
  NameRecord mine = testing::Signed(id, "agent://me", 1, {"summarise"});
  mine.PeerID = "12D3Self";
  mine.Description = "my node";
  NameRecord theirs = testing::Signed(id, "agent://them", 1, {"other"});
  LocalCardInputs in{.DID = id.DID,
                     .PeerID = "12D3Self",
                     .APIPort = 4000,
                     .Records = {theirs, mine},
                     .Now = system_clock::now()};
  json c = BuildLocalAgentCard(in);
  EXPECT_EQ(c["id"], "agent://12D3Self");
  EXPECT_EQ(c["name"], "velk");
  EXPECT_EQ(c["version"], "1.1.15");
  EXPECT_EQ(c["did"], id.DID);
  EXPECT_EQ(c["skills"], json({"summarise"}));
  EXPECT_EQ(c["description"], "my node");
  ASSERT_EQ(c["endpoints"].size(), 2u);
  EXPECT_EQ(c["endpoints"][1]["uri"], "http://127.0.0.1:4000/api/");
  EXPECT_TRUE(c["metadata"].contains("updated_at"));

  in.PeerID.clear();  // without a node: no id, no endpoints, no record's skills
  c = BuildLocalAgentCard(in);
  EXPECT_EQ(c["id"], "");
  EXPECT_FALSE(c.contains("endpoints"));
  EXPECT_FALSE(c.contains("skills"));
}

TEST(Discover, TXTStrings) {
  auto m = ParseDNSTXT({"peer=12D3x", "=skip", "noequals", "did=a=b", "peer=later"});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["peer"], "later");
  EXPECT_EQ(m["did"], "a=b");
  EXPECT_EQ(ParseDNSTXT({"peer=12D3x", "=skip", "noequals"}),
            (std::map<std::string, std::string>{{"peer", "12D3x"}}));
}

// A UDP name server on loopback that knows one service: two SRV records and one TXT record;
// any other name is NXDOMAIN.
class FakeDNS {
 public:
  FakeDNS() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  static void put16(std::string& b, uint16_t v) {
    b += char(v >> 8);
    b += char(v & 0xff);
  }
  static std::string labels(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += char(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    return out + '\0';
  }
  static void answer(std::string& b, uint16_t type, const std::string& rdata) {
    put16(b, 0xC00C);  // the question's name
    put16(b, type);
    put16(b, 1);
    b += std::string("\0\0\0\x3c", 4);
    put16(b, uint16_t(rdata.size()));
    b += rdata;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      std::string q(buf, size_t(n));
      size_t end = 12;
      while (end < q.size() && q[end] != 0) end += size_t(uint8_t(q[end])) + 1;
      const std::string question = q.substr(12, end + 5 - 12);
      const uint16_t type = uint16_t(uint8_t(q[end + 1]) << 8 | uint8_t(q[end + 2]));
      const bool known = question.starts_with(labels("_velk._tcp.example.test"));
      std::string r = q.substr(0, 2);
      put16(r, known ? 0x8180 : 0x8183);
      std::vector<std::string> srv, txt;
      if (known && type == 33) {
        for (auto [prio, port, host] :
             {std::tuple{20, 4002, "b.example.test."}, std::tuple{10, 4001, "a.example.test."}}) {
          std::string d;
          put16(d, uint16_t(prio));
          put16(d, 5);
          put16(d, uint16_t(port));
          srv.push_back(d + labels(std::string(host).substr(0, std::strlen(host) - 1)));
        }
      }
      if (known && type == 16) {
        std::string d;
        for (std::string s : {"peer=12D3x", "=skip", "noequals", "skills=a,b"}) {
          d += char(s.size());
          d += s;
        }
        txt.push_back(d);
      }
      put16(r, 1);
      put16(r, uint16_t(srv.size() + txt.size()));
      put16(r, 0);
      put16(r, 0);
      r += question;
      for (const auto& d : srv) answer(r, 33, d);
      for (const auto& d : txt) answer(r, 16, d);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(Discover, DNSSDLookupReadsSRVAndTXT) {
  FakeDNS dns;
  DNSServer server{"127.0.0.1", dns.Port()};
  auto r = DNSSDLookup("_velk._tcp.example.test", server);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Host, "a.example.test");  // lower priority first, trailing dot gone
  EXPECT_EQ(r[0].Port, 4001);
  EXPECT_EQ(r[1].Port, 4002);
  for (const auto& x : r) {
    EXPECT_EQ(x.Domain, "_velk._tcp.example.test");
    EXPECT_EQ(x.PeerID, "12D3x");
    EXPECT_EQ(x.Skills, "a,b");
    EXPECT_EQ(x.DID, "");
  }
  EXPECT_EQ(ToJSON(r[0]).dump(),
            R"({"domain":"_velk._tcp.example.test","host":"a.example.test","peer_id":"12D3x",)"
            R"("port":4001,"skills":"a,b"})");
  try {
    DNSSDLookup("_velk._tcp.nowhere.test", server);
    ADD_FAILURE() << "an unknown name must fail";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("SRV lookup: lookup _velk._tcp.nowhere.test"))
        << e.what();
  }
}

}  // namespace
}  // namespace velk::ans
