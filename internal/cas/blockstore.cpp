#include "internal/cas/blockstore.h"

#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/config/damaged.h"

namespace velk::cas {

struct Blockstore::Impl {
  std::unique_ptr<rocksdb::DB> db;
  std::string folder;
  std::mutex put_mu;  // makes the first-come test and the write one step
};

namespace {

std::string Key(const mf::Cid& cid) { return cid.Hash().Bytes(); }

[[noreturn]] void Fail(const rocksdb::Status& s) { throw Error(s.ToString()); }

mf::Cid RawCID(const rocksdb::Slice& key) {
  return mf::Cid(1, mf::kCodecRaw, mf::DecodeMultihash(std::string_view(key.data(), key.size())));
}

}  // namespace

Blockstore::Blockstore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blockstore::~Blockstore() {
  try {
    Close();
  } catch (const std::exception&) {
    // A close error has no one left to hear it.
  }
}

namespace {

bool isWALName(const std::string& name) {
  if (!name.ends_with(".log") || name.size() == 4) return false;
  return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Copies the write-ahead logs into a time-stamped folder beside the datastore, before a
// recovery that keeps only the records ahead of the damage replaces them. Returns the folder.
std::string keepDamagedLogs(const std::string& folder) {
  const std::string aside = config::DamagedName(folder, std::time(nullptr));
  fs::MkdirAll(aside, 0700);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!isWALName(entry.path().filename().string())) continue;
    std::filesystem::copy_file(entry.path(),
                               std::filesystem::path(aside) / entry.path().filename());
  }
  return aside;
}

}  // namespace

std::unique_ptr<Blockstore> Blockstore::Open(const std::string& folder) {
  fs::MkdirAll(folder, 0700);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kZSTD;
  options.bottommost_compression = rocksdb::kZSTD;
  // Damage is an error to report, never data to skip in silence: checksums are verified, and
  // a write-ahead log that does not replay whole stops the open.
  options.paranoid_checks = true;
  options.wal_recovery_mode = rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  // Existence tests of absent blocks (every new write asks one) end at the filter.
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, folder, &db);
  if (s.IsCorruption()) {
    // The node still starts with what can be read, after saying what was lost and keeping
    // the damaged logs; the start-up check of the index then reports the missing blocks.
    std::string aside;
    try {
      aside = keepDamagedLogs(folder);
    } catch (const std::exception& e) {
      log::Linef("[cas] WARN: block store {} is damaged ({}) and its logs could not be copied: {}",
                 folder, s.ToString(), e.what());
      Fail(s);
    }
    log::Linef(
        "[cas] WARN: block store {} is damaged: {}; its write-ahead logs are kept in {}; "
        "opening with the records before the damage",
        folder, s.ToString(), aside);
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    s = rocksdb::DB::Open(options, folder, &db);
  }
  if (!s.ok()) Fail(s);
  auto impl = std::make_unique<Impl>();
  impl->db.reset(db);
  impl->folder = folder;
  return std::unique_ptr<Blockstore>(new Blockstore(std::move(impl)));
}

void Blockstore::Put(const Block& block) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  std::string key = Key(block.Cid);
  std::lock_guard put(impl_->put_mu);
  rocksdb::PinnableSlice existing;  // pinned in the block cache: no copy of a large value
  rocksdb::Status s =
      impl_->db->Get(rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(), key, &existing);
  if (s.ok()) return;
  if (!s.IsNotFound()) Fail(s);
  s = impl_->db->Put(rocksdb::WriteOptions(), key, block.Data);
  if (!s.ok()) Fail(s);
}

std::optional<std::string> Blockstore::Get(const mf::Cid& cid) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  std::string value;
  rocksdb::Status s = impl_->db->Get(rocksdb::ReadOptions(), Key(cid), &value);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) Fail(s);
  return value;
}

bool Blockstore::Has(const mf::Cid& cid) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  rocksdb::PinnableSlice value;
  rocksdb::Status s =
      impl_->db->Get(rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(), Key(cid), &value);
  if (s.IsNotFound()) return false;
  if (!s.ok()) Fail(s);
  return true;
}

std::optional<size_t> Blockstore::GetSize(const mf::Cid& cid) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  rocksdb::PinnableSlice value;
  rocksdb::Status s =
      impl_->db->Get(rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(), Key(cid), &value);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) Fail(s);
  return value.size();
}

void Blockstore::Delete(const mf::Cid& cid) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  std::lock_guard put(impl_->put_mu);
  rocksdb::Status s = impl_->db->Delete(rocksdb::WriteOptions(), Key(cid));
  // Erased even when the delete failed: the bytes on disk are then in doubt.
  verified_.Erase(cid);
  if (!s.ok()) Fail(s);
}

void Blockstore::ForEach(const std::function<bool(const mf::Cid&, std::string_view)>& fn) {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    mf::Cid cid;
    try {
      cid = RawCID(it->key());
    } catch (const std::exception&) {
      continue;  // not a key this store wrote
    }
    if (!fn(cid, std::string_view(it->value().data(), it->value().size()))) return;
  }
  if (!it->status().ok()) Fail(it->status());
}

void Blockstore::ForEachKey(const std::function<bool(const mf::Cid&)>& fn) {
  // RocksDB reads values with their keys either way; the listing stays one pass.
  ForEach([&](const mf::Cid& cid, std::string_view) { return fn(cid); });
}

void Blockstore::Compact() {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  rocksdb::Status s = impl_->db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  if (!s.ok()) Fail(s);
}

uint64_t Blockstore::DiskUsage() {
  std::shared_lock life(life_mu_);
  if (!impl_->db) throw Error(ErrDatastoreClosed);
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(impl_->folder, ec)) {
    std::error_code fec;
    if (entry.is_regular_file(fec)) {
      auto n = entry.file_size(fec);
      if (!fec) total += n;
    }
  }
  if (ec) throw Errorf("disk usage of {}: {}", impl_->folder, ec.message());
  return total;
}

void Blockstore::Close() {
  std::unique_lock life(life_mu_);
  verified_.Clear();
  if (!impl_ || !impl_->db) return;
  rocksdb::Status s = impl_->db->Close();
  impl_->db.reset();
  if (!s.ok()) Fail(s);
}

}  // namespace velk::cas
