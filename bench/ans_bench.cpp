// Name service: resolves per second from the name store, the RPC server's answer for one name,
// validation of a received record, a text search over many names, and discovery by skill over
// 100,000 cached agent cards (match, merge, score and sort, as the discover route does) beside
// a bare scan of the same cards. Every case has its reference in the same run: a hash-map
// lookup of the same names; a plain JSON parse, lookup and dump of the same record; a bare
// Ed25519 verify of the same signing input; a bare substring scan of the same names.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <unordered_map>

#include "internal/ans/discover.h"
#include "internal/ans/net.h"
#include "internal/ans/store.h"
#include "internal/ans/testutil.h"

namespace velk::ans {
namespace {

Store& filled(int n) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[n];
  if (!s) {
    s = std::make_unique<Store>();
    auto id = identity::Generate();
    for (int i = 0; i < n; i++) {
      s->Put(testing::Signed(id, fmt::format("agent://agent-{}", i), 1, {"writing", "review"}));
    }
  }
  return *s;
}

void BM_ResolveLocal(benchmark::State& st) {
  Store& s = filled(static_cast<int>(st.range(0)));
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(s.Resolve(fmt::format("agent://agent-{}/x/y", i++ % st.range(0))));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ResolveLocal)->Arg(1000)->Arg(10000);

// The same records in a plain hash map under their names, as the references read them.
const std::unordered_map<std::string, NameRecord>& filledMap(int n) {
  static std::map<int, std::unordered_map<std::string, NameRecord>> maps;
  auto& m = maps[n];
  if (m.empty()) {
    auto id = identity::Generate();
    for (int i = 0; i < n; i++) {
      NameRecord r =
          testing::Signed(id, fmt::format("agent://agent-{}", i), 1, {"writing", "review"});
      m.emplace(r.Name, std::move(r));
    }
  }
  return m;
}

// The reference of a resolve: cut the path off the name, look the rest up.
void BM_RefResolveHashMap(benchmark::State& st) {
  const auto& m = filledMap(static_cast<int>(st.range(0)));
  int i = 0;
  for (auto _ : st) {
    const std::string name = fmt::format("agent://agent-{}/x/y", i++ % st.range(0));
    const size_t path = name.find('/', 8);
    auto it = m.find(name.substr(0, path));
    benchmark::DoNotOptimize(it);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RefResolveHashMap)->Arg(1000)->Arg(10000);

// What one peer query costs the serving side: decode, look up, encode.
void BM_ServeRPC(benchmark::State& st) {
  Store& s = filled(10000);
  for (auto _ : st) benchmark::DoNotOptimize(serveRPC(s, R"({"name":"agent://agent-42"})"));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ServeRPC);

// The reference: parse the same request, look the name up, write the record's JSON.
void BM_RefServeJSON(benchmark::State& st) {
  const auto& m = filledMap(10000);
  std::unordered_map<std::string, json> answers;
  for (const auto& [name, r] : m) answers.emplace(name, ToJSON(r));
  for (auto _ : st) {
    const json q = json::parse(R"({"name":"agent://agent-42"})");
    auto it = answers.find(q["name"].get<std::string>());
    benchmark::DoNotOptimize(json{{"found", true}, {"record", it->second}}.dump());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RefServeJSON);

// What a received record costs the asking side before it is kept.
void BM_ValidateReceived(benchmark::State& st) {
  auto id = identity::Generate();
  NameRecord r = testing::Signed(id, "agent://agent-1", 1, {"writing"});
  auto keys = DIDKeyLookup();
  for (auto _ : st) {
    NameRecord c = r;
    benchmark::DoNotOptimize(Validate(c, nullptr, keys));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ValidateReceived);

// The reference: the Ed25519 verify of the same signing input with the key at hand.
void BM_RefEd25519Verify(benchmark::State& st) {
  auto id = identity::Generate();
  NameRecord r = testing::Signed(id, "agent://agent-1", 1, {"writing"});
  const std::string input = SigningInput(r);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), reinterpret_cast<const unsigned char*>(id.PrivateKey.data()));
  for (auto _ : st) {
    if (crypto_sign_verify_detached(
            sig, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
            reinterpret_cast<const unsigned char*>(id.PublicKey.data())) != 0) {
      st.SkipWithError("verify");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RefEd25519Verify);

void BM_SearchAll(benchmark::State& st) {
  Store& s = filled(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(s.Search({.Query = "nomatch", .Limit = 10}));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SearchAll)->Arg(100000);

// The reference: a bare substring scan of the same names and descriptions, the first 10 kept.
void BM_RefScanNames(benchmark::State& st) {
  const auto& m = filledMap(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::vector<const NameRecord*> found;
    for (const auto& [name, r] : m) {
      if (found.size() < 10 && (name.find("nomatch") != std::string::npos ||
                                r.Description.find("nomatch") != std::string::npos)) {
        found.push_back(&r);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RefScanNames)->Arg(100000);

std::vector<AgentCard> benchCards(size_t n) {
  std::vector<AgentCard> cards(n);
  for (size_t i = 0; i < cards.size(); i++) {
    cards[i].ID = fmt::format("agent://card-{}", i);
    cards[i].Name = fmt::format("card {}", i);
    cards[i].Description = "an agent that writes and reviews";
    // One card in a hundred offers the skill asked for.
    cards[i].Skills = {i % 100 == 0 ? "translate" : "writing", "review"};
    cards[i].DID = fmt::format("did:key:zCard{}", i);
  }
  return cards;
}

void BM_DiscoverCards(benchmark::State& st) {
  const auto cards = benchCards(static_cast<size_t>(st.range(0)));
  DiscoverRequest req;
  req.Skills = {"translate"};
  auto peer_of = [](const std::string& did) { return did; };
  const auto now = std::chrono::system_clock::now();
  for (auto _ : st) {
    auto found = MergeDiscoverResults(DiscoverByCards(cards, req, peer_of, now), req, nullptr);
    benchmark::DoNotOptimize(found);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DiscoverCards)->Arg(100000)->Unit(benchmark::kMillisecond);

// The reference: the bare scan of the same cards for the skill, copying out the matches.
void BM_ScanCardsReference(benchmark::State& st) {
  const auto cards = benchCards(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    std::vector<AgentCard> found;
    for (const auto& c : cards) {
      if (std::find(c.Skills.begin(), c.Skills.end(), "translate") != c.Skills.end()) {
        found.push_back(c);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ScanCardsReference)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::ans

BENCHMARK_MAIN();
