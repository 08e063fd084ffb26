// The outbox and the direct-message table: one delivery pass (the due query and the
// re-scheduling of 50 rows) with 100,000 rows queued, messages stored per second, and the
// decoding of one wire message. End to end: sealed DMs per second between two daemons of this
// process over loopback (each answered only after the receiver's acknowledgement), and DMs
// queued for a peer that is away. Beside them, in the same run, the bare work a DM needs
// without the network: one HPKE seal of the same text and one raw SQLite insert of its row.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "bench/loopback_daemon.h"
#include "internal/base/log.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/x25519.h"
#include "internal/features/features.h"
#include "internal/identity/identity.h"
#include "internal/messages/dm.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "internal/store/testutil.h"
#include "lib/libp2p/host/host.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_OutboxPass(benchmark::State& st) {
  store::testing::TempDB ts;
  const identity::Identity id = identity::Generate();
  outbox::Outbox box(*ts.st, id);
  {
    auto tx = ts.st->DB().Begin();
    for (int64_t i = 0; i < st.range(0); i++) {
      tx.Exec(
          "INSERT INTO outbox (id, msg_type, target_did, payload, created_at, next_retry, "
          "expires_at) VALUES (?, 'dm', ?, '{}', ?, ?, ?)",
          outbox::NewUUID(), "did:key:z" + std::to_string(i % 500), now(), now() - i % 1000,
          now() + 604800);
    }
    tx.Commit();
  }
  for (auto _ : st) {
    auto rows = box.OutboxPending(now() + 4000, 50);
    for (const auto& r : rows) box.OutboxBumpRetry(r.ID);
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_OutboxPass)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StoreIncomingDM(benchmark::State& st) {
  store::testing::TempDB ts;
  messages::DMStore dms(*ts.st);
  for (auto _ : st) {
    messages::DirectMessage m{.FromDID = "did:key:zA",
                              .ToDID = "did:key:zB",
                              .Ciphertext = std::string(200, 'c'),
                              .Algo = "hpke"};
    dms.SendDM(m);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreIncomingDM);

void BM_DecodeDMWire(benchmark::State& st) {
  const std::string wire = messages::EncodeDMGossip({.ID = outbox::NewUUID(),
                                                     .FromDID = identity::Generate().DID,
                                                     .ToDID = identity::Generate().DID,
                                                     .Ciphertext = std::string(400, 'A'),
                                                     .Enc = "enc",
                                                     .Algo = "hpke",
                                                     .Timestamp = "2026-12-15T10:00:00Z"});
  for (auto _ : st) benchmark::DoNotOptimize(messages::DecodeDMGossip(wire));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeDMWire);

const std::string kText(200, 't');

// Two daemons with every feature, B's node connected to A's, and a kept-alive connection to
// B's API.
struct Pair {
  bench::LoopbackDaemon a{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  bench::LoopbackDaemon b{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  testsupport::HTTPConn conn{b.d->APIPort()};

  explicit Pair(bool connect = true) {
    if (connect) Connect();
  }
  void Connect() {
    auto& host = a.d->services().Node->Host;
    libp2p::AddrInfo info{host->ID(), host->ListenAddrs()};
    auto b_host = b.d->services().Node->Host;
    boost::asio::co_spawn(*b.d->services().NetIO, b_host->Connect(info), boost::asio::use_future)
        .get();
  }
  std::string Send(const std::string& to) const {
    const std::string body = R"({"to":")" + to + R"(","plaintext":")" + kText + R"("})";
    return "POST /api/dm/send-plaintext HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(b.d->APIPort()) + "\r\nAuthorization: Bearer " + b.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

void runSends(benchmark::State& st, Pair& p, const std::string& req) {
  int64_t n = 0;
  for (auto _ : st) {
    auto r = p.conn.Do(req);
    if (r.status != 200) {
      st.SkipWithError(("send answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
    n++;
  }
  st.SetItemsProcessed(n);
}

void BM_DMDirectBetweenDaemons(benchmark::State& st) {
  Pair p;
  runSends(st, p, p.Send(p.a.id.DID));
  // Every send is acknowledged before it answers, so nothing should be left queued.
  auto count = [](store::Store& s, const char* sql) {
    return double(s.DB().QueryRow(sql)->Int(0));
  };
  st.counters["received"] = count(*p.a.st, "SELECT COUNT(*) FROM direct_messages");
  st.counters["queued"] = count(*p.b.st, "SELECT COUNT(*) FROM outbox");
}
BENCHMARK(BM_DMDirectBetweenDaemons)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DMQueuedForAbsentPeer(benchmark::State& st) {
  Pair p;
  runSends(st, p, p.Send(identity::Generate().DID));
}
BENCHMARK(BM_DMQueuedForAbsentPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Counts the deliveries that the sending daemon's outbox reports in its log: one line for each
// message that the receiver stored and then acknowledged. The bench waits on these lines instead
// of asking the receiver's store again and again. Installed after both daemons, it replaces
// their silenced log, and silences it again when it goes.
class OutboxDeliveries {
 public:
  OutboxDeliveries() {
    log::SetSink([this](std::string_view line, bool) {
      if (!line.starts_with("[outbox] direct delivery + ACK for ")) return;
      std::lock_guard lock(mu_);
      if (n_++ == 0) first_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    });
  }
  ~OutboxDeliveries() {
    log::SetSink([](std::string_view, bool) {});
  }
  OutboxDeliveries(const OutboxDeliveries&) = delete;
  OutboxDeliveries& operator=(const OutboxDeliveries&) = delete;

  // Waits until n deliveries were reported or the deadline passed; returns how many were.
  int64_t WaitFor(int64_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return n_ >= n; });
    return n_;
  }
  // When the first was reported; nullopt when none was.
  std::optional<std::chrono::steady_clock::time_point> First() {
    std::lock_guard lock(mu_);
    if (n_ == 0) return std::nullopt;
    return first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  std::chrono::steady_clock::time_point first_;
};

// DMs delivered end to end through the outbox: queued while the two nodes have not met, then
// the nodes connect and the delivery loop (a pass every 10 s, 50 rows each) carries them over.
// The rate runs from the connection to the last message acknowledged by A after it stored it;
// "first_ms" is the wait for the first one, and "delivered" the rows A holds at the end.
void BM_DMThroughTheOutbox(benchmark::State& st) {
  const int64_t n = st.range(0);
  for (auto _ : st) {
    Pair p(false);
    const std::string req = p.Send(p.a.id.DID);
    for (int64_t i = 0; i < n; i++) {
      auto r = p.conn.Do(req);
      if (r.status != 200) {
        st.SkipWithError(("send answered " + std::to_string(r.status)).c_str());
        return;
      }
    }
    auto count = [](store::Store& s, const char* sql) { return s.DB().QueryRow(sql)->Int(0); };
    const int64_t queued = count(*p.b.st, "SELECT COUNT(*) FROM outbox");
    OutboxDeliveries deliveries;
    auto start = std::chrono::steady_clock::now();
    p.Connect();
    const int64_t acked = deliveries.WaitFor(n, start + std::chrono::seconds(90));
    const auto end = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(end - start).count();
    const auto first = deliveries.First();
    const double first_ms =
        first ? std::chrono::duration<double, std::milli>(*first - start).count() : -1;
    const int64_t got = count(*p.a.st, "SELECT COUNT(*) FROM direct_messages");
    st.SetIterationTime(secs);
    st.counters["queued"] = double(queued);
    st.counters["delivered"] = double(got);
    st.counters["acked"] = double(acked);
    st.counters["first_ms"] = first_ms;
    st.counters["dm_per_s"] = double(acked) / secs;
  }
}
BENCHMARK(BM_DMThroughTheOutbox)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reference: the seal a sealed DM costs, with the same text and info.
void BM_BareHPKESeal(benchmark::State& st) {
  const identity::Identity to = identity::Generate();
  const std::string x = crypto::Ed25519PublicToX25519Public(to.PublicKey);
  for (auto _ : st) benchmark::DoNotOptimize(crypto::HPKESeal(x, "velk-dm-v1", "", kText));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareHPKESeal)->Unit(benchmark::kMicrosecond);

// Reference: one raw SQLite transaction inserting a row of the same size into the same table.
void BM_RawSQLiteInsertDMRow(benchmark::State& st) {
  store::testing::TempDB ts;
  int64_t i = 0;
  for (auto _ : st) {
    auto tx = ts.st->DB().Begin();
    tx.Exec(
        "INSERT INTO direct_messages (id, from_did, to_did, ciphertext, enc, nonce, algo, "
        "timestamp) VALUES (?, 'did:key:zA', 'did:key:zB', ?, '', '', 'hpke', "
        "'2026-12-15T10:00:00Z')",
        "raw-" + std::to_string(i++), std::string(264, 'c'));
    tx.Commit();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RawSQLiteInsertDMRow)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
