#include "lib/multiformats/multiaddr.h"

#include <gtest/gtest.h>

#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"
#include "lib/multiformats/peerid.h"

namespace mf {
namespace {

struct AddrCase {
  const char* text;
  const char* hex;
};

// Vectors of the multiaddr specification and its reference implementations.
const AddrCase kAddrs[] = {
    {"/ip4/127.0.0.1", "047f000001"},
    {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
    {"/ip4/127.0.0.1/tcp/5000", "047f000001061388"},
    {"/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095", "29200108a07ac542013ac986fffe317095"},
    {"/ip6/::1/udp/1234/quic-v1", "2900000000000000000000000000000001910204d2cd03"},
    {"/ip6/2001:db8::1/tcp/443/wss", "2920010db80000000000000000000000010601bbde03"},
    {"/ip4/0.0.0.0/udp/0/quic-v1", "040000000091020000cd03"},
    {"/dns4/example.com/tcp/443/ws", "360b6578616d706c652e636f6d0601bbdd03"},
    {"/dns6/example.com/tcp/80", "370b6578616d706c652e636f6d060050"},
    {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
    {"/ip4/1.2.3.4/tcp/4001/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
     "0401020304060fa1a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"},
    {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit"
     "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
     "0401020304060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d4"
     "74fce27ea202a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"},
    {"/ip4/1.2.3.4/udp/1234/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
     "0401020304910204d29802d203221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0"
     "c4f2"},
    {"/ip6/::ffff:1.2.3.4/tcp/1", "2900000000000000000000ffff01020304060001"},
    {"/velk-overlay/35JsqSqeZ4gADoccwfy8z9N7jcRvjJppf5Dp6neDX76u",
     "aab8c0011ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
};

TEST(Multiaddr, VectorsBothWays) {
  for (const auto& c : kAddrs) {
    const Multiaddr m = Multiaddr::Parse(c.text);
    EXPECT_EQ(Base16Encode(m.Bytes()), c.hex) << c.text;
    EXPECT_EQ(m.ToString(), c.text);
    EXPECT_EQ(Multiaddr::FromBytes(Base16Decode(c.hex)), m) << c.text;
  }
}

TEST(Multiaddr, OtherSpellingsGiveTheCanonicalText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
       "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
       "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip6/2001:DB8:0:0:0:0:0:1/tcp/0080", "/ip6/2001:db8::1/tcp/80"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/"
       "zQmRwhSuH26zhKBSY4j44XfGjY1Ek2uG93LWrZSAPDiLDgC",
       "/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/uEiA1jXwbrB5CIyBzbwz8tIfWzGC2MsSI0H3Yh3tBK6aPmQ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Multiaddr::Parse(c.in).ToString(), c.out) << c.in;
}

TEST(Multiaddr, ComponentsValuesAndEncapsulation) {
  const Multiaddr m = Multiaddr::Parse(
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit");
  const auto cs = m.Components();
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].name, "ip4");
  EXPECT_EQ(cs[0].ValueString(), "1.2.3.4");
  EXPECT_EQ(cs[1].ValueString(), "4001");
  EXPECT_EQ(cs[2].code, kP_P2P);
  EXPECT_EQ(PeerId::FromBytes(cs[2].value).ToString(),
            "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(cs[3].name, "p2p-circuit");
  EXPECT_TRUE(cs[3].value.empty());
  EXPECT_EQ(m.ValueFor(kP_TCP), "4001");
  EXPECT_FALSE(m.ValueFor(kP_UDP));

  EXPECT_EQ(m.DecapsulateCode(kP_P2P).ToString(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(m.DecapsulateCode(kP_IP4).ToString(), "");
  EXPECT_EQ(m.DecapsulateCode(kP_WS), m);
  const Multiaddr base = Multiaddr::Parse("/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(base.Encapsulate(Multiaddr::Parse("/ws")).ToString(), "/ip4/1.2.3.4/tcp/4001/ws");
  EXPECT_TRUE(Multiaddr().Empty());
  EXPECT_EQ(Multiaddr().ToString(), "");
}

TEST(Multiaddr, OverlayComponent) {
  const std::string key =
      Base16Decode("1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const Multiaddr m = Multiaddr::FromComponent(kP_VELK_OVERLAY, key);
  EXPECT_EQ(m.ToString(), "/velk-overlay/" + Base58Encode(key));
  EXPECT_EQ(m.Bytes().substr(0, 4), Base16Decode("aab8c001"));
  EXPECT_EQ(m.Components()[0].value, key);
  for (size_t n : {0, 31, 33}) {
    try {
      Multiaddr::FromComponent(kP_VELK_OVERLAY, std::string(n, 'k'));
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "velk-overlay: ed25519 key must be 32 bytes");
    }
  }
  try {
    Multiaddr::Parse("/velk-overlay/" + Base58Encode(std::string(31, 'k')));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "velk-overlay: ed25519 key must be 32 bytes");
  }
}

TEST(Multiaddr, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4/::1",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4//tcp/1",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/1x",
      "/udp",
      "/dns4",
      "/dns4//tcp/1",
      "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNK",
      "/p2p/bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e",
      "/certhash/xyz",
      "/certhash/uAAAA",
      "/velk-overlay/0",
      "/nosuch/1",
      "/ws//",
  };
  for (const char* t : bad) EXPECT_THROW(Multiaddr::Parse(t), Error) << t;
}

TEST(Multiaddr, RefusesMalformedBytes) {
  const char* bad[] = {
      "",
      "04",                    // ip4 with no address
      "047f0000",              // truncated ip4
      "0601",                  // truncated port
      "29000000",              // truncated ip6
      "36",                    // dns4 with no length
      "3605616263",            // dns4 shorter than its length
      "36032f2f2f",            // dns4 with '/'
      "3600",                  // empty dns4
      "a503",                  // truncated p2p length
      "a5030400010203",        // p2p value that is not a multihash of a key
      "d203021305",            // certhash of a truncated multihash
      "aab8c0011ed1",          // truncated overlay key
      "ffffffffffffffffff01",  // overlong code
      "8080808001",            // unknown protocol code
      "ac02",                  // unknown protocol 300
      "047f000001ff",          // trailing garbage
  };
  for (const char* h : bad) EXPECT_THROW(Multiaddr::FromBytes(Base16Decode(h)), Error) << h;
}

}  // namespace
}  // namespace mf
