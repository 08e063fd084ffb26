#include "internal/ans/gossip.h"

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velk::ans {
namespace {

json parseObject(const json& rec, std::string_view what) {
  if (!rec.is_object()) throw Errorf("invalid {} record: want object", what);
  return rec;
}

void throwANS(const ANSError& e) { throw Error(e.Text()); }

// Checks a signature over text by did; the messages name the failing side ("from", "old" ...).
void checkSig(const KeyLookup& keys, const std::string& did, const std::string& sig,
              const std::string& text, const std::string& no_key, const std::string& side) {
  auto key = keys(did);
  if (!key) throw Error(no_key);
  bool malformed = false;
  if (!VerifyText(text, sig, *key, &malformed)) {
    if (malformed) throw Errorf("invalid {}", side);
    throw Errorf("{} verification failed", side);
  }
}

// A record that changes owner passes the same checks as a registration: its own signature by
// the new owner, peer, times, skills; and it must be newer than what the store holds.
void validateHandover(NameRecord& r, const std::optional<NameRecord>& stored,
                      const KeyLookup& keys) {
  if (auto e = Validate(r, nullptr, keys)) throwANS(*e);
  if (stored && stored->Seq >= r.Seq) {
    throw Errorf("new_record seq {} <= stored seq {}", r.Seq, stored->Seq);
  }
}

}  // namespace

std::string UnregisterText(std::string_view name, int64_t seq) {
  return fmt::format("unregister:{}:{}", name, seq);
}

std::string TransferText(std::string_view name, std::string_view from, std::string_view to,
                         int64_t seq) {
  return fmt::format("transfer:{}:{}:{}:{}", name, from, to, seq);
}

std::string KeyRotationText(std::string_view name, std::string_view old_owner,
                            std::string_view new_owner, int64_t seq) {
  return fmt::format("key-rotation:{}:{}:{}:{}", name, old_owner, new_owner, seq);
}

std::string MarshalGossipRegister(const NameRecord& r) {
  return json{{"action", "register"}, {"record", ToJSON(r)}}.dump();
}

std::string MarshalGossipUnregister(const std::string& name, const std::string& owner,
                                    const std::string& signature, int64_t seq,
                                    const NameRecord* tombstone) {
  json rec = {{"name", name}, {"owner_id", owner}, {"signature", signature}, {"seq", seq}};
  if (tombstone) rec["tombstone"] = ToJSON(*tombstone);
  return json{{"action", "unregister"}, {"record", rec}}.dump();
}

std::string MarshalGossipTransfer(const GossipTransferRecord& t) {
  return json{{"action", "transfer"},
              {"record",
               {{"name", t.Name},
                {"from_owner", t.FromOwner},
                {"to_owner", t.ToOwner},
                {"from_signature", t.FromSignature},
                {"to_signature", t.ToSignature},
                {"new_record", t.NewRecord ? ToJSON(*t.NewRecord) : json(nullptr)}}}}
      .dump();
}

bool GossipHandler::HandleMessage(std::string_view data) {
  json env = velk::ParseJSONOrDiscard(data);
  if (env.is_discarded() || !env.is_object() || !env.contains("action") ||
      !env["action"].is_string()) {
    throw Error("invalid gossip message: want {action, record}");
  }
  const std::string action = env["action"];
  const json rec = env.value("record", json(nullptr));
  if (action == "register") return handleRegister(rec);
  if (action == "unregister") return handleUnregister(rec);
  if (action == "transfer") return handleTransfer(rec);
  if (action == "key-rotation") return handleKeyRotation(rec);
  throw Errorf("unknown action: {}", action);
}

bool GossipHandler::handleRegister(const json& rec) {
  NameRecord r;
  try {
    r = RecordFromJSON(rec);
  } catch (const std::exception& e) {
    throw Errorf("invalid register record: {}", e.what());
  }
  if (auto e = CheckNamePolicy(r.Name)) throwANS(*e);
  auto stored = store_.Get(r.Name);
  if (auto e = Validate(r, stored ? &*stored : nullptr, keys_)) throwANS(*e);
  return store_.Put(std::move(r));
}

bool GossipHandler::handleUnregister(const json& rec) {
  std::string name, owner, sig;
  try {
    parseObject(rec, "unregister");
    name = jsonText(rec, "name");
    owner = jsonText(rec, "owner_id");
    sig = jsonText(rec, "signature");
  } catch (const std::exception& e) {
    throw Errorf("invalid unregister record: {}", e.what());
  }
  auto stored = store_.Get(name);
  if (!stored) return false;
  if (owner != stored->OwnerID) throw Errorf("owner mismatch: {} != {}", owner, stored->OwnerID);
  if (auto it = rec.find("tombstone"); it != rec.end() && it->is_object()) {
    return handleTombstone(*it, *stored);
  }
  auto key = keys_(owner);
  if (!key) throw Errorf("unable to resolve public key for owner {}", owner);
  bool malformed = false;
  if (!VerifyText(UnregisterText(name, stored->Seq), sig, *key, &malformed)) {
    if (malformed) throw Error("invalid unregister signature");
    throw Error("unregister signature verification failed");
  }
  return store_.Delete(name);
}

// The owner's signed, expired successor of its record: it ends every older record of the
// owner, and is kept so that such a record is not taken again from another peer.
bool GossipHandler::handleTombstone(const json& j, const NameRecord& stored) {
  NameRecord t;
  try {
    t = RecordFromJSON(j);
  } catch (const std::exception& e) {
    throw Errorf("invalid unregister tombstone: {}", e.what());
  }
  if (t.Name != stored.Name || t.OwnerID != stored.OwnerID) {
    throw Error("unregister tombstone names another name or owner");
  }
  if (auto e = ValidateIgnoringExpiry(t, keys_)) throwANS(*e);
  if (!isExpired(t, std::chrono::system_clock::now())) {
    throw Error("unregister tombstone is not expired");
  }
  if (t.Seq <= stored.Seq) {
    throw Errorf("unregister tombstone seq {} <= stored seq {}", t.Seq, stored.Seq);
  }
  return store_.PutUnregistration({std::move(t), stored.ExpiresAt});
}

bool GossipHandler::handleTransfer(const json& rec) {
  GossipTransferRecord t;
  try {
    parseObject(rec, "transfer");
    t.Name = jsonText(rec, "name");
    t.FromOwner = jsonText(rec, "from_owner");
    t.ToOwner = jsonText(rec, "to_owner");
    t.FromSignature = jsonText(rec, "from_signature");
    t.ToSignature = jsonText(rec, "to_signature");
    if (auto it = rec.find("new_record"); it != rec.end() && !it->is_null()) {
      t.NewRecord = RecordFromJSON(*it);
    }
  } catch (const std::exception& e) {
    throw Errorf("invalid transfer record: {}", e.what());
  }
  if (auto e = CheckNamePolicy(t.Name)) throwANS(*e);
  auto stored = store_.Get(t.Name);
  if (stored && t.FromOwner != stored->OwnerID) {
    throw Errorf("transfer from_owner {} != stored owner {}", t.FromOwner, stored->OwnerID);
  }
  // The signed text names the sequence number it applies to: the new record's, or without one
  // the stored record's, so a captured message cannot act on a later registration.
  const int64_t seq = t.NewRecord ? t.NewRecord->Seq : (stored ? stored->Seq : 0);
  const std::string text = TransferText(t.Name, t.FromOwner, t.ToOwner, seq);
  checkSig(keys_, t.FromOwner, t.FromSignature, text, "unable to resolve from_owner key",
           "from_signature");
  checkSig(keys_, t.ToOwner, t.ToSignature, text, "unable to resolve to_owner key", "to_signature");
  if (!t.NewRecord) return stored && store_.Delete(t.Name);
  NameRecord& nr = *t.NewRecord;
  if (nr.Name != t.Name || nr.OwnerID != t.ToOwner) return false;
  validateHandover(nr, stored, keys_);
  store_.PutTransfer(std::move(nr));
  return true;
}

bool GossipHandler::handleKeyRotation(const json& rec) {
  std::string name, old_owner, new_owner, old_sig, new_sig;
  std::optional<NameRecord> nr;
  try {
    parseObject(rec, "key-rotation");
    name = jsonText(rec, "name");
    old_owner = jsonText(rec, "old_owner_id");
    new_owner = jsonText(rec, "new_owner_id");
    old_sig = jsonText(rec, "old_signature");
    new_sig = jsonText(rec, "new_signature");
    if (auto it = rec.find("new_record"); it != rec.end() && !it->is_null()) {
      nr = RecordFromJSON(*it);
    }
  } catch (const std::exception& e) {
    throw Errorf("invalid key-rotation record: {}", e.what());
  }
  auto stored = store_.Get(name);
  if (stored && old_owner != stored->OwnerID) {
    throw Errorf("key-rotation old_owner {} != stored owner {}", old_owner, stored->OwnerID);
  }
  if (!nr) return false;
  const std::string text = KeyRotationText(name, old_owner, new_owner, nr->Seq);
  checkSig(keys_, old_owner, old_sig, text, "unable to resolve old owner key", "old_signature");
  checkSig(keys_, new_owner, new_sig, text, "unable to resolve new owner key", "new_signature");
  if (nr->Name != name || nr->OwnerID != new_owner) return false;
  validateHandover(*nr, stored, keys_);
  if (stored) {
    store_.PutTransfer(std::move(*nr));
    return true;
  }
  return store_.Put(std::move(*nr));
}

}  // namespace velk::ans
