#include "internal/cas/api.h"

#include <charconv>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/cas/gc.h"
#include "lib/multiformats/base.h"

namespace velk::cas {
namespace {

constexpr double kMiB = 1048576.0;

Reply Err(int status, std::string message, std::string suggestion = {}) {
  nlohmann::ordered_json body;
  body["message"] = std::move(message);
  if (!suggestion.empty()) body["suggestion"] = std::move(suggestion);
  return Reply{status, std::move(body)};
}

// A whole decimal number, as strconv.Atoi reads it; nullopt for anything else.
std::optional<int64_t> Atoi(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  std::string_view t = *s;
  if (t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json BlockMetaJSON(const BlockMeta& m) {
  nlohmann::ordered_json j;
  j["cid"] = m.CID;
  j["block_type"] = m.BlockType;
  j["author"] = m.Author;
  j["size"] = m.Size;
  j["timestamp"] = m.Timestamp;
  j["pinned"] = m.Pinned;
  j["replicas"] = m.Replicas;
  j["verified"] = m.Verified;
  if (!m.FetchedFrom.empty()) j["fetched_from"] = m.FetchedFrom;
  return j;
}

nlohmann::ordered_json BlockStatsJSON(const BlockStats& s) {
  nlohmann::ordered_json j;
  j["total_blocks"] = s.TotalBlocks;
  j["total_size_bytes"] = s.TotalSizeBytes;
  j["pinned_blocks"] = s.PinnedBlocks;
  j["verified_count"] = s.VerifiedCount;
  return j;
}

int64_t ReapplyOntologyPatches(Store& blocks, const PatchApplier& apply) {
  int64_t applied = 0;
  for (const mf::Cid& key : blocks.AllKeys()) {
    Envelope e;
    const mf::Cid cid = EnvelopeCID(key);
    try {
      e = blocks.Get(cid);
    } catch (const std::exception&) {
      continue;  // fails a read check (or is not an envelope)
    }
    if (e.Type != kTypeOntologyPatch) continue;
    if (apply(cid.ToString(), e.Payload)) ++applied;
  }
  if (applied > 0) log::Linef("[recover] rebuilt ontology from {} CAS patches", applied);
  return applied;
}

std::string API::sizeMB() {
  if (!blocks_) return "0.00";
  try {
    return fmt::format("{:.2f}", static_cast<double>(blocks_->Size()) / kMiB);
  } catch (const std::exception&) {
    return "0.00";
  }
}

std::optional<int64_t> API::usedBytes() {
  try {
    if (index_) return index_->GetBlockStats().TotalSizeBytes;
    if (blocks_) return static_cast<int64_t>(blocks_->Size());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Reply API::Stats() {
  if (!index_) return Err(503, "CAS not initialized");
  BlockStats stats;
  try {
    stats = index_->GetBlockStats();
  } catch (const std::exception& e) {
    return Err(500, e.what());
  }
  nlohmann::ordered_json body;
  body["blocks"] = BlockStatsJSON(stats);
  body["cas_size_mb"] = sizeMB();
  body["pin_remote"] = quota_.PinRemote;
  body["quota_mb"] = quota_.StorageMB;
  return Reply{200, std::move(body)};
}

Reply API::Blocks(std::optional<std::string_view> type, std::optional<std::string_view> limit,
                  std::optional<std::string_view> offset) {
  if (!index_) return Err(503, "CAS not initialized");
  int64_t t = Atoi(type).value_or(0);
  int64_t l = Atoi(limit).value_or(50);
  if (l < 1 || l > 200) l = 50;
  int64_t o = std::max<int64_t>(0, Atoi(offset).value_or(0));
  std::vector<BlockMeta> rows;
  try {
    rows = index_->ListBlocks(t, l, o);
  } catch (const std::exception& e) {
    return Err(500, e.what());
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : rows) list.push_back(BlockMetaJSON(m));
  nlohmann::ordered_json body;
  body["blocks"] = std::move(list);
  body["count"] = rows.size();
  return Reply{200, std::move(body)};
}

Reply API::Block(std::string_view cid_text) {
  if (cid_text.empty()) return Err(400, "missing CID");
  if (!index_) return Err(503, "CAS not initialized");
  std::optional<BlockMeta> meta;
  try {
    meta = index_->GetBlockMeta(cid_text);
  } catch (const std::exception& e) {
    return Err(500, e.what());
  }
  if (!meta) return Err(404, "block not found in index");
  return Reply{200, BlockMetaJSON(*meta)};
}

Reply API::RebuildIndex() {
  if (!blocks_ || !index_) return Err(503, "CAS not initialized");
  try {
    cas::RebuildIndex(*index_, *blocks_);
  } catch (const std::exception& e) {
    return Err(500, fmt::format("rebuild failed: {}", e.what()));
  }
  nlohmann::ordered_json body;
  body["stats"] = nullptr;
  try {
    body["stats"] = BlockStatsJSON(index_->GetBlockStats());
  } catch (const std::exception&) {
  }
  body["status"] = "rebuilt";
  return Reply{200, std::move(body)};
}

Reply API::Put(std::string_view body) {
  if (!writer_) return Err(503, "CAS writer not initialized");
  int64_t type;
  std::string payload;
  try {
    auto j = velk::ParseJSON(body);
    if (!j.is_object()) throw Error("not an object");
    const auto& t = j.contains("type") ? j["type"] : nlohmann::json(0);
    if (!t.is_number_integer()) throw Error("type is not an integer");
    type = t.get<int64_t>();
    if (j.contains("payload") && !j["payload"].is_null()) {
      payload = mf::Base64Decode(j["payload"].get<std::string>());
    }
  } catch (const std::exception&) {
    return Err(400, "invalid JSON");
  }
  if (type < 1 || type > 12) return Err(400, "invalid block type (1-12)");
  if (quota_.StorageMB > 0) {
    if (auto used = usedBytes()) {
      int64_t used_mb = *used / 1048576,
              payload_mb = static_cast<int64_t>(payload.size()) / 1048576;
      if (used_mb + payload_mb >= quota_.StorageMB) {
        return Err(507,
                   fmt::format("CAS storage quota exceeded: {} MB used of {} MB", used_mb,
                               quota_.StorageMB),
                   "Free space with /api/cas/gc or increase quota in config.json");
      }
    }
  }
  mf::Cid cid;
  try {
    cid = writer_->WriteTypedBlock(node_did_, static_cast<BlockType>(type), std::move(payload));
  } catch (const std::exception& e) {
    return Err(500, e.what());
  }
  nlohmann::ordered_json reply;
  reply["cid"] = cid.ToString();
  reply["status"] = "stored";
  return Reply{200, std::move(reply)};
}

Reply API::Quota() {
  nlohmann::ordered_json body;
  body["bandwidth_kbps"] = quota_.BandwidthKbps;
  body["intelligence_pct"] = quota_.IntelligencePct;
  body["pin_remote"] = quota_.PinRemote;
  body["relay_enabled"] = quota_.RelayEnabled;
  body["storage_mb"] = quota_.StorageMB;
  body["storage_used_mb"] = sizeMB();
  return Reply{200, std::move(body)};
}

Reply API::GC(std::stop_token stop) {
  if (!blocks_ || !index_) return Err(503, "CAS not initialized");
  int64_t deleted;
  try {
    deleted = cas::GC(stop, *blocks_, *index_, quota_.StorageMB, kGCMinAge, true);
  } catch (const std::exception& e) {
    return Err(500, fmt::format("gc: {}", e.what()));
  }
  if (deleted > 0) {
    try {
      cas::RebuildIndex(*index_, *blocks_);
    } catch (const std::exception&) {
      // The collection itself succeeded; the next rebuild catches up.
    }
  }
  nlohmann::ordered_json body;
  body["deleted"] = deleted;
  body["quota_mb"] = quota_.StorageMB;
  body["size_mb"] = sizeMB();
  return Reply{200, std::move(body)};
}

Reply API::Recover(const PatchApplier& apply) {
  if (!blocks_ || !index_) return Err(503, "CAS or store not initialized");
  try {
    cas::RebuildIndex(*index_, *blocks_);
  } catch (const std::exception& e) {
    return Err(500, fmt::format("rebuild index: {}", e.what()));
  }
  if (apply) {
    try {
      ReapplyOntologyPatches(*blocks_, apply);
    } catch (const std::exception& e) {
      log::Linef("[recover] WARN: ontology rebuild: {}", e.what());
    }
  }
  nlohmann::ordered_json body;
  body["status"] = "index rebuilt from CAS";
  return Reply{200, std::move(body)};
}

}  // namespace velk::cas
