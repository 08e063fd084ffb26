// What a board member pays to take 64 stored conclusions from another member: one exchange on
// the fetch stream between two libp2p hosts on loopback (the request, the server's read of the
// rows and its answer, then the client's decoding and signature check of every record), beside
// reading the same 64 rows from the local store, measured in the same run.
#include <benchmark/benchmark.h>

#include <future>

#include "bench/temp_dir.h"
#include "internal/base/log.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/fetchnet.h"
#include "internal/brain/syncservice.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/testing/testing.h"

namespace velk {
namespace {

using json = nlohmann::json;

struct fixture {
  bench::TempDir dir{"velk-fetch-bench"};
  std::unique_ptr<store::Store> st = store::New(dir.path + "/velk.db");
  brain::BrainStore bs{*st};
  identity::Identity author = identity::Generate();
  std::vector<std::string> ids;
  libp2p::testing::Loop loop{3};
  std::shared_ptr<libp2p::Host> server =
      libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
  std::shared_ptr<libp2p::Host> client =
      libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
  std::shared_ptr<brain::SyncService> svc;
  std::string lastErr;

  fixture() {
    log::SetSink([](std::string_view, bool) {});
    for (int i = 0; i < 64; ++i) {
      brain::PlasmaConclusion c;
      c.CID = "cog:claim:bench" + std::to_string(i);
      c.TaskID = "earlier";
      c.Subject = "gradient descent on convex losses, case " + std::to_string(i);
      c.Predicate = "converges";
      c.Object = "to the global minimum with a suitable step size";
      c.Confidence = 0.9;
      c.Domain = "AI";
      c.Tags = {"ml", "optimisation"};
      c.Author = author.DID;
      c.CreatedAt = 1800000000000 + i;
      c.Sign(author.PrivateKey);
      bs.IndexPlasmaConclusion(c, true);
      ids.push_back(c.CID);
    }
    brain::SyncHooks h{.Mgr = std::make_shared<brain::Manager>("bench"), .Store = &bs};
    svc = std::make_shared<brain::SyncService>(std::move(h));
    std::weak_ptr<brain::SyncService> weak = svc;
    brain::ServePlasmaFetch(*server, [weak](std::string_view req, const std::string& peer) {
      auto s = weak.lock();
      return s ? s->ServeFetch(req, peer) : std::nullopt;
    });
    client->PeerStore().AddAddrs(server->ID(), server->ListenAddrs(), std::chrono::hours(1));
  }
  ~fixture() {
    client->Close();
    server->Close();
  }

  // One fetch; the number of records that decoded and verified.
  size_t fetch() {
    std::promise<std::optional<std::string>> p;
    brain::ExchangePlasmaFetchOn(client, loop.ioc(), server->ID().ToString(),
                                 json{{"task", "t"}, {"cids", ids}}.dump(),
                                 [&](std::optional<std::string> a, std::string e) {
                                   lastErr = std::move(e);
                                   p.set_value(std::move(a));
                                 });
    auto answer = p.get_future().get();
    if (!answer) return 0;
    size_t ok = 0;
    const std::string key = identity::DIDToPublicKey(author.DID);
    const json parsed = json::parse(*answer);
    for (const auto& item : parsed["conclusions"]) {
      brain::PlasmaConclusion c = brain::PlasmaFromJSON(item);
      c.Verify(std::string_view(key));
      ++ok;
    }
    return ok;
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_Fetch64OverStream(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    if (f.fetch() != 64) {
      state.SkipWithError(("fetch did not return 64 verified conclusions: " + f.lastErr).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Fetch64OverStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Read64Locally(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    auto rows = f.bs.PlasmaByCIDs(f.ids);
    if (rows.size() != 64) state.SkipWithError("local read did not return 64 rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Read64Locally)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
