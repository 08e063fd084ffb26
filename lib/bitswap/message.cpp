#include "lib/bitswap/message.h"

#include "lib/libp2p/core/error.h"
#include "lib/multiformats/varint.h"
#include "message.pb.h"

namespace bitswap {
namespace {

using libp2p::Errc;
using libp2p::Error;

[[noreturn]] void malformed(const std::string& what) {
  throw Error(Errc::kMalformed, "bitswap: " + what);
}

mf::Cid cidOf(const std::string& bytes, const char* field) {
  try {
    return mf::Cid::FromBytes(bytes);
  } catch (const std::exception&) {
    malformed(std::string("bad CID in ") + field);
  }
}

void bound(size_t n, size_t max, const char* what) {
  if (n > max) throw Error(Errc::kLimit, std::string("bitswap: too many ") + what);
}

}  // namespace

Version VersionOf(std::string_view protocol) {
  if (protocol == kProtocol120) return Version::k120;
  if (protocol == kProtocol110) return Version::k110;
  return Version::k100;
}

std::vector<std::string> Protocols() {
  return {std::string(kProtocol120), std::string(kProtocol110), std::string(kProtocol100),
          std::string(kProtocolBare)};
}

std::string Encode(const Message& m, Version v) {
  pb::Message out;
  if (!m.Wantlist.empty() || m.Full) {
    auto* wl = out.mutable_wantlist();
    wl->set_full(m.Full);
    for (const auto& e : m.Wantlist) {
      auto* pe = wl->add_entries();
      pe->set_block(e.Cid.Bytes());
      pe->set_priority(e.Priority);
      pe->set_cancel(e.Cancel);
      if (v == Version::k120) {
        pe->set_wanttype(e.Type == WantType::kHave ? pb::Message::Wantlist::Have
                                                   : pb::Message::Wantlist::Block);
        pe->set_senddonthave(e.SendDontHave);
      }
    }
  }
  for (const auto& b : m.Blocks) {
    if (v == Version::k100) {
      out.add_blocks(b.Data);
      continue;
    }
    auto* pb = out.add_payload();
    pb->set_prefix(b.Prefix);
    pb->set_data(b.Data);
  }
  if (v == Version::k120) {
    for (const auto& p : m.Presences) {
      auto* pp = out.add_blockpresences();
      pp->set_cid(p.Cid.Bytes());
      pp->set_type(p.Have ? pb::Message::Have : pb::Message::DontHave);
    }
    out.set_pendingbytes(m.PendingBytes);
  }
  return out.SerializeAsString();
}

Message Decode(std::string_view bytes, const Limits& limits) {
  pb::Message in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) malformed("bad message");
  Message m;
  bound(static_cast<size_t>(in.wantlist().entries_size()), limits.MaxEntries, "want-list entries");
  bound(static_cast<size_t>(in.blocks_size() + in.payload_size()), limits.MaxBlocks, "blocks");
  bound(static_cast<size_t>(in.blockpresences_size()), limits.MaxPresences, "presences");
  m.Full = in.wantlist().full();
  for (const auto& e : in.wantlist().entries()) {
    auto type = e.wanttype();
    if (type != pb::Message::Wantlist::Block && type != pb::Message::Wantlist::Have)
      malformed("unknown want type");
    m.Wantlist.push_back(
        Entry{.Cid = cidOf(e.block(), "want-list"),
              .Priority = e.priority(),
              .Cancel = e.cancel(),
              .Type = type == pb::Message::Wantlist::Have ? WantType::kHave : WantType::kBlock,
              .SendDontHave = e.senddonthave()});
  }
  for (const auto& b : in.blocks()) m.Blocks.push_back(BlockData{.Prefix = {}, .Data = b});
  for (const auto& b : in.payload()) {
    DecodePrefix(b.prefix());
    m.Blocks.push_back(BlockData{.Prefix = b.prefix(), .Data = b.data()});
  }
  for (const auto& p : in.blockpresences()) {
    if (p.type() != pb::Message::Have && p.type() != pb::Message::DontHave)
      malformed("unknown presence type");
    m.Presences.push_back(
        Presence{.Cid = cidOf(p.cid(), "presence"), .Have = p.type() == pb::Message::Have});
  }
  m.PendingBytes = in.pendingbytes();
  return m;
}

std::string EncodePrefix(const mf::Cid& cid) {
  std::string out;
  mf::PutUvarint(out, cid.Version());
  mf::PutUvarint(out, cid.Codec());
  mf::PutUvarint(out, cid.Hash().code);
  mf::PutUvarint(out, cid.Hash().digest.size());
  return out;
}

Prefix PrefixOf(const mf::Cid& cid) {
  return Prefix{.Version = cid.Version(),
                .Codec = cid.Codec(),
                .HashCode = cid.Hash().code,
                .HashLength = cid.Hash().digest.size()};
}

Prefix DecodePrefix(std::string_view bytes) {
  uint64_t v[4];
  for (auto& x : v) {
    auto r = mf::ReadUvarint(bytes);
    if (!r) malformed("bad block prefix");
    x = r->value;
    bytes.remove_prefix(r->length);
  }
  if (!bytes.empty()) malformed("bad block prefix");
  if (v[0] > 1) malformed("bad CID version in prefix");
  if (v[3] > 128) malformed("bad digest length in prefix");
  return Prefix{.Version = v[0], .Codec = v[1], .HashCode = v[2], .HashLength = v[3]};
}

Prefix V0Prefix() {
  return Prefix{
      .Version = 0, .Codec = mf::kCodecDagPB, .HashCode = mf::kSha2_256, .HashLength = 32};
}

std::optional<mf::Cid> HashCID(const Prefix& p, std::string_view data) {
  if (p.HashCode != mf::kSha2_256 && p.HashCode != mf::kIdentity) return std::nullopt;
  if (p.Version == 0 && (p.Codec != mf::kCodecDagPB || p.HashCode != mf::kSha2_256))
    return std::nullopt;
  auto mh = mf::Sum(p.HashCode, data);
  if (mh.digest.size() != p.HashLength) return std::nullopt;
  try {
    return mf::Cid(p.Version, p.Codec, std::move(mh));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace bitswap
