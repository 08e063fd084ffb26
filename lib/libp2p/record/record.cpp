#include "lib/libp2p/record/record.h"

#include "envelope.pb.h"
#include "lib/libp2p/core/error.h"
#include "lib/multiformats/varint.h"

namespace libp2p::record {
namespace {

// What the signature covers: each part with its length in front, the domain first.
std::string SigningBuffer(std::string_view domain, std::string_view type,
                          std::string_view payload) {
  std::string buf;
  for (auto part : {domain, type, payload}) {
    mf::PutUvarint(buf, part.size());
    buf.append(part);
  }
  return buf;
}

}  // namespace

std::string Seal(const PrivateKey& key, std::string_view domain, std::string_view payload_type,
                 std::string_view payload) {
  pb::Envelope e;
  e.set_public_key(key.PublicKeyProto());
  e.set_payload_type(std::string(payload_type));
  e.set_payload(std::string(payload));
  e.set_signature(key.Sign(SigningBuffer(domain, payload_type, payload)));
  return e.SerializeAsString();
}

Envelope Open(std::string_view bytes, std::string_view domain) {
  if (bytes.size() > kMaxEnvelope) throw Error(Errc::kMalformed, "envelope: too large");
  pb::Envelope e;
  if (!e.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw Error(Errc::kMalformed, "envelope: malformed");
  if (e.public_key().empty()) throw Error(Errc::kMalformed, "envelope: no public key");
  if (!VerifySignature(e.public_key(), SigningBuffer(domain, e.payload_type(), e.payload()),
                       e.signature()))
    throw Error(Errc::kHandshake, "envelope: invalid signature");
  return Envelope{e.public_key(), e.payload_type(), e.payload(), e.signature()};
}

std::string PeerRecord::Marshal() const {
  pb::PeerRecord r;
  r.set_peer_id(ID.Bytes());
  r.set_seq(Seq);
  for (const auto& a : Addrs) r.add_addresses()->set_multiaddr(a.Bytes());
  return r.SerializeAsString();
}

PeerRecord PeerRecord::Unmarshal(std::string_view bytes) {
  pb::PeerRecord r;
  if (!r.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw Error(Errc::kMalformed, "peer record: malformed");
  if (static_cast<size_t>(r.addresses_size()) > kMaxRecordAddrs)
    throw Error(Errc::kMalformed, "peer record: too many addresses");
  PeerRecord out;
  try {
    out.ID = PeerId::FromBytes(r.peer_id());
  } catch (const std::exception& e) {
    throw Error(Errc::kMalformed, std::string("peer record: bad peer id: ") + e.what());
  }
  out.Seq = r.seq();
  for (const auto& a : r.addresses()) {
    try {
      out.Addrs.push_back(Multiaddr::FromBytes(a.multiaddr()));
    } catch (...) {
      // One address we cannot read does not spoil the others.
    }
  }
  return out;
}

std::string SealPeerRecord(const PrivateKey& key, uint64_t seq,
                           const std::vector<Multiaddr>& addrs) {
  PeerRecord r{key.ID(), seq, addrs};
  if (r.Addrs.size() > kMaxRecordAddrs) r.Addrs.resize(kMaxRecordAddrs);
  return Seal(key, kPeerRecordDomain, kPeerRecordPayloadType, r.Marshal());
}

SignedPeerRecord OpenPeerRecord(std::string_view envelope) {
  Envelope e = Open(envelope, kPeerRecordDomain);
  if (e.PayloadType != kPeerRecordPayloadType)
    throw Error(Errc::kMalformed, "envelope: not a peer record");
  PeerRecord r = PeerRecord::Unmarshal(e.Payload);
  PeerId signer;
  try {
    signer = e.Signer();
  } catch (const std::exception& x) {
    throw Error(Errc::kMalformed, std::string("envelope: bad public key: ") + x.what());
  }
  if (signer != r.ID)
    throw Error(Errc::kPeerIDMismatch,
                "peer record: names " + r.ID.ToString() + " but is signed by " + signer.ToString());
  return SignedPeerRecord{std::move(r), std::string(envelope)};
}

}  // namespace libp2p::record
