#include "aip/aip.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/strings.h"

namespace velk::aip {
namespace {

void PutU32(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

uint32_t GetU32(std::string_view in, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint8_t Byte(std::string_view in, size_t at) { return static_cast<uint8_t>(in[at]); }

}  // namespace

std::string String(MsgType t) {
  switch (t) {
    case MsgType::kData:
      return "DATA";
    case MsgType::kError:
      return "ERROR";
    case MsgType::kPing:
      return "PING";
    case MsgType::kPong:
      return "PONG";
  }
  return fmt::format("UNKNOWN({})", static_cast<int>(t));
}

std::string String(Protocol p) {
  switch (p) {
    case Protocol::kNone:
      return "NONE";
    case Protocol::kAITP:
      return "AITP";
    case Protocol::kANS:
      return "ANS";
    case Protocol::kADP:
      return "ADP";
    case Protocol::kEXPT:
      return "EXPT";
  }
  return fmt::format("PROTO({})", static_cast<int>(p));
}

std::string Marshal(const Message& m) {
  if (m.Source.size() > kMaxURILen) {
    throw Error(ErrURITooLong, fmt::format("{}: source {}", ErrURITooLong.text, m.Source.size()));
  }
  if (m.Dest.size() > kMaxURILen) {
    throw Error(ErrURITooLong, fmt::format("{}: dest {}", ErrURITooLong.text, m.Dest.size()));
  }
  if (m.Payload.size() > kMaxPayload) {
    throw Error(ErrPayloadTooLarge,
                fmt::format("{}: {}", ErrPayloadTooLarge.text, m.Payload.size()));
  }
  uint8_t ttl = m.TTL > kMaxTTL ? kMaxTTL : m.TTL;
  std::string out(kHeaderSize, '\0');
  out.reserve(kHeaderSize + m.Source.size() + m.Dest.size() + m.Payload.size());
  out[0] = static_cast<char>((m.Version << 4) | (static_cast<uint8_t>(m.Type) & 0x0f));
  out[1] = static_cast<char>(m.Protocol);
  out[2] = static_cast<char>((ttl << 4) | (m.Flags & 0x0f));
  PutU32(out, 4, m.MsgID);
  PutU32(out, 8, static_cast<uint32_t>(m.Payload.size()));
  out[12] = static_cast<char>(m.Source.size());
  out[13] = static_cast<char>(m.Dest.size());
  out += m.Source;
  out += m.Dest;
  out += m.Payload;
  return out;
}

Message Unmarshal(std::string_view data) {
  if (data.size() < kHeaderSize) throw Error(ErrTooShort);
  uint8_t version = Byte(data, 0) >> 4;
  if (version != kVersion) {
    throw Error(ErrVersion, fmt::format("{}: got {}, want {}", ErrVersion.text, version, kVersion));
  }
  size_t src_len = Byte(data, 12);
  size_t dst_len = Byte(data, 13);
  uint64_t payload_len = GetU32(data, 8);
  uint64_t need = kHeaderSize + src_len + dst_len + payload_len;
  if (data.size() < need) {
    throw Error(ErrTruncated,
                fmt::format("aip: datagram truncated: have {}, need {}", data.size(), need));
  }
  Message m;
  m.Version = version;
  m.Type = static_cast<MsgType>(Byte(data, 0) & 0x0f);
  m.Protocol = static_cast<Protocol>(Byte(data, 1));
  m.TTL = Byte(data, 2) >> 4;
  m.Flags = Byte(data, 2) & 0x0f;
  m.MsgID = GetU32(data, 4);
  m.Source = std::string(data.substr(kHeaderSize, src_len));
  m.Dest = std::string(data.substr(kHeaderSize + src_len, dst_len));
  m.Payload = std::string(data.substr(kHeaderSize + src_len + dst_len, payload_len));
  return m;
}

std::string URIForPeer(std::string_view base58_peer_id) {
  return std::string(kURIPrefix) + std::string(base58_peer_id);
}

std::optional<std::string> PeerOfURI(std::string_view uri) {
  if (uri.size() <= kURIPrefix.size() || uri.substr(0, kURIPrefix.size()) != kURIPrefix) {
    return std::nullopt;
  }
  return std::string(uri.substr(kURIPrefix.size()));
}

void NameTable::Register(const std::string& uri, const std::string& peer_id, bool local) {
  std::unique_lock lock(mu_);
  entries_[uri] = NameEntry{uri, peer_id, local};
}

std::optional<std::string> NameTable::Resolve(const std::string& uri) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(uri);
  if (it == entries_.end()) return std::nullopt;
  return it->second.PeerID;
}

bool NameTable::Unregister(const std::string& uri) {
  std::unique_lock lock(mu_);
  return entries_.erase(uri) > 0;
}

bool NameTable::IsLocal(const std::string& uri) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(uri);
  return it != entries_.end() && it->second.Local;
}

std::vector<NameEntry> NameTable::Discover(std::string_view query) const {
  std::string q = ToLower(query);
  std::shared_lock lock(mu_);
  std::vector<NameEntry> out;
  for (const auto& [uri, e] : entries_) {
    if (q.empty() || ToLower(uri).find(q) != std::string::npos) out.push_back(e);
  }
  return out;
}

size_t NameTable::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::vector<NameEntry> NameTable::All() const {
  std::shared_lock lock(mu_);
  std::vector<NameEntry> out;
  out.reserve(entries_.size());
  for (const auto& [uri, e] : entries_) out.push_back(e);
  return out;
}

Module::Module(std::string local_uri) : local_peer_id_(std::move(local_uri)) {}

std::string Module::LocalURI() const {
  for (const auto& e : names_.All()) {
    if (e.Local) return e.URI;
  }
  return "";
}

void Module::RegisterHandler(Protocol p, Handler h) {
  std::unique_lock lock(mu_);
  handlers_[p] = std::move(h);
}

void Module::SetRelayHandler(RelayHandler h) {
  std::unique_lock lock(mu_);
  relay_ = std::move(h);
}

void Module::HandleDatagram(std::string_view data) { Dispatch(Unmarshal(data)); }

void Module::Dispatch(const Message& m) {
  if (names_.IsLocal(m.Dest)) {
    Handler h;
    {
      std::shared_lock lock(mu_);
      auto it = handlers_.find(m.Protocol);
      if (it != handlers_.end()) h = it->second;
    }
    if (!h) {
      throw Error(ErrNoHandler, fmt::format("{} {}", ErrNoHandler.text, String(m.Protocol)));
    }
    h(m);
    return;
  }
  if (Has(m.Flags, kFlagRelay) && m.TTL != 0) {
    RelayHandler h;
    {
      std::shared_lock lock(mu_);
      h = relay_;
    }
    if (!h) throw Error(ErrNoRelayHandler);
    h(m);
    return;
  }
  throw Error(ErrNotLocal, fmt::format("aip: destination {} not local", Quote(m.Dest)));
}

std::string Module::Send(const std::string& dest, Protocol p, std::string_view payload,
                         Flag flags) {
  std::string local = LocalURI();
  if (local.empty()) throw Error(ErrNoLocalURI);
  Message m;
  m.Protocol = p;
  m.Flags = flags;
  m.MsgID = next_msg_id_.fetch_add(1) + 1;
  m.Source = std::move(local);
  m.Dest = dest;
  m.Payload = std::string(payload);
  return Marshal(m);
}

}  // namespace velk::aip
