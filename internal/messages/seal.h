// Sealing and opening of message texts with the node's identity key, for the direct-message
// routes and the local encryption API: HPKE to the recipient alone (info "velk-dm-v1", no
// additional data) or the NaCl box between the two agents' keys. The node's keys never leave
// the process.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/http.h"
#include "internal/messages/dm.h"

namespace velk::identity {
class Identity;
}

namespace velk::messages {

inline constexpr std::string_view kDMInfo = "velk-dm-v1";

// POST /api/crypto/encrypt and /api/crypto/decrypt.
void handleEncrypt(const identity::Identity& id, const daemon::Request& q, daemon::Response& a);
void handleDecrypt(const identity::Identity& id, const daemon::Request& q, daemon::Response& a);

// The record of a plain-text send sealed with HPKE to `to`, from this node. Throws
// daemon::HTTPError with the status and message of the refusal.
DirectMessage SealPlaintext(const identity::Identity& id, const std::string& to,
                            const std::string& text);

// Each message as the inbox shows it: the record's members, then "plaintext" when this node
// can open it (its own sealed copy, or HPKE addressed to it) or "decrypt_error".
daemon::ordered_json decryptMessages(const identity::Identity& id,
                                     const std::vector<DirectMessage>& list);

}  // namespace velk::messages
