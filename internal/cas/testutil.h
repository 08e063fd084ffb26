// Helpers shared by the content store's tests: key pairs with their did:key DIDs, a resolver
// over them, an in-memory block index and temporary folders.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "internal/cas/index.h"
#include "internal/cas/store.h"
#include "lib/multiformats/base.h"

namespace velk::cas::testing {

struct Key {
  std::string priv, pub, did;
};

inline Key NewKey() {
  Key k;
  k.pub.resize(32);
  k.priv.resize(64);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.pub.data()),
                      reinterpret_cast<unsigned char*>(k.priv.data()));
  k.did = "did:key:z" + mf::Base58Encode(std::string("\xed\x01", 2) + k.pub);
  return k;
}

// Turns any did:key DID of an Ed25519 key into its key, as the daemon's resolver does.
inline KeyResolver DIDKeyResolver() {
  return [](std::string_view did) -> std::string {
    if (did.substr(0, 9) != "did:key:z") throw Error("invalid did:key format");
    std::string raw = mf::Base58Decode(did.substr(9));
    if (raw.size() != 34 || raw.substr(0, 2) != std::string("\xed\x01", 2)) {
      throw Error("invalid multicodec: expected 0xed01 for Ed25519");
    }
    return raw.substr(2);
  };
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velk-cas-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The block index in memory, with the table's size check.
class MemIndex : public Index {
 public:
  void IndexBlock(std::string_view cid, const Envelope& e, int64_t size,
                  std::string_view from) override {
    if (size <= 0 || size > 4194304) {
      throw Errorf("index block {}: CHECK constraint failed: size > 0 AND size <= 4194304",
                   ShortCID(cid));
    }
    std::lock_guard l(mu_);
    rows_[std::string(cid)] = BlockMeta{
        std::string(cid), e.Type, e.Author, size, e.Timestamp, false, 0, false, std::string(from)};
  }
  void SetBlockVerified(std::string_view cid) override {
    with(cid, [](BlockMeta& m) { m.Verified = true; });
  }
  void SetBlockPinned(std::string_view cid, bool p) override {
    with(cid, [&](BlockMeta& m) { m.Pinned = p; });
  }
  void SetBlockReplicas(std::string_view cid, int64_t n) override {
    with(cid, [&](BlockMeta& m) { m.Replicas = n; });
  }
  void DeleteBlockIndex(std::string_view cid) override {
    std::lock_guard l(mu_);
    rows_.erase(std::string(cid));
  }
  std::optional<BlockMeta> GetBlockMeta(std::string_view cid) override {
    std::lock_guard l(mu_);
    auto it = rows_.find(std::string(cid));
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<BlockMeta> ListBlocks(int64_t type, int64_t limit, int64_t offset) override {
    std::lock_guard l(mu_);
    std::vector<BlockMeta> out;
    for (const auto& [k, m] : rows_)
      if (type <= 0 || m.BlockType == type) out.push_back(m);
    std::stable_sort(out.begin(), out.end(),
                     [](auto& a, auto& b) { return a.Timestamp > b.Timestamp; });
    if (offset > 0) out.erase(out.begin(), out.begin() + std::min<size_t>(offset, out.size()));
    if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    return out;
  }
  BlockStats GetBlockStats() override {
    std::lock_guard l(mu_);
    BlockStats s;
    for (const auto& [k, m] : rows_) {
      ++s.TotalBlocks;
      s.TotalSizeBytes += m.Size;
      s.PinnedBlocks += m.Pinned;
      s.VerifiedCount += m.Verified;
    }
    return s;
  }
  int64_t RebuildBlockIndex(const std::function<void(const RowSink&)>& walk) override {
    std::map<std::string, BlockMeta> fresh;
    int64_t n = 0;
    try {
      walk([&](const RebuiltRow& r) {
        if (r.Size <= 0) return false;
        fresh[r.CID] =
            BlockMeta{r.CID, r.BlockType, r.Author, r.Size, r.Timestamp, false, 0, true, ""};
        ++n;
        return true;
      });
    } catch (const std::exception& e) {
      throw Error::Wrap("list cas keys", e);
    }
    std::lock_guard l(mu_);
    rows_ = std::move(fresh);
    return n;
  }

 private:
  template <typename F>
  void with(std::string_view cid, F f) {
    std::lock_guard l(mu_);
    if (auto it = rows_.find(std::string(cid)); it != rows_.end()) f(it->second);
  }
  std::mutex mu_;
  std::map<std::string, BlockMeta> rows_;
};

}  // namespace velk::cas::testing
