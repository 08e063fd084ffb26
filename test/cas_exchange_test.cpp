// Three daemons exchanging blocks: a quorum read fetches a block another daemon wrote, later
// reads agree with the local copy, and the cross-validation loop heals a copy altered on disk
// while its daemon was down. Run inside scripts/netns-run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/cas/blockstore.h"
#include "internal/cas/capacity.h"
#include "internal/cas/envelope.h"
#include "internal/cas/store.h"
#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

bool waitPeers(const DaemonProc& d, const std::vector<std::string>& want) {
  return WaitUntil(
      [&] {
        json list = d.GetJSON("/api/peers");
        size_t seen = 0;
        for (const auto& w : want)
          for (const auto& p : list["peers"]) seen += p["peer_id"] == w ? 1 : 0;
        return seen == want.size();
      },
      15s);
}

// Polls the quorum route until it answers 200 (peers learn each other's protocols shortly
// after connecting); the last reply.
HTTPReply quorum(const DaemonProc& d, const std::string& cid) {
  HTTPReply r;
  WaitUntil(
      [&] {
        r = d.Get("/api/cas/quorum/" + cid + "?k=3", d.Root());
        return r.status == 200;
      },
      10s, 250ms);
  return r;
}

TEST(CASExchange, QuorumFetchAndCrossValidationHeal) {
  setenv("VELK_CAS_VALIDATE_SECONDS", "2", 1);
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr(), c.P2PAddr()}}}, "b");
  ASSERT_TRUE(b.WaitLog("[daemon] Bitswap exchange started (verified blockstore)", 5s)) << b.Log();
  ASSERT_TRUE(waitPeers(b, {peerOf(a), peerOf(c)})) << b.Log();
  ASSERT_TRUE(waitPeers(a, {peerOf(c)})) << a.Log();

  // B writes a block; A fetches it through the exchange with a quorum read.
  HTTPReply put =
      b.Post("/api/cas/put",
             json{{"type", 1}, {"payload", mf::Base64Encode("shared block")}}.dump(), b.Root());
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string cid = json::parse(put.body)["cid"];
  HTTPReply ra = quorum(a, cid);
  ASSERT_EQ(ra.status, 200) << ra.body << a.Log();
  json ja = json::parse(ra.body);
  EXPECT_EQ(ja["has_block"], true);
  EXPECT_EQ(ja["trusted"], false);  // A had no copy of its own
  EXPECT_EQ(ja["quorum_cid"], cid);
  EXPECT_EQ(ja["quorum_k"], 3);
  ASSERT_EQ(quorum(c, cid).status, 200) << c.Log();
  // Now every node holds it, and A's copy agrees with both other peers.
  json again = json::parse(quorum(a, cid).body);
  EXPECT_EQ(again["trusted"], true) << again.dump();
  EXPECT_EQ(again["votes"], 2);
  EXPECT_EQ(again["total"], 2);

  // Route checks.
  EXPECT_EQ(a.Get("/api/cas/quorum/not-a-cid", a.Root()).status, 400);
  EXPECT_EQ(a.Get("/api/cas/quorum/", a.Root()).status, 400);

  // B's copy loses its signature on disk while B is down; the loop heals it after restart.
  b.Kill();
  {
    auto bs = cas::Blockstore::Open(cas::DatastoreFolder(b.data()));
    auto parsed = mf::Cid::Parse(cid);
    auto raw = bs->Get(parsed);
    ASSERT_TRUE(raw);
    cas::Envelope e = cas::UnmarshalEnvelope(*raw);
    e.Signature.clear();
    bs->Delete(parsed);
    bs->Put(cas::Block{parsed, e.Marshal()});
    bs->Close();
  }
  b.Spawn(true);
  EXPECT_TRUE(b.WaitLog("[cas-validate] HEALED block " + cid.substr(0, 16), 60s)) << b.Log();
  json healed = json::parse(quorum(b, cid).body);
  EXPECT_EQ(healed["trusted"], true) << healed.dump();
  unsetenv("VELK_CAS_VALIDATE_SECONDS");
}

