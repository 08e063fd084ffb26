// The libp2p TLS certificate: the published test vectors, our own certificates, and the
// extension decoder against malformed input.
#include "lib/libp2p/transport/quic/cert.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/libp2p/core/error.h"

namespace libp2p::tlsid {
namespace {

std::string Hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The four certificates of the libp2p TLS specification's test vectors.
const char* kEd25519Cert =
    "308201773082011ea003020102020900f5bd0debaa597f52300a06082a8648ce3d04030230003020170d37353031"
    "30313030303030305a180f34303936303130313030303030305a30003059301306072a8648ce3d020106082a8648"
    "ce3d030107034200046bf9871220d71dcb3483ecdfcbfcc7c103f8509d0974b3c18ab1f1be1302d643103a08f7a7"
    "722c1b247ba3876fe2c59e26526f479d7718a85202ddbe47562358a37f307d307b060a2b0601040183a25a010101"
    "01ff046a30680424080112207fda21856709c5ae12fd6e8450623f15f11955d384212b89f56e7e136d2e17280440"
    "aaa6bffabe91b6f30c35e3aa4f94b1188fed96b0ffdd393f4c58c1c047854120e674ce64c788406d1c2c4b116581"
    "fd7411b309881c3c7f20b46e54c7e6fe7f0f300a06082a8648ce3d040302034700304402207d1a1dbd2bda235ff2"
    "ec87daf006f9b04ba076a5a5530180cd9c2e8f6399e09d0220458527178c7e77024601dbb1b256593e9b96d961b9"
    "6349d1f560114f61a87595";
const char* kEcdsaCert =
    "308201c030820166a003020102020900eaf419a6e3edb4a6300a06082a8648ce3d04030230003020170d37353031"
    "30313030303030305a180f34303936303130313030303030305a30003059301306072a8648ce3d020106082a8648"
    "ce3d030107034200048dbf1116c7c608d6d5292bd826c3feb53483a89fce434bf64538a359c8e07538ff71f67662"
    "39be6a146dcc1a5f3bb934bcd4ae2ae1d4da28ac68b4a20593f06ba381c63081c33081c0060a2b0601040183a25a"
    "01010101ff0481ae3081ab045f0803125b3059301306072a8648ce3d020106082a8648ce3d0301070342000484b9"
    "3fa456a74bd0153919f036db7bc63c802f055bc7023395d0203de718ee0fc7b570b767cdd858aca6c7c4113ff002"
    "e78bd2138ac1a3b26dde3519e06979ad04483046022100bc84014cea5a41feabdf4c161096564b9ccf4b62fbef4f"
    "e1cd382c84e11101780221009204f086a84cb8ed8a9ddd7868dc90c792ee434adf62c66f99a08a5eba11615b300a"
    "06082a8648ce3d0403020348003045022054b437be9a2edf591312d68ff24bf91367ad4143f76cf80b5658f232ad"
    "e820da022100e23b48de9df9c25d4c83ddddf75d2676f0b9318ee2a6c88a736d85eab94a912f";
const char* kSecp256k1Cert =
    "3082018230820128a003020102020900f3b305f55622cfdf300a06082a8648ce3d04030230003020170d37353031"
    "30313030303030305a180f34303936303130313030303030305a30003059301306072a8648ce3d020106082a8648"
    "ce3d0301070342000458f7e9581748ff9bdd933b655cc0e5552a1248f840658cc221dec2186b5a2fe4641b86ab75"
    "90a3422cdbb1000cf97662f27e5910d7569f22feed8829c8b52e0fa38188308185308182060a2b0601040183a25a"
    "01010101ff0471306f042508021221026b053094d1112bce799dc8026040ae6d4eb574157929f1598172061f753d"
    "9b1b04463044022040712707e97794c478d93989aaa28ae1f71c03af524a8a4bd2d98424948a782302207b61b7f0"
    "74b696a25fb9e0059141a811cccc4cc28042d9301b9b2a4015e87470300a06082a8648ce3d040302034800304502"
    "20143ae4d86fdc8675d2480bb6912eca5e39165df7f572d836aa2f2d6acfab13f8022100831d1979a98f0c4a6fb5"
    "069ca374de92f1a1205c962a6d90ad3d7554cb7d9df4";
const char* kInvalidCert =
    "308201773082011da003020102020830a73c5d896a1109300a06082a8648ce3d04030230003020170d3735303130"
    "313030303030305a180f34303936303130313030303030305a30003059301306072a8648ce3d020106082a8648ce"
    "3d03010703420004bbe62df9a7c1c46b7f1f21d556deec5382a36df146fb29c7f1240e60d7d5328570e3b71d9960"
    "2b77a65c9b3655f62837f8d66b59f1763b8c9beba3be07778043a37f307d307b060a2b0601040183a25a01010101"
    "ff046a3068042408011220ec8094573afb9728088860864f7bcea2d4fd412fef09a8e2d24d482377c20db60440ec"
    "abae8354afa2f0af4b8d2ad871e865cb5a7c0c8d3dbdbf42de577f92461a0ebb0a28703e33581af7d2a4f2270fc3"
    "7aec6261fcc95f8af08f3f4806581c730a300a06082a8648ce3d040302034800304502202dfb17a6fa0f94ee0e2e"
    "6a3b9fb6e986f311dee27392058016464bd130930a61022100ba4b937a11c8d3172b81e7cd04aedb79b978c4379c"
    "2b5b24d565dd5d67d3cb3c";

TEST(TlsCertificate, SpecVectorsNameTheirPeersAndOnlyValidEd25519Verifies) {
  struct Case {
    const char* name;
    const char* hex;
    std::string peer;  // the peer ID the extension names; empty: not checked
    bool verifies;
  };
  for (const auto& c : std::vector<Case>{
           {"ed25519", kEd25519Cert, "12D3KooWJRSrypvnpHgc6ZAgyCni4KcSmbV7uGRaMw5LgMKT18fq", true},
           // Our identities are Ed25519 only: other key types are named but refused.
           {"ecdsa", kEcdsaCert, "QmZcrvr3r4S3QvwFdae3c2EWTfo792Y14UpzCZurhmiWeX", false},
           {"secp256k1", kSecp256k1Cert, "16Uiu2HAm2dSCBFxuge46aEt7U1oejtYuBUZXxASHqmcfVmk4gsbx",
            false},
           {"signature mismatch", kInvalidCert, "", false},
       }) {
    auto der = Hex(c.hex);
    if (!c.peer.empty()) EXPECT_EQ(ClaimedPeer(der).ToString(), c.peer) << c.name;
    if (c.verifies) {
      EXPECT_EQ(VerifyCertificate(der).peer.ToString(), c.peer) << c.name;
    } else {
      try {
        VerifyCertificate(der);
        ADD_FAILURE() << c.name << " verified";
      } catch (const Error& e) {
        EXPECT_EQ(e.Code(), Errc::kHandshake) << c.name;
      }
    }
  }
}

TEST(TlsCertificate, OwnCertificateVerifiesAndTamperingIsCaught) {
  auto key = PrivateKey::GenerateEd25519();
  auto id = MakeIdentity(key);
  auto v = VerifyCertificate(id.cert_der);
  EXPECT_EQ(v.peer, key.ID());
  EXPECT_EQ(v.public_key, key.PublicKeyProto());
  // Flipping any byte breaks either the parse, the self-signature or the extension signature.
  size_t refused = 0;
  for (size_t i = 0; i < id.cert_der.size(); i++) {
    auto bad = id.cert_der;
    bad[i] ^= 0x01;
    try {
      auto w = VerifyCertificate(bad);
      EXPECT_EQ(w.peer, key.ID()) << "byte " << i;  // only harmless bits (unused) may survive
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), Errc::kHandshake);
      refused++;
    }
  }
  EXPECT_GT(refused, id.cert_der.size() * 9 / 10);
}

TEST(SignedKey, RoundTripAndMalformedInputTable) {
  SignedKey k{std::string(36, 'k'), std::string(200, 's')};
  auto der = EncodeSignedKey(k);
  auto back = DecodeSignedKey(der);
  EXPECT_EQ(back.public_key, k.public_key);
  EXPECT_EQ(back.signature, k.signature);
  for (const auto& bad : std::vector<std::string>{
           "", std::string("\x30", 1), std::string("\x30\x00", 2), std::string("\x31\x00", 2),
           std::string("\x30\x02\x04\x00", 4), std::string("\x30\x04\x04\x00\x04\x05", 6),
           std::string("\x30\x84\xff\xff\xff\xff", 6),
           std::string("\x30\x81\x05\x04\x00\x04\x00\x00", 8),
           std::string("\x30\x06\x04\x00\x04\x00\x04\x00", 8), der + "x",
           der.substr(0, der.size() - 1)}) {
    EXPECT_THROW(DecodeSignedKey(bad), Error) << bad.size();
  }
  // Random bytes never crash the decoder.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::string s(rng() % 64, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    if (i % 2) s[0] = 0x30;
    try {
      DecodeSignedKey(s);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace libp2p::tlsid
