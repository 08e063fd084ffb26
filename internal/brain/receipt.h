// Serve receipts: a board member's signed statement of which members served it stored
// conclusions, and how many each. The signed bytes are canonical CBOR with the servers sorted,
// so the order in which an issuer lists its servers never changes what it signs.
//
// A ServeReceipt is a plain value without a lock; the functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::brain {

inline constexpr size_t kMaxReceiptServers = 32;
inline constexpr const char* kInvalidReceipt = "serve_receipt: invalid";

struct ServeReceipt {
  std::string TaskID, Issuer;
  std::string IssuerPubKey;  // raw 32 bytes
  std::vector<std::string> Servers;
  std::vector<int64_t> RowCounts;
  int64_t IssuedAt = 0;  // Unix milliseconds
  std::string Sig;       // raw 64 bytes

  // Throws "servers/counts length mismatch: %d vs %d".
  std::string Signable() const;
  // private_key is the 64-byte Ed25519 key (seed, then public key). Throws as Signable does.
  void Sign(std::string_view private_key);
  // Throws velk::Error "serve_receipt: invalid" whatever the reason.
  void Verify(std::optional<std::string_view> expected = std::nullopt) const;
};

// "sig" left out when empty; bytes as standard base64.
nlohmann::ordered_json ToJSON(const ServeReceipt& r);
// Throws velk::Error for members of the wrong type or undecodable base64.
ServeReceipt ServeReceiptFromJSON(const nlohmann::json& j);

}  // namespace velk::brain
