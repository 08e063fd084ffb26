#include "lib/libp2p/sec/noise/secure_conn.h"

#include <atomic>
#include <cstring>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/buffer.h"
#include "lib/libp2p/sec/noise/handshake.h"
#include "payload.pb.h"

namespace libp2p::noise {
namespace {

using detail::awaitable;
constexpr size_t kMaxPlainPerFrame = kMaxMessage - kTagLen;
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
// Small at first, so idle connections stay small; grows to hold a whole frame when one comes,
// and (up to kMaxBuffer) while reads keep filling it. A quarter megabyte holds several whole
// messages and stays in the core's cache until they are decrypted; twice that cost more CPU.
constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxBuffer = 256 * 1024;
constexpr size_t kAlignPiece = 16 * 1024;
constexpr size_t kMinRead = 16 * 1024;
std::atomic<bool> g_corrupt_sig{false};

[[noreturn]] void Fail(Errc c, const std::string& what) { throw Error(c, "noise: " + what); }

// Encrypted connection; also does the length-prefixed framing of the handshake so that bytes
// read ahead of the handshake's end stay in one buffer.
class NoiseConn : public RawConn {
 public:
  explicit NoiseConn(std::unique_ptr<RawConn> raw) : raw_(std::move(raw)), in_(kInitialBuffer) {}

  boost::asio::any_io_executor GetExecutor() override { return raw_->GetExecutor(); }
  Multiaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void Close() override { raw_->Close(); }

  // One frame's body; nullopt at a clean end of stream before its first byte.
  awaitable<std::optional<std::span<char>>> ReadFrame() {
    if (!co_await Fill(2)) co_return std::nullopt;
    size_t len = (uint8_t(in_[beg_]) << 8) | uint8_t(in_[beg_ + 1]);
    if (!co_await Fill(2 + len)) Fail(Errc::kEOF, "connection ended inside a message");
    std::span<char> body(in_.data() + beg_ + 2, len);
    beg_ += 2 + len;
    co_return body;
  }

  awaitable<void> WriteFrame(std::string_view body) {
    std::string out;
    out.reserve(2 + body.size());
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size()));
    out.append(body);
    co_await raw_->Write(out);
  }

  void SetCiphers(CipherState send, CipherState recv) {
    send_ = std::move(send);
    recv_ = std::move(recv);
  }

  awaitable<size_t> ReadSome(std::span<char> buf) override {
    while (plain_len_ == 0) {
      // A caller with room for the whole next message gets it decrypted straight into its
      // buffer: one pass over the bytes instead of decrypting here and copying.
      if (!co_await Fill(2)) co_return 0;
      size_t len = (uint8_t(in_[beg_]) << 8) | uint8_t(in_[beg_ + 1]);
      if (len > kTagLen && buf.size() >= len - kTagLen) {
        if (!co_await Fill(2 + len)) Fail(Errc::kEOF, "connection ended inside a message");
        const char* body = in_.data() + beg_ + 2;
        beg_ += 2 + len;
        size_t n = 0;
        if (!recv_.DecryptTo({}, body, len, buf.data(), n))
          Fail(Errc::kMalformed, "decryption failed");
        co_return n;
      }
      auto frame = co_await ReadFrame();
      if (!frame) co_return 0;
      size_t n = 0;
      if (!recv_.DecryptWithAd({}, frame->data(), frame->size(), n))
        Fail(Errc::kMalformed, "decryption failed");
      plain_ = frame->data();
      plain_len_ = n;
    }
    size_t n = std::min(buf.size(), plain_len_);
    std::memcpy(buf.data(), plain_, n);
    plain_ += n;
    plain_len_ -= n;
    co_return n;
  }

