#include "internal/overlay/handshake.h"

#include <sodium.h>

#include "internal/base/error.h"

namespace velk::overlay {
namespace {

constexpr uint16_t kMajor = 0, kMinor = 5;

void u16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
uint16_t readU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}
void entry(std::string& out, uint16_t type, std::string_view value) {
  u16(out, type);
  u16(out, value.size());
  out.append(value);
}

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// BLAKE2b-512 of the key, keyed by the password (unkeyed when empty).
std::string digest(std::string_view key, std::string_view password, const char* init_ctx) {
  if (password.size() > crypto_generichash_KEYBYTES_MAX)
    throw Error(fmt::format("{}: blake2b: invalid key size {}", init_ctx, password.size()));
  std::string d(64, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(d.data()), 64, u(key), key.size(),
                     password.empty() ? nullptr : u(password), password.size());
  return d;
}

void readFull(LinkStream& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = c.Read(buf + got, n - got);
    if (r == 0) throw Error("EOF");
    got += r;
  }
}

}  // namespace

std::string buildHandshake(std::string_view private_key, uint8_t priority,
                           std::string_view password, const std::vector<std::string>& orgs,
                           const std::vector<std::string>& certs) {
  if (private_key.size() != 64) throw Error("handshake: private key must be 64 bytes");
  std::string_view pub = private_key.substr(32);
  std::string d = digest(pub, password, "blake2b init");
  std::string body;
  std::string v(2, '\0');
  v[1] = static_cast<char>(kMajor);
  entry(body, 0, v);
  v[1] = static_cast<char>(kMinor);
  entry(body, 1, v);
  entry(body, 2, pub);
  entry(body, 3, std::string(1, static_cast<char>(priority)));
  if (!orgs.empty()) {
    std::string joined;
    for (size_t i = 0; i < orgs.size(); ++i) {
      if (i) joined.push_back('\0');
      joined += orgs[i];
    }
    if (joined.size() > 0xffff) throw Error("handshake: organisation names too long");
    entry(body, 4, joined);
  }
  if (!certs.empty()) {
    std::string items;
    for (const auto& c : certs) {
      if (c.size() > 0xffff) throw Error("handshake: certificate too long");
      u16(items, c.size());
      items += c;
    }
    if (items.size() > 0xffff) throw Error("handshake: certificates too long");
    entry(body, 5, items);
  }
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u(d), d.size(),
                       u(private_key));
  body += sig;
  if (body.size() > 0xffff) throw Error("handshake: message too long");
  std::string msg = "meta";
  u16(msg, body.size());
  return msg + body;
}

HandshakeResult parseHandshake(std::string_view payload, uint8_t priority,
                               std::string_view password) {
  if (payload.size() < 64)
    throw Error(fmt::format("handshake too short ({} bytes)", payload.size()));
  std::string_view area = payload.substr(0, payload.size() - 64);
  std::string_view sig = payload.substr(payload.size() - 64);
  HandshakeResult res;
  uint16_t major = 0, minor = 0;
  bool haveKey = false;
  uint8_t remotePriority = 0;
  size_t at = 0;
  while (area.size() - at >= 4) {
    uint16_t type = readU16(area, at), len = readU16(area, at + 2);
    size_t val = at + 4;
    if (len > area.size() - val) break;
    // Versions, key and priority are read at the value position whatever length was
    // declared, as the peers of this format do; the reads stay inside the payload, whose last
    // 64 bytes are the signature.
    switch (type) {
      case 0:
        major = readU16(payload, val);
        break;
      case 1:
        minor = readU16(payload, val);
        break;
      case 2:
        res.PeerKey = std::string(payload.substr(val, 32));
        haveKey = true;
        break;
      case 3:
        if (val < area.size()) remotePriority = static_cast<uint8_t>(payload[val]);
        break;
      case 4:
        if (len != 0) {
          res.Orgs.clear();
          std::string_view v = area.substr(val, len);
          size_t start = 0;
          for (;;) {
            size_t z = v.find('\0', start);
            res.Orgs.emplace_back(v.substr(start, z == std::string_view::npos ? z : z - start));
            if (z == std::string_view::npos) break;
            start = z + 1;
          }
        }
        break;
      case 5: {
        std::string_view v = area.substr(val, len);
        while (v.size() >= 2) {
          size_t n = readU16(v, 0);
          if (n > v.size() - 2) break;
          res.Certs.emplace_back(v.substr(2, n));
          v.remove_prefix(2 + n);
        }
        break;
      }
      default:
        break;
    }
    at = val + len;
  }
  if (major != kMajor || minor != kMinor)
    throw Error(fmt::format("version mismatch: remote {}.{}, expected {}.{}", major, minor, kMajor,
                            kMinor));
  if (!haveKey) throw Error("missing or invalid remote public key");
  std::string d = digest(res.PeerKey, password, "blake2b verify init");
  if (crypto_sign_verify_detached(u(sig), u(d), d.size(), u(res.PeerKey)) != 0)
    throw Error("handshake signature verification failed");
  res.Priority = std::max(priority, remotePriority);
  return res;
}

HandshakeResult overlayHandshake(LinkStream& conn, std::string_view private_key, uint8_t priority,
                                 std::string_view password, const std::vector<std::string>& orgs,
                                 const std::vector<std::string>& certs) {
  std::string msg = buildHandshake(private_key, priority, password, orgs, certs);
  try {
    conn.SetDeadline(std::chrono::seconds(6));
  } catch (const std::exception& e) {
    throw Error::Wrap("set deadline", e);
  }
  try {
    conn.Write(msg.data(), msg.size());
  } catch (const std::exception& e) {
    throw Error::Wrap("write handshake", e);
  }
  char hdr[6];
  try {
    readFull(conn, hdr, 6);
  } catch (const std::exception& e) {
    throw Error::Wrap("read header", e);
  }
  if (std::string_view(hdr, 4) != "meta") throw Error("invalid preamble: not overlay-compatible");
  size_t len = readU16(std::string_view(hdr, 6), 4);
  if (len < 64) throw Error(fmt::format("handshake too short ({} bytes)", len));
  std::string payload(len, '\0');
  try {
    readFull(conn, payload.data(), len);
  } catch (const std::exception& e) {
    throw Error::Wrap("read payload", e);
  }
  HandshakeResult res = parseHandshake(payload, priority, password);
  conn.SetDeadline(std::nullopt);
  return res;
}

}  // namespace velk::overlay
