// multistream-select 1.0: agreeing on one protocol over a fresh byte stream. Messages are
// <uvarint length><text>"\n"; the dialer proposes, the listener echoes or answers "na".
// Templates over any byte stream with ReadSome/Write (raw connections and streams). Reads never
// go past the negotiation, so the bytes that follow belong to the chosen protocol.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lib/libp2p/core/async.h"
#include "lib/multiformats/varint.h"

namespace p2p::mss {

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

// Dialer: proposes each protocol in turn; returns the one accepted. Throws
// kProtocolNotSupported when the listener refuses all.
template <class S>
detail::awaitable<std::string> SelectOneOf(S& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) throw Error(Errc::kProtocolNotSupported, "no protocols to propose");
  co_await s.Write(Encode(kProtocolID) + Encode(protocols[0]));
  std::string hdr = co_await ReadMessage(s);
  if (hdr != kProtocolID)
    throw Error(Errc::kMalformed, "multistream: unexpected header \"" + hdr + "\"");
  for (size_t i = 0; i < protocols.size(); i++) {
    if (i > 0) co_await s.Write(Encode(protocols[i]));
    std::string reply = co_await ReadMessage(s);
    if (reply == protocols[i]) co_return reply;
    if (reply != "na")
      throw Error(Errc::kMalformed, "multistream: unexpected reply \"" + reply + "\"");
  }
  std::string list;
  for (const auto& p : protocols) list += (list.empty() ? "" : ", ") + p;
  throw Error(Errc::kProtocolNotSupported, "protocols not supported: [" + list + "]");
}

// Listener: answers proposals until one is supported; returns it. supported() decides;
// list() serves "ls". Throws kMalformed/kEOF on bad input, kProtocolNotSupported after too many
// refusals.
template <class S>
detail::awaitable<std::string> Handle(S& s,
                                      const std::function<bool(const std::string&)>& supported,
                                      const std::function<std::vector<std::string>()>& list) {
  co_await s.Write(Encode(kProtocolID));
  std::string hdr = co_await ReadMessage(s);
  if (hdr != kProtocolID)
    throw Error(Errc::kMalformed, "multistream: unexpected header \"" + hdr + "\"");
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

}  // namespace p2p::mss