  // A piece of at least kAlignPiece bytes (a muxer's frame body) starts a message of its own,
  // and smaller pieces (frame headers) are packed together: so a reader that asks for a
  // header and then for the body finds messages that fit its buffers and gets both decrypted
  // straight into them.
  awaitable<void> WriteV(std::vector<std::string_view> pieces) override {
    sizes_.clear();
    size_t total = 0, cur = 0;  // cur: plaintext bytes of the message being planned
    for (auto p : pieces) {
      total += p.size();
      if (p.size() >= kAlignPiece && cur > 0) {
        sizes_.push_back(cur);
        cur = 0;
      }
      for (size_t left = p.size(); left > 0;) {
        size_t take = std::min(left, kMaxPlainPerFrame - cur);
        cur += take;
        left -= take;
        if (cur == kMaxPlainPerFrame) {
          sizes_.push_back(cur);
          cur = 0;
        }
      }
    }
    if (cur > 0) sizes_.push_back(cur);
    wbuf_.resize(total + sizes_.size() * (2 + kTagLen));
    char* o = wbuf_.data();
    size_t idx = 0, skip = 0;  // position in the pieces
    for (size_t n : sizes_) {
      size_t len = n + kTagLen;
      o[0] = static_cast<char>(len >> 8);
      o[1] = static_cast<char>(len);
      send_.EncryptPiecesTo(pieces.data() + idx, pieces.size() - idx, skip, n, o + 2);
      o += 2 + len;
      // Advance past the n bytes just sent.
      while (n > 0) {
        size_t avail = pieces[idx].size() - skip;
        if (avail > n) {
          skip += n;
          n = 0;
        } else {
          n -= avail;
          idx++;
          skip = 0;
        }
      }
    }
    co_await raw_->Write(std::string_view(wbuf_.data(), wbuf_.size()));
  }

  awaitable<void> Write(std::string_view data) override {
    out_.clear();
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxPlainPerFrame);
      size_t len = n + kTagLen;
      out_.push_back(static_cast<char>(len >> 8));
      out_.push_back(static_cast<char>(len));
      send_.EncryptWithAd({}, data.substr(0, n), out_);
      data.remove_prefix(n);
    }
    co_await raw_->Write(out_);
  }

 private:
  // Makes sure n bytes are buffered at beg_; false at a clean end before any of them. Bytes
  // move to the front only when the rest of the buffer is too short for them or for a useful
  // read: moving a partial message before every read would copy about half of what arrives.
  awaitable<bool> Fill(size_t n) {
    while (end_ - beg_ < n) {
      if (beg_ == end_) beg_ = end_ = 0;
      if (n > in_.size())  // a connection that carries whole messages gets room for several
        in_.resize(std::max(n, std::min(std::max(in_.size() * 2, 4 * n), kMaxBuffer)));
      if (beg_ > 0 && (beg_ + n > in_.size() || in_.size() - end_ < kMinRead)) {
        // nothing before beg_ is referenced any more
        std::memmove(in_.data(), in_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
      }
      size_t got = co_await raw_->ReadSome(std::span<char>(in_.data() + end_, in_.size() - end_));
      if (got == 0) {
        if (end_ == beg_) co_return false;
        Fail(Errc::kEOF, "connection ended inside a message");
      }
      end_ += got;
      if (end_ == in_.size() && in_.size() < kMaxBuffer) in_.resize(in_.size() * 2);
    }
    co_return true;
  }

  std::unique_ptr<RawConn> raw_;
  std::vector<char> in_;
  size_t beg_ = 0, end_ = 0;
  char* plain_ = nullptr;
  size_t plain_len_ = 0;
  std::string out_;
  detail::ByteBuffer wbuf_;    // ciphertext of WriteV, reused
  std::vector<size_t> sizes_;  // plaintext sizes of WriteV's messages, reused
  CipherState send_, recv_;
};

std::string MakePayload(const PrivateKey& id, const std::string& static_pub,
                        const std::vector<std::string>& muxers) {
  pb::NoiseHandshakePayload p;
  p.set_identity_key(id.PublicKeyProto());
  std::string signed_part = std::string(kSigPrefix) + static_pub;
  if (g_corrupt_sig) signed_part += "x";
  p.set_identity_sig(id.Sign(signed_part));
  if (!muxers.empty()) {
    auto* ext = p.mutable_extensions();
    for (const auto& m : muxers) ext->add_stream_muxers(m);
  }
  return p.SerializeAsString();
}

