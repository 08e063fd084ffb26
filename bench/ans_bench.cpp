// Name service: resolves per second from the name store, the RPC server's answer for one name,
// validation of a received record, a text search over many names, and discovery by skill over
// 100,000 cached agent cards (match, merge, score and sort, as the discover route does) beside
// a bare scan of the same cards.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>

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

// What one peer query costs the serving side: decode, look up, encode.
void BM_ServeRPC(benchmark::State& st) {
  Store& s = filled(10000);
  for (auto _ : st) benchmark::DoNotOptimize(serveRPC(s, R"({"name":"agent://agent-42"})"));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ServeRPC);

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

void BM_SearchAll(benchmark::State& st) {
  Store& s = filled(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(s.Search({.Query = "nomatch", .Limit = 10}));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SearchAll)->Arg(100000);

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