// A copy altered on disk so that it still reads (it gained a member the decoder skips, so its
// CID and signature hold) differs from what the network holds: a quorum read reports it as a
// local tamper and puts the network's bytes in its place.
TEST(CASExchange, QuorumReadReportsALocalTamper) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr(), c.P2PAddr()}}}, "b");
  ASSERT_TRUE(waitPeers(b, {peerOf(a), peerOf(c)})) << b.Log();
  HTTPReply put =
      b.Post("/api/cas/put", json{{"type", 1}, {"payload", mf::Base64Encode("kept block")}}.dump(),
             b.Root());
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string cid = json::parse(put.body)["cid"];
  ASSERT_EQ(quorum(a, cid).status, 200) << a.Log();
  ASSERT_EQ(quorum(c, cid).status, 200) << c.Log();

  b.Kill();
  std::string good;
  {
    auto bs = cas::Blockstore::Open(cas::DatastoreFolder(b.data()));
    auto parsed = mf::Cid::Parse(cid);
    good = bs->Get(parsed).value_or("");
    ASSERT_FALSE(good.empty());
    // One more map member (key 99, value 1) at the end of the envelope's map.
    const auto head = static_cast<unsigned char>(good[0]);
    ASSERT_TRUE(head >= 0xa0 && head < 0xb7) << int(head);
    std::string altered = good;
    altered[0] = static_cast<char>(head + 1);
    altered += std::string("\x18\x63\x01", 3);
    ASSERT_EQ(cas::UnmarshalEnvelope(altered).Marshal(), good) << "the alteration must decode";
    bs->Delete(parsed);
    bs->Put(cas::Block{parsed, altered});
    bs->Close();
  }
  b.Spawn(true);
  ASSERT_TRUE(waitPeers(b, {peerOf(a), peerOf(c)})) << b.Log();
  HTTPReply first = quorum(b, cid);
  ASSERT_EQ(first.status, 200) << first.body << b.Log();
  EXPECT_TRUE(b.WaitLog("[cas-quorum] LOCAL TAMPER DETECTED for " + cid.substr(0, 16), 10s))
      << b.Log();
  json healed = json::parse(quorum(b, cid).body);
  EXPECT_EQ(healed["trusted"], true) << healed.dump();
  EXPECT_EQ(healed["votes"], 2);

  // The stored bytes are the network's again.
  b.Kill();
  auto bs = cas::Blockstore::Open(cas::DatastoreFolder(b.data()));
  EXPECT_EQ(bs->Get(mf::Cid::Parse(cid)).value_or(""), good);
  bs->Close();
}

// A js-libp2p Kademlia peer finds our node as the provider of its capacity record and of a block
// put after the two met. On loopback the node would think itself private and keep its DHT a
// client, which answers no queries; the public reachability setting ("force_public") makes it a
// server.
TEST(CASExchange, AJsKadPeerFindsOurProviderRecords) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  TempDir dir;
  // Loopback addresses are not advertised by default, and js keeps no peer without addresses.
  setenv("VELK_ADVERTISE_ALL", "1", 1);
  DaemonProc a(dir, true, json{{"force_public", true}, {"quota", {{"storage_mb", 2000}}}}, "a");
  unsetenv("VELK_ADVERTISE_ALL");
  velktest::JsPeer js("kad_peer.mjs", {});
  auto addr = js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(addr);
  ASSERT_EQ(js.Ask("connect " + a.P2PAddr(), {"CONNECTED", "ERR"}, 20s).value_or("none"),
            "CONNECTED");
  // The js peer takes us into its routing table once identify shows our DHT protocol.
  bool inTable =
      WaitUntil([&] { return js.Ask("rt", {"RT"}).value_or("RT 0") != "RT 0"; }, 10s, 200ms);
  ASSERT_TRUE(inTable) << a.Log();
  const std::string self = "PROV " + peerOf(a);
  EXPECT_EQ(js.Ask("findprov " + cas::CapacityKey("large").ToString(), {"PROV", "END"}, 30s)
                .value_or("none"),
            self)
      << a.Log();

  HTTPReply put =
      a.Post("/api/cas/put", json{{"type", 1}, {"payload", mf::Base64Encode("provided")}}.dump(),
             a.Root());
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string cid = json::parse(put.body)["cid"];
  std::string got;
  WaitUntil(
      [&] {
        got = js.Ask("findprov " + cid, {"PROV", "END"}, 30s).value_or("none");
        return got == self;
      },
      10s, 500ms);
  EXPECT_EQ(got, self) << a.Log();
}

}  // namespace
}  // namespace velk::testsupport
