#include "lib/multiformats/peerid.h"

#include <gtest/gtest.h>

#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"

namespace mf {
namespace {

// The Ed25519 test vector of the libp2p peer ID specification.
const char* kKeyHex = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const char* kProtoHex = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const char* kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
const char* kPeerCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

TEST(PeerId, Ed25519VectorAllForms) {
  const std::string key = Base16Decode(kKeyHex);
  EXPECT_EQ(Base16Encode(MarshalPublicKey(KeyType::kEd25519, key)), kProtoHex);
  const PeerId p = PeerId::FromEd25519PublicKey(key);
  EXPECT_EQ(p.ToString(), kPeer);
  EXPECT_EQ(p.ToCidString(), kPeerCid);
  EXPECT_EQ(Base16Encode(p.Bytes()), std::string("0024") + kProtoHex);
  EXPECT_EQ(PeerId::Parse(kPeer), p);
  EXPECT_EQ(PeerId::Parse(kPeerCid), p);
  EXPECT_EQ(PeerId::FromBytes(p.Bytes()), p);
  EXPECT_EQ(PeerId::FromPublicKeyProto(Base16Decode(kProtoHex)), p);
  const auto pk = p.ExtractPublicKey();
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->type, KeyType::kEd25519);
  EXPECT_EQ(pk->data, key);
}

TEST(PeerId, LongKeysAreHashed) {
  // The secp256k1 vector of the same specification fits inline; an RSA-sized key is hashed.
  const std::string secp =
      Base16Decode("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
  EXPECT_EQ(PeerId::FromPublicKeyProto(secp).ToString(),
            "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY");
  const PeerId rsa =
      PeerId::FromPublicKeyProto(MarshalPublicKey(KeyType::kRSA, std::string(300, 'k')));
  EXPECT_EQ(rsa.ToString().substr(0, 2), "Qm");
  EXPECT_FALSE(rsa.ExtractPublicKey());
  EXPECT_EQ(PeerId::Parse(rsa.ToString()), rsa);
  // The peer ID of the multiaddr specification's examples.
  EXPECT_NO_THROW(PeerId::Parse("QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"));
}

TEST(PeerId, RefusesWhatIsNotAPeerId) {
  const char* bad_text[] = {
      "",
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",          // one character short
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0",         // '0' is not base58
      "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e",  // a raw CID
      "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwRe",                         // truncated sha2-256
      "not a peer",
  };
  for (const char* t : bad_text) EXPECT_THROW(PeerId::Parse(t), Error) << t;
  const char* bad_proto[] = {
      "",
      "0801",  // no data
      "1220"
      "00",  // truncated data
      "0801121f"
      "00",                // data shorter than its length
      "080412020000",      // unknown key type
      "08011202aaaa",      // ed25519 data of 2 bytes
      "0801080112020000",  // repeated type
      "1a00",              // unknown field
  };
  for (const char* h : bad_proto) {
    EXPECT_THROW(UnmarshalPublicKey(Base16Decode(h)), Error) << h;
  }
  EXPECT_THROW(PeerId::FromEd25519PublicKey(std::string(31, 'x')), Error);
  EXPECT_THROW(PeerId::FromBytes(Base16Decode("1301ff")), Error);    // other hash function
  EXPECT_THROW(PeerId::FromBytes(Base16Decode("0002ffff")), Error);  // identity, not a key
}

}  // namespace
}  // namespace mf
