// Helpers shared by the node's tests: peer IDs numbered by a test, and an identity-record author
// with a key made from one seed byte, signing records the way a real agent does.
#pragma once

#include <sodium.h>

#include <string>

#include "internal/identity/identity.h"
#include "internal/p2p/records.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p::testing {

// The peer of an Ed25519 key that is n in its first two bytes (little-endian), zeros after.
inline mf::PeerId TestPeer(int n) {
  std::string key(32, '\0');
  key[0] = static_cast<char>(n);
  key[1] = static_cast<char>(n >> 8);
  return mf::PeerId::FromEd25519PublicKey(key);
}

struct Author {
  std::string pub, sec, did;
  explicit Author(int seed_byte) {
    unsigned char seed[32] = {static_cast<unsigned char>(seed_byte)};
    unsigned char pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, seed);
    pub.assign(reinterpret_cast<char*>(pk), 32);
    sec.assign(reinterpret_cast<char*>(sk), 64);
    did = identity::PublicKeyToDID(pub);
  }
  // A record signed for the DHT key (its signature padded or cut to sig_len bytes).
  std::string Record(uint32_t seq, const std::string& key, size_t sig_len = 64) const {
    SignedAgentRecord r{.CID = "bafyreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy",
                        .Author = did,
                        .Seq = seq,
                        .TS = 1700000000,
                        .Sig = {}};
    std::string msg = IdentitySigPayload(r, key);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), reinterpret_cast<const unsigned char*>(sec.data()));
    r.Sig.assign(reinterpret_cast<char*>(sig), 64);
    r.Sig.resize(sig_len, 'x');
    return EncodeSignedAgentRecord(r);
  }
  // A record under the author's own identity key.
  std::string Record(uint32_t seq) const { return Record(seq, IdentityRecordKey(did)); }
};

}  // namespace velk::p2p::testing
