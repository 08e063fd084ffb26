#include "internal/overlay/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/overlay/testutil.h"

namespace velk::overlay {
namespace {

using testutil::SeedKey;

std::string u16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string entry(int type, std::string_view v) {
  return u16(type) + u16(v.size()) + std::string(v);
}
std::string sigOver(const std::string& priv, std::string_view password) {
  unsigned char d[64];
  crypto_generichash(d, 64, reinterpret_cast<const unsigned char*>(priv.data() + 32), 32,
                     reinterpret_cast<const unsigned char*>(password.data()), password.size());
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, d, 64,
                       reinterpret_cast<const unsigned char*>(priv.data()));
  return sig;
}

TEST(OverlayHandshake, BytesWithoutOrgData) {
  std::string priv = SeedKey(7);
  std::string msg = buildHandshake(priv, 3, "pw", {}, {});
  ASSERT_EQ(msg.size(), 123u);
  std::string want = "meta" + u16(117) + entry(0, u16(0)) + entry(1, u16(5)) +
                     entry(2, priv.substr(32)) + entry(3, "\x03") + sigOver(priv, "pw");
  EXPECT_EQ(HexEncode(msg), HexEncode(want));
  // Organisation names and certificates follow as entries 4 and 5.
  std::string withOrgs = buildHandshake(priv, 0, "", {"acme", "beta"}, {"CERT"});
  EXPECT_EQ(withOrgs.substr(59, 4 + 9), entry(4, std::string("acme\0beta", 9)));
  EXPECT_EQ(withOrgs.substr(72, 4 + 6), entry(5, u16(4) + "CERT"));
}

// Runs both sides of a handshake over a socket pair.
std::pair<std::string, std::string> both(const std::string& pa, uint8_t prioA, std::string pwA,
                                         const std::string& pb, uint8_t prioB, std::string pwB,
                                         HandshakeResult* ra = nullptr,
                                         HandshakeResult* rb = nullptr) {
  auto [a, b] = testutil::StreamPair();
  auto side = [](LinkStream* s, std::string priv, uint8_t prio, std::string pw,
                 HandshakeResult* out) -> std::string {
    try {
      auto r = overlayHandshake(*s, priv, prio, pw, {"acme", "beta"}, {});
      if (out) *out = r;
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  auto fa = std::async(std::launch::async, side, a.get(), pa, prioA, pwA, ra);
  std::string eb = side(b.get(), pb, prioB, pwB, rb);
  return {fa.get(), eb};
}

TEST(OverlayHandshake, TwoSides) {
  std::string pa = SeedKey(1), pb = SeedKey(2);
  HandshakeResult ra, rb;
  auto [ea, eb] = both(pa, 3, "secret", pb, 1, "secret", &ra, &rb);
  ASSERT_EQ(ea, "");
  ASSERT_EQ(eb, "");
  EXPECT_EQ(ra.PeerKey, pb.substr(32));
  EXPECT_EQ(rb.PeerKey, pa.substr(32));
  EXPECT_EQ(ra.Priority, 3);
  EXPECT_EQ(rb.Priority, 3);
  EXPECT_EQ(rb.Orgs, (std::vector<std::string>{"acme", "beta"}));

  auto [fa, fb] = both(pa, 0, "one", pb, 0, "two");
  EXPECT_EQ(fa, "handshake signature verification failed");
  EXPECT_EQ(fb, "handshake signature verification failed");
}

TEST(OverlayHandshake, LongPasswordFailsBeforeWriting) {
  auto [a, b] = testutil::StreamPair();
  try {
    overlayHandshake(*a, SeedKey(1), 0, std::string(65, 'p'), {}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("blake2b init: ")) << e.what();
  }
  a->Close();
  char c;
  EXPECT_EQ(b->Read(&c, 1), 0u);  // nothing was written
}

TEST(OverlayHandshake, MalformedPayloads) {
  std::string priv = SeedKey(4);
  std::string key = priv.substr(32);
  std::string sig = sigOver(priv, "");
  std::string v0 = entry(0, u16(0)), v1 = entry(1, u16(5)), k = entry(2, key);
  struct Case {
    const char* name;
    std::string payload;
    std::string want;  // error text, empty for success
  };
  for (const auto& c : std::vector<Case>{
           {"63 bytes", std::string(63, 'x'), "handshake too short (63 bytes)"},
           {"no entries", std::string(64, 'x'), "version mismatch: remote 0.0, expected 0.5"},
           {"version 0.4", v0 + entry(1, u16(4)) + k + sig,
            "version mismatch: remote 0.4, expected 0.5"},
           {"version 1.5", entry(0, u16(1)) + v1 + k + sig,
            "version mismatch: remote 1.5, expected 0.5"},
           {"entry past the end", v0 + v1 + u16(9) + u16(500) + k + sig,
            "missing or invalid remote public key"},
           {"bad signature", v0 + v1 + k + std::string(64, 's'),
            "handshake signature verification failed"},
           {"unknown entry skipped", v0 + entry(77, "zz") + v1 + k + sig, ""},
           {"priority header last", v0 + v1 + k + u16(3) + u16(0) + sig, ""},
           {"cert items", v0 + v1 + k + entry(5, u16(2) + "ab" + u16(9) + "c") + sig, ""},
       }) {
    try {
      auto r = parseHandshake(c.payload, 0, "");
      EXPECT_EQ(c.want, "") << c.name;
      EXPECT_EQ(r.PeerKey, key) << c.name;
      if (std::string(c.name) == "cert items") EXPECT_EQ(r.Certs, std::vector<std::string>{"ab"});
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
    }
  }
  // An organisation value ending in 0x00 yields a last, empty name.
  auto r = parseHandshake(v0 + v1 + k + entry(4, std::string("a\0", 2)) + sig, 0, "");
  EXPECT_EQ(r.Orgs, (std::vector<std::string>{"a", ""}));
}

TEST(OverlayHandshake, BadPreambleAndSilence) {
  {
    auto [a, b] = testutil::StreamPair();
    std::string junk = "GET / HTTP/1.1\r\n\r\n";
    std::thread t([&] { b->Write(junk.data(), junk.size()); });
    try {
      overlayHandshake(*a, SeedKey(1), 0, "", {}, {});
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid preamble: not overlay-compatible");
    }
    t.join();
  }
  auto [a, b] = testutil::StreamPair();
  try {
    overlayHandshake(*a, SeedKey(1), 0, "", {}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "read header: i/o timeout");
  }
}

}  // namespace
}  // namespace velk::overlay
