// multistream-select 1.0: agreeing on one protocol over a fresh byte stream. Messages are
// <uvarint length><text>"\n"; the dialer proposes, the listener echoes or answers "na".
// Templates over any byte stream with ReadSome/Write (raw connections and streams). Reads never
// go past the negotiation, so the bytes that follow belong to the chosen protocol.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/async.h"
#include "lib/multiformats/varint.h"

namespace libp2p::mss {

inline constexpr std::string_view kProtocolID = "/multistream/1.0.0";
inline constexpr size_t kMaxMessage = 1024;  // protocol ids are short; refuse anything longer
inline constexpr int kMaxProposals = 32;     // a listener stops after this many refusals

inline std::string Encode(std::string_view msg) {
  std::string out = mf::Uvarint(msg.size() + 1);
  out.append(msg);
  out.push_back('\n');
  return out;
}

// One message without its newline. Throws kMalformed (too long, no newline), kEOF.
template <class S>
detail::awaitable<std::string> ReadMessage(S& s) {
  auto len = co_await detail::ReadUvarint(s);
  if (!len) throw Error(Errc::kEOF, "multistream: stream ended");
  if (*len == 0 || *len > kMaxMessage)
    throw Error(Errc::kMalformed, "multistream: bad message length " + std::to_string(*len));
  std::string msg(*len, '\0');
  co_await detail::ReadExact(s, std::span<char>(msg.data(), msg.size()));
  if (msg.back() != '\n') throw Error(Errc::kMalformed, "multistream: message without newline");
  msg.pop_back();
  co_return msg;
}

namespace detail_ {
// Proposes protocols[from...] after the header exchange; the proposal of protocols[from] is
// already written. Returns the one accepted.
template <class S>
detail::awaitable<std::string> Propose(S& s, const std::vector<std::string>& protocols,
                                       size_t from) {
  for (size_t i = from; i < protocols.size(); i++) {
    if (i > from) co_await s.Write(Encode(protocols[i]));
    std::string reply = co_await ReadMessage(s);
    if (reply == protocols[i]) co_return reply;
    if (reply != "na")
      throw Error(Errc::kMalformed, "multistream: unexpected reply \"" + reply + "\"");
  }
  std::string list;
  for (const auto& p : protocols) list += (list.empty() ? "" : ", ") + p;
  throw Error(Errc::kProtocolNotSupported, "protocols not supported: [" + list + "]");
}

// Answers proposals after the header exchange until one is supported.
template <class S>
detail::awaitable<std::string> Answer(S& s,
                                      const std::function<bool(const std::string&)>& supported,
                                      const std::function<std::vector<std::string>()>& list) {
  for (int i = 0; i < kMaxProposals; i++) {
    std::string proto = co_await ReadMessage(s);
    if (supported(proto)) {
      co_await s.Write(Encode(proto));
      co_return proto;
    }
    if (proto == "ls" && list) {
      std::string body;
      for (const auto& p : list()) body += Encode(p);
      body.push_back('\n');
      co_await s.Write(mf::Uvarint(body.size()) + body);
      continue;
    }
    co_await s.Write(Encode("na"));
  }
  throw Error(Errc::kProtocolNotSupported, "multistream: too many proposals");
}

template <class S>
detail::awaitable<void> ReadHeader(S& s) {
  std::string hdr = co_await ReadMessage(s);
  if (hdr != kProtocolID)
    throw Error(Errc::kMalformed, "multistream: unexpected header \"" + hdr + "\"");
}
}  // namespace detail_

// Dialer: proposes each protocol in turn; returns the one accepted. Throws
// kProtocolNotSupported when the listener refuses all.
template <class S>
detail::awaitable<std::string> SelectOneOf(S& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) throw Error(Errc::kProtocolNotSupported, "no protocols to propose");
  co_await s.Write(Encode(kProtocolID) + Encode(protocols[0]));
  co_await detail_::ReadHeader(s);
  co_return co_await detail_::Propose(s, protocols, 0);
}

// Listener: answers proposals until one is supported; returns it. supported() decides;
// list() serves "ls". Throws kMalformed/kEOF on bad input, kProtocolNotSupported after too many
// refusals.
template <class S>
detail::awaitable<std::string> Handle(S& s,
                                      const std::function<bool(const std::string&)>& supported,
                                      const std::function<std::vector<std::string>()>& list) {
  co_await s.Write(Encode(kProtocolID));
  co_await detail_::ReadHeader(s);
  co_return co_await detail_::Answer(s, supported, list);
}

