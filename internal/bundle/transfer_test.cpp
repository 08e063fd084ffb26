#include "internal/bundle/transfer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/base/error.h"
#include "internal/bundle/pit.h"
#include "internal/identity/identity.h"
#include "lib/libp2p/core/stream.h"
#include "orp/memstream.h"
#include "test/support/process.h"

namespace velk::bundle {
namespace {

namespace asio = boost::asio;
using testsupport::TempDir;

const std::string kTask = "0123abcd-4567-89ef";

struct Node {
  identity::Identity id = identity::Generate();
  std::vector<std::string> log;
  std::vector<std::string> evidence;
  std::shared_ptr<TaskBook> book;
  std::shared_ptr<Transfer> t;
  explicit Node(const std::string& dir) : book(NewFileTaskBook(dir)) {
    t = std::make_shared<Transfer>(
        book,
        [this](const std::string& task, const std::string&, int64_t) { evidence.push_back(task); },
        [this](const std::string& l) { log.push_back(l); });
  }
  std::string peer() const { return id.PeerID().ToString(); }
};

std::string pitBytes(const std::string& text) {
  Bundle b = NewBundle(NewManifest());
  b.AddFile("r.txt", text);
  return b.PackToBytes();
}

// Runs the receiver's handler against an opener coroutine on an in-memory stream pair whose
// receiving end sees `from` as its remote peer; returns the opener's error text ("" when none).
std::string exchange(Node& receiver, const identity::Identity& from,
                     std::function<asio::awaitable<void>(libp2p::Stream&)> opener) {
  asio::io_context io;
  auto [recv_end, open_end] =
      orp::MemStreamPair(io.get_executor(), receiver.id.PeerID(), from.PeerID());
  std::string err;
  asio::co_spawn(io, receiver.t->HandleStream(recv_end), asio::detached);
  asio::co_spawn(
      io,
      [&, s = open_end]() -> asio::awaitable<void> {
        try {
          co_await opener(*s);
        } catch (const std::exception& e) {
          err = e.what();
        }
        co_await s->Close();
      },
      asio::detached);
  io.run();
  return err;
}

TEST(Transfer, OffersAreTakenOnlyFromPartiesWithMatchingBytes) {
  TempDir t;
  Node pub(t.Join("pub")), claimant(t.Join("c")), stranger(t.Join("s"));
  pub.book->SetTaskBundle(kTask, pitBytes("request"), HexSHA256(pitBytes("request")),
                          {.Publisher = pub.id.DID, .Claimant = claimant.id.DID});
  const std::string good = pitBytes("delivery");
  const std::string zip = "PK\x03\x04 not a bundle";
  struct Case {
    std::string name;
    const Node* from;
    std::string data;
    BundleManifest m;
    std::string want_err;  // of the opener
    bool stored;
  };
  BundleManifest ok{.TaskID = kTask, .Hash = HexSHA256(good), .Size = int64_t(good.size())};
  BundleManifest lying = ok;
  lying.Hash = std::string(64, '0');
  BundleManifest big = ok;
  big.Size = kMaxBundleSize + 1;
  BundleManifest negative = ok;
  negative.Size = -1;
  BundleManifest other = ok;
  other.TaskID = "ffffffff-0000";
  BundleManifest notpit{.TaskID = kTask, .Hash = HexSHA256(zip), .Size = int64_t(zip.size())};
  std::vector<Case> cases = {
      {"stranger", &stranger, good, ok, "bundle rejected: sender is not a party of task " + kTask,
       false},
      {"unknown task", &claimant, good, other,
       "bundle rejected: sender is not a party of task ffffffff-0000", false},
      {"too large", &claimant, good, big, "bundle rejected: bundle too large", false},
      {"negative size", &claimant, good, negative, "bundle rejected: bundle too large", false},
      // The sender learns nothing of a failed check; nothing is stored.
      {"hash mismatch", &claimant, good, lying, "", false},
      {"not a bundle", &claimant, zip, notpit, "", false},
      {"party", &claimant, good, ok, "", true},
  };
  for (const auto& c : cases) {
    std::string err = exchange(pub, c.from->id, [&](libp2p::Stream& s) {
      // The stranger also claims to be the claimant: the sender field counts for nothing.
      return pub.t->Offer(s, claimant.peer(), c.data, c.m);
    });
    EXPECT_EQ(err, c.want_err) << c.name;
    auto stored = pub.book->GetTaskBundle(kTask);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->Data == good, c.stored) << c.name;
  }
  EXPECT_EQ(pub.evidence, std::vector<std::string>{kTask});
  auto has = [&](const std::string& text) {
    for (const auto& l : pub.log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("[bundle] hash mismatch: want " + std::string(64, '0')));
  EXPECT_TRUE(has("[bundle] received non-.pit payload for task " + kTask + " (no magic bytes)"));
  EXPECT_TRUE(has("[bundle] received " + std::to_string(good.size()) + " bytes for task " + kTask));
}

TEST(Transfer, PullStoresUnderTheAskedTaskAndReportsMissing) {
  TempDir t;
  Node server(t.Join("srv")), client(t.Join("cli"));
  EXPECT_EQ(exchange(server, client.id,
                     [&](libp2p::Stream& s) { return client.t->Request(s, client.peer(), kTask); }),
            "request rejected: no bundle for this task");
  const std::string data = pitBytes("x");
  server.book->SetTaskBundle(kTask, data, HexSHA256(data), {});
  EXPECT_EQ(exchange(server, client.id,
                     [&](libp2p::Stream& s) { return client.t->Request(s, client.peer(), kTask); }),
            "");
  auto got = client.book->GetTaskBundle(kTask);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, data);
  EXPECT_EQ(got->Hash, HexSHA256(data));
}

// Header frames from a hostile peer: the handler answers at most one ack, stores nothing and
// never crashes, whatever the bytes.
TEST(Transfer, HeaderFrameFuzzTable) {
  TempDir t;
  Node pub(t.Join("pub")), peer(t.Join("p"));
  auto frame = [](const std::string& body) {
    uint32_t n = body.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
  };
  std::vector<std::string> inputs = {
      "",
      "\x00",
      "\xff\xff\xff\xff",
      std::string("\x00\x40\x00\x01", 4) + "{",
      frame(""),
      frame("not json"),
      frame("[1,2]"),
      frame("null"),
      frame("{\"action\":5}"),
      frame("{\"manifest\":[]}"),
      frame("{\"manifest\":{\"size\":\"big\"}}"),
      frame("{\"manifest\":{\"task_id\":\"../../etc\",\"size\":1}}"),
      frame("{\"action\":\"request\",\"manifest\":{\"task_id\":\"../../x\"}}"),
      frame("{\"manifest\":{\"task_id\":\"" + kTask + "\",\"size\":9223372036854775807}}"),
      frame("{\"manifest\":{\"metadata\":{\"a\":1}}}"),
      frame(std::string(70000, '{')),
  };
  for (const auto& in : inputs) {
    std::string err = exchange(pub, peer.id, [&](libp2p::Stream& s) -> asio::awaitable<void> {
      co_await s.Write(in);
      co_await s.CloseWrite();
      try {
        co_await s.ReadAll(1 << 20);
      } catch (const std::exception&) {
      }
    });
    EXPECT_EQ(err, "") << in.substr(0, 40);
  }
  EXPECT_FALSE(pub.book->GetTaskBundle(kTask));
  EXPECT_TRUE(pub.evidence.empty());
}

TEST(Transfer, FileBookRefusesIdsThatAreNotTaskIDs) {
  TempDir t;
  auto book = NewFileTaskBook(t.Join("b"));
  for (const std::string id : {"../../etc/passwd", "ABCDEF0123", "1234567", "abcd/1234-5678", ""}) {
    EXPECT_THROW(book->GetTaskBundle(id), velk::Error) << id;
    EXPECT_THROW(book->SetTaskBundle(id, "x", "h", {}), velk::Error) << id;
  }
}

}  // namespace
}  // namespace velk::bundle
