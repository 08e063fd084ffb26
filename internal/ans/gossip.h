// Package ans, name gossip: the four signed messages (register, unregister, transfer, key
// rotation) that nodes send about names on "/velk/ans" and as agent datagrams, the functions
// that build them, and the handler that checks a received message and applies it to the name
// store.
//
// The handler keeps no state of its own and is safe for concurrent use.
#pragma once

#include <string>

#include "internal/ans/store.h"

namespace velk::ans {

struct GossipTransferRecord {
  std::string Name, FromOwner, ToOwner, FromSignature, ToSignature;
  std::optional<NameRecord> NewRecord;
};

// The signed texts. They name the sequence number of the stored record they apply to, so that
// a captured message cannot be replayed against a later registration of the same name.
std::string UnregisterText(std::string_view name, int64_t seq);
std::string TransferText(std::string_view name, std::string_view from, std::string_view to,
                         int64_t seq);
std::string KeyRotationText(std::string_view name, std::string_view old_owner,
                            std::string_view new_owner, int64_t seq);

std::string MarshalGossipRegister(const NameRecord& r);
// tombstone, when given, is the owner's signed unregistration record (net.h Tombstone): a peer
// holding any older record of that owner drops it, whatever seq the signed text names.
std::string MarshalGossipUnregister(const std::string& name, const std::string& owner,
                                    const std::string& signature, int64_t seq,
                                    const NameRecord* tombstone = nullptr);
std::string MarshalGossipTransfer(const GossipTransferRecord& t);

class GossipHandler {
 public:
  GossipHandler(Store& store, KeyLookup keys) : store_(store), keys_(std::move(keys)) {}
  // Checks and applies one message; throws velk::Error with the reason on refusal, in which
  // case the store is unchanged. Returns true when the store changed.
  bool HandleMessage(std::string_view data);

 private:
  bool handleRegister(const json& rec);
  bool handleUnregister(const json& rec);
  bool handleTombstone(const json& t, const NameRecord& stored);
  bool handleTransfer(const json& rec);
  bool handleKeyRotation(const json& rec);
  Store& store_;
  KeyLookup keys_;
};

}  // namespace velk::ans
