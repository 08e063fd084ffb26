// Hostile input at every decoder of the package and over raw links: random and mutated
// handshakes, certificates and exchange messages never crash the node, and a node that met
// garbage on some links still links and routes on the next.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "internal/base/error.h"
#include "internal/overlay/handshake.h"
#include "internal/overlay/org.h"
#include "internal/overlay/testutil.h"
#include "internal/overlay/transport.h"
#include "lib/mesh/wire.h"
#include "test/support/time_scale.h"

namespace velk::overlay {
namespace {

using namespace std::chrono_literals;

std::string mutate(std::mt19937& rng, std::string in) {
  for (int m = 0; m < 3 && !in.empty(); ++m) in[rng() % in.size()] = static_cast<char>(rng());
  in.resize(rng() % (in.size() + 16));
  return in;
}

TEST(OverlayFuzz, Decoders) {
  std::string priv = testutil::SeedKey(3);
  std::string hs = buildHandshake(priv, 1, "", {"a", "b"}, {std::string(120, 'c')}).substr(6);
  OrgCertificate cert{"org", std::string(32, 'k'), 1, std::string(64, 's')};
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    if (i % 2) {
      in = mutate(rng, i % 4 == 1 ? hs : cert.Marshal());
    } else {
      in.resize(rng() % 400);
      for (auto& c : in) c = static_cast<char>(rng());
    }
    try {
      parseHandshake(in, 0, "");
    } catch (const Error&) {
    }
    try {
      UnmarshalOrgCertificate(in);
    } catch (const Error&) {
    }
    try {
      parseLinkURI(in);
    } catch (const Error&) {
    }
    parseOptions(in);
  }
}

TEST(OverlayFuzz, ExchangeMessages) {
  std::string priv = testutil::NewKey();
  auto t = Transport::NewTransport(priv, 0, {}, {}, {});
  std::mt19937 rng(5);
  std::vector<std::string> seeds = {R"({"peers":["tcp://127.0.0.1:1"],"sig":"00"})",
                                    R"({"peers":null,"sig":null})", R"({"peers":[1,2],"sig":7})",
                                    R"([])", R"("x")"};
  for (int i = 0; i < 2000; ++i) {
    std::string in = "\x02" + mutate(rng, seeds[i % seeds.size()]);
    t->handlePEX(std::string(32, 'p'), in);
  }
  EXPECT_TRUE(t->GetPeers().empty());
}

int dial(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

TEST(OverlayFuzz, RawLinks) {
  std::string priv = testutil::NewKey();
  auto t = Transport::NewTransport(priv, 0, {}, {}, {});
  std::stop_source stop;
  std::thread run([&] { t->Run(stop.get_token()); });
  t->linkLayer().setIncomingGap(0ms);
  std::string addr = t->linkLayer().listen("tcp://127.0.0.1:0");
  std::string peer = testutil::NewKey();
  std::string hello = buildHandshake(peer, 0, "", {}, {});
  std::string meshHello = mesh::wire::Frame(mesh::wire::EncodeHello());
  std::string lookups;
  for (int i = 0; i < 5000; ++i) {
    std::string dest(32, static_cast<char>(i));
    dest[1] = static_cast<char>(i >> 8);
    lookups += mesh::wire::Frame(mesh::wire::EncodeLookup({9, peer.substr(32), {}, dest}));
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           {"short length", std::string("meta\x00\x10", 6) + std::string(16, 'x')},
           {"huge length", std::string("meta\xff\xff", 6) + std::string(100, 'x')},
           {"bad signature", hello.substr(0, hello.size() - 1) + "x"},
           {"garbage after handshake", hello + std::string(300, '\xee')},
           {"mesh frames out of order", hello + mesh::wire::Frame("\x05junk")},
           {"empty frames", hello + meshHello + std::string(20, '\0')},
           {"lookup flood", hello + meshHello + lookups},
       }) {
    int fd = dial(addr);
    ASSERT_GE(fd, 0) << c.name;
    std::thread drain([fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
  }
  EXPECT_LE(t->packetConn().GetPaths().size(), 4096u);
  EXPECT_TRUE(t->packetConn().GetSessions().empty());
  // The node still links with an honest peer.
  std::string other = testutil::NewKey();
  auto u = Transport::NewTransport(other, 0, {}, {}, {});
  std::stop_source stop2;
  std::thread run2([&] { u->Run(stop2.get_token()); });
  u->AddPeer("tcp://" + addr);
  bool up = testsupport::WaitUntil([&] { return t->PeerCount() == 1 && u->PeerCount() == 1; }, 10s);
  EXPECT_TRUE(up);
  stop2.request_stop();
  run2.join();
  stop.request_stop();
  run.join();
}

}  // namespace
}  // namespace velk::overlay