// ---------------------------------------------------------------- simultaneous open
//
// When both ends of a connection believe they dialled (TCP simultaneous open, hole punching),
// plain multistream-select has no listener. The initiator first proposes kSimOpenID: a
// listener refuses it ("na") and negotiation goes on at no extra round trip; a peer that is
// also an initiator proposes it too, and both then send "select:<random uint64>". The higher
// number becomes the initiator and says "initiator", the lower says "responder", and the
// negotiation continues with distinct roles. Equal numbers fail the connection.

inline constexpr std::string_view kSimOpenID = "/libp2p/simultaneous-connect";
inline constexpr std::string_view kSelectPrefix = "select:";
inline constexpr std::string_view kInitiator = "initiator";
inline constexpr std::string_view kResponder = "responder";
// Messages a peer may have pipelined before its "select:" (its own proposals); more is abuse.
inline constexpr int kMaxSkippedBeforeSelect = 8;

// The number of a "select:<n>" message: decimal digits only, within 64 bits. nullopt for any
// other message.
inline std::optional<uint64_t> ParseSelect(std::string_view msg) {
  if (msg.substr(0, kSelectPrefix.size()) != kSelectPrefix) return std::nullopt;
  msg.remove_prefix(kSelectPrefix.size());
  if (msg.empty() || msg.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : msg) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct SimOpenResult {
  bool initiator = true;  // our role from here on (security handshake, muxer)
  std::string protocol;   // the protocol agreed on
};

// Dialer that may meet another dialer. nonce is this side's "select:" number (random in real
// use; a parameter so that tests can force the outcome). Throws like SelectOneOf, and
// kHandshake when both sides drew the same number, kMalformed on a broken exchange.
template <class S>
detail::awaitable<SimOpenResult> SelectWithSimOpen(S& s, const std::vector<std::string>& protocols,
                                                   uint64_t nonce) {
  if (protocols.empty()) throw Error(Errc::kProtocolNotSupported, "no protocols to propose");
  co_await s.Write(Encode(kProtocolID) + Encode(kSimOpenID) + Encode(protocols[0]));
  co_await detail_::ReadHeader(s);
  std::string reply = co_await ReadMessage(s);
  SimOpenResult r;
  if (reply == "na") {  // a plain listener: it answers our first real proposal next
    r.protocol = co_await detail_::Propose(s, protocols, 0);
    co_return r;
  }
  if (reply != kSimOpenID)
    throw Error(Errc::kMalformed, "multistream: unexpected reply \"" + reply + "\"");
  co_await s.Write(Encode(std::string(kSelectPrefix) + std::to_string(nonce)));
  std::optional<uint64_t> theirs;
  for (int i = 0; i <= kMaxSkippedBeforeSelect && !theirs; i++) {
    std::string msg = co_await ReadMessage(s);
    theirs = ParseSelect(msg);
    if (!theirs && msg.substr(0, kSelectPrefix.size()) == kSelectPrefix)
      throw Error(Errc::kMalformed, "multistream: bad select message \"" + msg + "\"");
  }
  if (!theirs) throw Error(Errc::kMalformed, "multistream: no select message from the peer");
  if (*theirs == nonce)
    throw Error(Errc::kHandshake, "multistream: simultaneous open drew equal numbers");
  r.initiator = nonce > *theirs;
  co_await s.Write(Encode(r.initiator ? kInitiator : kResponder));
  std::string role = co_await ReadMessage(s);
  if (role != (r.initiator ? kResponder : kInitiator))
    throw Error(Errc::kMalformed, "multistream: unexpected role \"" + role + "\"");
  if (r.initiator) {
    co_await s.Write(Encode(protocols[0]));
    r.protocol = co_await detail_::Propose(s, protocols, 0);
  } else {
    const std::function<bool(const std::string&)> ours = [&](const std::string& p) {
      return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
    };
    const std::function<std::vector<std::string>()> list = [&]() { return protocols; };
    r.protocol = co_await detail_::Answer(s, ours, list);
  }
  co_return r;
}

}  // namespace libp2p::mss
