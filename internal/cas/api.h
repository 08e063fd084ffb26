// The content store's side of the local API routes under "/api/cas/": each operation takes
// the request's values and returns the status and JSON body to send, so that the daemon's
// handlers only parse the request, call one operation and write the reply. (The quorum read
// belongs to the block exchange and is not here.)
//
// Thread-safety: safe for concurrent use; each call takes the locks of the stores it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/cas/index.h"
#include "internal/cas/store.h"
#include "internal/cas/writer.h"

namespace velk::cas {

// The quota settings ("quota" in config.json).
struct QuotaSettings {
  int64_t StorageMB = 500;
  int64_t BandwidthKbps = 1024;
  int64_t IntelligencePct = 10;
  bool RelayEnabled = true;
  bool PinRemote = true;
};

struct Reply {
  int Status = 200;
  nlohmann::ordered_json Body;
};

nlohmann::ordered_json BlockMetaJSON(const BlockMeta& m);
nlohmann::ordered_json BlockStatsJSON(const BlockStats& s);

// Re-applies one ontology patch block (its envelope CID and JSON payload); returns whether it
// was applied without error.
using PatchApplier = std::function<bool(const std::string& cid, const std::string& payload)>;

// The ontology's half of a recovery, provided (Services::Provide) by the feature that keeps the
// ontology; the recover route finds it there.
struct OntologyRecovery {
  PatchApplier Apply;
};

// Reads every block that passes the block store's checks under its envelope CID and hands the
// payload of each ontology patch (type 6) to apply. Prints "[recover] rebuilt ontology from %d
// CAS patches" when at least one applied. Throws when the store cannot be listed.
int64_t ReapplyOntologyPatches(Store& blocks, const PatchApplier& apply);

class API {
 public:
  // Any of blocks, index and writer may be null (not initialised); the replies say so.
  API(Store* blocks, Index* index, CASWriter* writer, QuotaSettings quota, std::string node_did)
      : blocks_(blocks),
        index_(index),
        writer_(writer),
        quota_(quota),
        node_did_(std::move(node_did)) {}

  // GET /api/cas/stats
  Reply Stats();
  // GET /api/cas/blocks?type=&limit=&offset= (absent values as nullopt)
  Reply Blocks(std::optional<std::string_view> type, std::optional<std::string_view> limit,
               std::optional<std::string_view> offset);
  // GET /api/cas/blocks/<cid>: the rest of the path, unparsed
  Reply Block(std::string_view cid_text);
  // POST /api/cas/rebuild-index
  Reply RebuildIndex();
  // POST /api/cas/put with the request body
  Reply Put(std::string_view body);
  // GET /api/cas/quota
  Reply Quota();
  // POST /api/cas/gc; stop is the daemon's root context limited to 5 minutes
  Reply GC(std::stop_token stop);
  // POST /api/cas/recover; apply re-applies ontology patches (may be empty)
  Reply Recover(const PatchApplier& apply);

 private:
  std::string sizeMB();
  // Quota use in bytes as collection measures it: the block index's total.
  std::optional<int64_t> usedBytes();

  Store* blocks_;
  Index* index_;
  CASWriter* writer_;
  QuotaSettings quota_;
  std::string node_did_;
};

}  // namespace velk::cas
