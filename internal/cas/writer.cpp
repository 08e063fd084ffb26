#include "internal/cas/writer.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cas/erasure.h"

namespace velk::cas {

struct WriteKind {
  const char* marshal;  // nullptr for writers that take the payload as it is
  const char* sign;
  const char* put;
  const char* warn;
};

// Step texts of each writer, in the order the steps can fail.
namespace {
struct KindTable {
  WriteKind block{nullptr, "sign block", "cas put block", "index block"};
  WriteKind foreign{nullptr, nullptr, "cas put foreign block", "index foreign block"};
  WriteKind event{"marshal event", "sign event", "cas put event", "index event block"};
  WriteKind credit{"marshal credit event", "sign credit event", "cas put credit event",
                   "index credit block"};
  WriteKind dag{"marshal dag", "sign dag", "cas put dag", "index dag block"};
  WriteKind attestation{nullptr, "sign attestation", "cas put attestation",
                        "index attestation block"};
  WriteKind tmpl{nullptr, "sign template", "cas put template", "index template block"};
  WriteKind patch{"marshal ontology patch", "sign ontology patch", "cas put ontology patch",
                  "index ontology patch"};
  WriteKind checkpoint{nullptr, "sign checkpoint", "cas put checkpoint", "index checkpoint"};
  WriteKind task{"marshal task event", "sign task event", "cas put task event", "index task event"};
  WriteKind receipt{nullptr, "sign receipt", "cas put receipt", "index receipt block"};
};
const KindTable kKinds;

std::string JSONString(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Runs a payload builder, wrapping its failure in the writer's marshal text.
template <typename F>
std::string Marshal(const char* what, F&& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

}  // namespace

std::string CompactJSON(std::string_view json) {
  if (json.empty()) return "null";
  if (!nlohmann::json::accept(json)) throw Error("invalid JSON");
  std::string out;
  out.reserve(json.size());
  JSONStructure structure;
  for (char c : json) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (structure.Outside(c) && space) continue;
    out.push_back(c);
  }
  return out;
}

CASWriter::CASWriter(Index* index, Store* blocks, std::string node_did,
                     std::string node_private_key)
    : index_(index), blocks_(blocks) {
  AddKey(std::move(node_did), std::move(node_private_key));
}

CASWriter::~CASWriter() {
  for (auto& [did, key] : keys_) sodium_memzero(key.data(), key.size());
}

void CASWriter::AddKey(std::string did, std::string private_key) {
  std::lock_guard lock(mu_);
  keys_[std::move(did)] = std::move(private_key);
}

void CASWriter::SetPusher(BlockPusher* pusher) {
  std::lock_guard lock(mu_);
  pusher_ = pusher;
}

std::string CASWriter::keyFor(std::string_view did) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(did);
  if (it == keys_.end()) throw Errorf("no private key held for author {}", did);
  return it->second;
}

void CASWriter::sign(const WriteKind& kind, Envelope& e) const {
  try {
    std::string key = keyFor(e.Author);
    e.Sign(key);
    sodium_memzero(key.data(), key.size());
  } catch (const std::exception& err) {
    throw Error::Wrap(kind.sign, err);
  }
}

void CASWriter::index(const WriteKind& kind, const mf::Cid& cid, const Envelope& e,
                      std::string_view fetched_from) {
  if (!index_) return;
  std::string text = cid.ToString();
  try {
    index_->IndexBlock(text, e, static_cast<int64_t>(e.Payload.size()), fetched_from);
  } catch (const std::exception& err) {
    log::Linef("[cas-writer] WARN: {} {}: {}", kind.warn, ShortCID(text), err.what());
  }
}

BlockPusher* CASWriter::pusher() const {
  std::lock_guard lock(mu_);
  return pusher_;
}

mf::Cid CASWriter::write(const WriteKind& kind, Envelope e, bool sign_it,
                         std::string_view fetched_from) {
  if (sign_it) sign(kind, e);
  mf::Cid cid;
  try {
    cid = blocks_->Put(e);
  } catch (const std::exception& err) {
    throw Error::Wrap(kind.put, err);
  }
  index(kind, cid, e, fetched_from);
  if (BlockPusher* p = pusher()) p->ProvideAsync(cid);
  return cid;
}

CASWriter::ErasureWrite CASWriter::WriteCreditEventWithErasure(std::string_view peer_did,
                                                               std::string_view event_json) {
  std::string payload = Marshal(kKinds.credit.marshal, [&] { return CompactJSON(event_json); });
  Envelope e = NewEnvelope(kTypeEvent, std::string(peer_did), std::move(payload));
  sign(kKinds.credit, e);
  ErasureStoreResult stored;
  try {
    stored = ErasureStore(*blocks_, e);
  } catch (const std::exception& err) {
    throw Error::Wrap("erasure store", err);
  }
  index(kKinds.credit, stored.CID, e, "local");
  // A small envelope stored without shards is not announced.
  if (BlockPusher* p = pusher(); p && !stored.Shards.empty()) {
    DistributeShards(*p, stored.CID, stored.Shards);
  }
  return {stored.CID, stored.Shards};
}

void DistributeShards(BlockPusher& pusher, const mf::Cid& root,
                      const std::vector<mf::Cid>& shards) {
  pusher.ProvideAsync(root);
  for (const auto& s : shards) pusher.ProvideAsync(s);
  log::Linef("[cas-distribute] provided root {} + {} shards to DHT", root.ToString().substr(0, 16),
             shards.size());
}

mf::Cid CASWriter::WriteTypedBlock(std::string_view author, BlockType type, std::string payload) {
  return write(kKinds.block, NewEnvelope(type, std::string(author), std::move(payload)), true,
               "local");
}

mf::Cid CASWriter::WriteForeignBlock(std::string_view author, BlockType type, std::string payload,
                                     int64_t timestamp) {
  Envelope e = NewEnvelope(type, std::string(author), std::move(payload));
  e.Timestamp = timestamp;
  return write(kKinds.foreign, std::move(e), false, "remote");
}

mf::Cid CASWriter::WriteEvent(std::string_view author, std::string_view event_type,
                              std::string_view payload_json, std::string signature) {
  std::string payload = Marshal(kKinds.event.marshal, [&] {
    return "{\"event_type\":" + JSONString(event_type) +
           ",\"payload\":" + CompactJSON(payload_json) + "}";
  });
  Envelope e = NewEnvelope(kTypeEvent, std::string(author), std::move(payload));
  bool sign = signature.empty();
  if (!sign) e.Signature = std::move(signature);
  return write(kKinds.event, std::move(e), sign, "local");
}

mf::Cid CASWriter::WriteCreditEvent(std::string_view peer_did, std::string_view event_json) {
  std::string payload = Marshal(kKinds.credit.marshal, [&] { return CompactJSON(event_json); });
  return write(kKinds.credit, NewEnvelope(kTypeEvent, std::string(peer_did), std::move(payload)),
               true, "local");
}

mf::Cid CASWriter::WriteDAG(std::string_view author, std::string_view graph_json) {
  std::string payload = Marshal(kKinds.dag.marshal, [&] { return CompactJSON(graph_json); });
  return write(kKinds.dag, NewEnvelope(kTypeDAGGraph, std::string(author), std::move(payload)),
               true, "local");
}

mf::Cid CASWriter::WriteAttestation(std::string_view author, std::string payload) {
  return write(kKinds.attestation,
               NewEnvelope(kTypeAttestation, std::string(author), std::move(payload)), true,
               "local");
}

mf::Cid CASWriter::WriteTemplate(std::string_view author, std::string payload) {
  return write(kKinds.tmpl, NewEnvelope(kTypeTemplate, std::string(author), std::move(payload)),
               true, "local");
}

mf::Cid CASWriter::WriteOntologyPatch(std::string_view author, std::string_view patch_json) {
  std::string payload = Marshal(kKinds.patch.marshal, [&] { return CompactJSON(patch_json); });
  return write(kKinds.patch,
               NewEnvelope(kTypeOntologyPatch, std::string(author), std::move(payload)), true,
               "local");
}

mf::Cid CASWriter::WriteCheckpoint(std::string_view author, std::string payload,
                                   const std::vector<mf::Cid>& links) {
  return write(kKinds.checkpoint,
               NewEnvelope(kTypeCheckpoint, std::string(author), std::move(payload), links), true,
               "local");
}

mf::Cid CASWriter::WriteTaskEvent(std::string_view author, std::string_view task_id,
                                  std::string_view action, std::string_view payload_json) {
  std::string payload = Marshal(kKinds.task.marshal, [&] {
    return "{\"action\":" + JSONString(action) +
           ",\"event_type\":" + JSONString("task_" + std::string(action)) +
           ",\"payload\":" + CompactJSON(payload_json) + ",\"task_id\":" + JSONString(task_id) +
           "}";
  });
  return write(kKinds.task, NewEnvelope(kTypeEvent, std::string(author), std::move(payload)), true,
               "local");
}

mf::Cid CASWriter::WriteReceipt(std::string_view author, std::string payload) {
  return write(kKinds.receipt,
               NewEnvelope(kTypeKnowledgeReceipt, std::string(author), std::move(payload)), true,
               "local");
}

}  // namespace velk::cas
