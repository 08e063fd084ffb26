// Steps of the HPKE construction, exposed for the package's own tests (known-answer tests with
// the standard KEM label and fixed ephemeral keys). Not for use outside internal/crypto.
#pragma once

#include <string>
#include <string_view>

namespace velk::crypto::hpke_internal {

inline constexpr std::string_view kKEMSuiteID{"KEM\x00\x20", 5};
inline constexpr std::string_view kHPKESuiteID{"HPKE\x00\x20\x00\x01\x00\x01", 10};
// The label of the KEM's extract step: ours, and the one the standard uses.
inline constexpr std::string_view kSystemKEMLabel = "shared_secret";
inline constexpr std::string_view kStandardKEMLabel = "eae_prk";

std::string labeledExtract(std::string_view suite, std::string_view salt, std::string_view label,
                           std::string_view ikm);
std::string labeledExpand(std::string_view suite, std::string_view prk, std::string_view label,
                          size_t length, std::string_view info);
std::string extractAndExpand(std::string_view dh, std::string_view kem_context,
                             std::string_view kem_label);

struct Encap {
  std::string SharedSecret;
  std::string EncapsulatedKey;
};
// kemEncap with a given ephemeral private key (the public API draws it at random).
Encap kemEncapWith(std::string_view ephemeral_private, std::string_view recipient_public,
                   std::string_view kem_label);
std::string kemDecap(std::string_view enc, std::string_view recipient_private,
                     std::string_view kem_label);

struct Schedule {
  std::string Key;        // 16 bytes
  std::string BaseNonce;  // 12 bytes
  std::string Context;    // key schedule context, 65 bytes
};
Schedule hpkeKeySchedule(std::string_view shared_secret, std::string_view info);

}  // namespace velk::crypto::hpke_internal