struct Verified {
  PeerId id;
  std::string key;
  std::vector<std::string> muxers;
};

Verified VerifyPayload(const std::string& payload, const std::string& remote_static) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromString(payload)) Fail(Errc::kHandshake, "malformed handshake payload");
  if (!p.has_identity_key() || !p.has_identity_sig())
    Fail(Errc::kHandshake, "handshake payload without identity");
  if (!VerifySignature(p.identity_key(), std::string(kSigPrefix) + remote_static, p.identity_sig()))
    Fail(Errc::kHandshake, "invalid signature of the static key");
  Verified v;
  v.key = p.identity_key();
  v.id = PeerId::FromPublicKeyProto(v.key);
  if (p.has_extensions())
    for (const auto& m : p.extensions().stream_muxers()) v.muxers.push_back(m);
  return v;
}

// The first of the initiator's muxers that the responder also lists.
std::string PickMuxer(const std::vector<std::string>& initiator,
                      const std::vector<std::string>& responder) {
  if (initiator.empty() || responder.empty()) return {};
  for (const auto& m : initiator)
    if (std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
  Fail(Errc::kHandshake, "no common stream muxer");
}

}  // namespace

void SetSignatureCorruptionForTesting(bool on) { g_corrupt_sig = on; }

awaitable<SecureResult> SecureOutbound(std::unique_ptr<RawConn> raw, const PrivateKey& identity,
                                       std::optional<PeerId> expected,
                                       std::vector<std::string> muxers) {
  auto conn = std::make_unique<NoiseConn>(std::move(raw));
  Handshake hs(true, Handshake::GeneratePrivate());
  co_await conn->WriteFrame(hs.WriteMessage({}));
  auto m2 = co_await conn->ReadFrame();
  if (!m2) Fail(Errc::kEOF, "connection closed during handshake");
  std::string payload = hs.ReadMessage(std::string_view(m2->data(), m2->size()));
  Verified v = VerifyPayload(payload, hs.RemoteStatic());
  if (expected && *expected != v.id)
    Fail(Errc::kPeerIDMismatch, "peer id mismatch: expected " + expected->ToString() +
                                    ", but remote key matches " + v.id.ToString());
  std::string muxer = PickMuxer(muxers, v.muxers);
  co_await conn->WriteFrame(hs.WriteMessage(MakePayload(identity, hs.LocalStaticPublic(), muxers)));
  CipherState send, recv;
  hs.Split(send, recv);
  conn->SetCiphers(std::move(send), std::move(recv));
  co_return SecureResult{std::move(conn), v.id, v.key, muxer};
}

awaitable<SecureResult> SecureInbound(std::unique_ptr<RawConn> raw, const PrivateKey& identity,
                                      std::vector<std::string> muxers) {
  auto conn = std::make_unique<NoiseConn>(std::move(raw));
  Handshake hs(false, Handshake::GeneratePrivate());
  auto m1 = co_await conn->ReadFrame();
  if (!m1) Fail(Errc::kEOF, "connection closed during handshake");
  std::string p1 = hs.ReadMessage(std::string_view(m1->data(), m1->size()));
  (void)p1;  // message 1 carries no authenticated data; anything in it is ignored
  co_await conn->WriteFrame(hs.WriteMessage(MakePayload(identity, hs.LocalStaticPublic(), muxers)));
  auto m3 = co_await conn->ReadFrame();
  if (!m3) Fail(Errc::kEOF, "connection closed during handshake");
  std::string payload = hs.ReadMessage(std::string_view(m3->data(), m3->size()));
  Verified v = VerifyPayload(payload, hs.RemoteStatic());
  std::string muxer = PickMuxer(v.muxers, muxers);
  CipherState send, recv;
  hs.Split(send, recv);
  conn->SetCiphers(std::move(send), std::move(recv));
  co_return SecureResult{std::move(conn), v.id, v.key, muxer};
}

}  // namespace libp2p::noise
