#include "internal/cas/erasure.h"

#include <isa-l/erasure_code.h>

#include <array>

#include "internal/base/log.h"
#include "lib/cbor/cbor.h"

namespace velk::cas {
namespace {

constexpr int k = kDataShards;
constexpr int m = kTotalShards;

// The 14 x 10 generator (identity on top, Cauchy rows below); the same on every node.
const std::array<unsigned char, m * k>& generator() {
  static const auto a = [] {
    std::array<unsigned char, m * k> g{};
    gf_gen_cauchy1_matrix(g.data(), m, k);
    return g;
  }();
  return a;
}

// Multiplies the rows of matrix (rows x 10) with the 10 sources into dests.
void apply(const unsigned char* matrix, int rows, size_t len, std::vector<unsigned char*>& srcs,
           std::vector<unsigned char*>& dests) {
  std::vector<unsigned char> tables(32 * k * rows);
  ec_init_tables(k, rows, const_cast<unsigned char*>(matrix), tables.data());
  ec_encode_data(static_cast<int>(len), k, rows, tables.data(), srcs.data(), dests.data());
}

std::vector<std::string> parityOf(std::vector<std::string>& data, size_t len) {
  std::vector<std::string> parity(kParityShards, std::string(len, '\0'));
  std::vector<unsigned char*> srcs, dests;
  for (auto& d : data) srcs.push_back(reinterpret_cast<unsigned char*>(d.data()));
  for (auto& p : parity) dests.push_back(reinterpret_cast<unsigned char*>(p.data()));
  apply(generator().data() + k * k, kParityShards, len, srcs, dests);
  return parity;
}

}  // namespace

std::vector<std::string> ErasureEncode(std::string_view data) {
  if (data.empty()) throw Error::Wrap("split data", Error("data is empty"));
  size_t len = (data.size() + k - 1) / k;
  std::vector<std::string> shards;
  for (int i = 0; i < k; i++) {
    size_t off = std::min(data.size(), i * len);
    std::string s(data.substr(off, len));
    s.resize(len, '\0');
    shards.push_back(std::move(s));
  }
  auto parity = parityOf(shards, len);
  shards.insert(shards.end(), parity.begin(), parity.end());
  return shards;
}

std::string ErasureDecode(const std::vector<std::string>& shards, int64_t length) {
  if (shards.size() != static_cast<size_t>(m))
    throw Errorf("expected {} shards, got {}", m, shards.size());
  std::vector<int> present;
  size_t len = 0;
  for (int i = 0; i < m; i++) {
    if (shards[i].empty()) continue;
    if (len != 0 && shards[i].size() != len)
      throw Error::Wrap("reconstruct", Error("shard sizes do not match"));
    len = shards[i].size();
    present.push_back(i);
  }
  if (present.size() < static_cast<size_t>(k))
    throw Error::Wrap("reconstruct", Error("too few shards given"));

  std::vector<std::string> data(k);
  bool all_data = true;
  for (int i = 0; i < k; i++) all_data = all_data && !shards[i].empty();
  if (all_data) {
    for (int i = 0; i < k; i++) data[i] = shards[i];
  } else {
    // Invert the rows of the first 10 shards at hand; its rows rebuild the data shards.
    std::array<unsigned char, k * k> b{}, inv{};
    for (int r = 0; r < k; r++)
      for (int c = 0; c < k; c++) b[r * k + c] = generator()[present[r] * k + c];
    if (gf_invert_matrix(b.data(), inv.data(), k) != 0)
      throw Error::Wrap("reconstruct", Error("singular matrix"));
    std::vector<std::string> src(k);
    std::vector<unsigned char*> srcs, dests;
    for (int r = 0; r < k; r++) {
      src[r] = shards[present[r]];
      srcs.push_back(reinterpret_cast<unsigned char*>(src[r].data()));
    }
    for (auto& d : data) {
      d.assign(len, '\0');
      dests.push_back(reinterpret_cast<unsigned char*>(d.data()));
    }
    apply(inv.data(), k, len, srcs, dests);
  }
  // Every shard given must agree with the rebuilt data.
  auto parity = parityOf(data, len);
  for (int i = 0; i < m; i++) {
    if (shards[i].empty()) continue;
    const std::string& want = i < k ? data[i] : parity[i - k];
    if (shards[i] != want) throw Error("verification failed after reconstruction");
  }
  std::string out;
  for (const auto& d : data) out += d;
  if (length > 0 && static_cast<size_t>(length) < out.size()) out.resize(length);
  return out;
}

std::string MarshalShard(const ShardBlock& s) {
  using cbor::Value;
  return cbor::Encode(Value::Map({{Value(uint64_t{1}), Value::Bytes(s.OriginalCID.Bytes())},
                                  {Value(uint64_t{2}), Value(s.ShardIndex)},
                                  {Value(uint64_t{3}), Value(s.TotalShards)},
                                  {Value(uint64_t{4}), Value(s.DataShards)},
                                  {Value(uint64_t{5}), Value(s.OriginalLen)},
                                  {Value(uint64_t{6}), Value::Bytes(s.ShardData)}}));
}

std::optional<ShardBlock> UnmarshalShard(std::string_view bytes) {
  try {
    cbor::Value v = cbor::Decode(bytes);
    if (v.kind() != cbor::Kind::kMap) return std::nullopt;
    auto uint = [&](uint64_t key) -> const cbor::Value& {
      const cbor::Value* f = v.Find(cbor::Value(key));
      if (f == nullptr || f->kind() != cbor::Kind::kUnsigned) throw Error("missing field");
      return *f;
    };
    auto bytes_of = [&](uint64_t key) -> const std::string& {
      const cbor::Value* f = v.Find(cbor::Value(key));
      if (f == nullptr || f->kind() != cbor::Kind::kBytes) throw Error("missing field");
      return f->AsBytes();
    };
    ShardBlock s;
    s.OriginalCID = mf::Cid::FromBytes(bytes_of(1));
    s.ShardIndex = uint(2).AsUnsigned();
    s.TotalShards = uint(3).AsUnsigned();
    s.DataShards = uint(4).AsUnsigned();
    s.OriginalLen = uint(5).AsUnsigned();
    s.ShardData = bytes_of(6);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ErasureStoreResult ErasureStore(Store& blocks, const Envelope& e) {
  ErasureStoreResult r;
  try {
    r.CID = blocks.Put(e);
  } catch (const std::exception& err) {
    throw Error::Wrap("put original", err);
  }
  std::string full = e.Marshal();
  if (full.size() < kMinErasureSize) return r;
  std::vector<std::string> shards;
  try {
    shards = ErasureEncode(full);
  } catch (const std::exception& err) {
    log::Linef("[cas] WARN: erasure encode failed for {}: {}", ShortCID(r.CID.ToString()),
               err.what());
    return r;
  }
  for (int i = 0; i < m; i++) {
    try {
      ShardBlock s{.OriginalCID = r.CID,
                   .ShardIndex = static_cast<uint64_t>(i),
                   .OriginalLen = full.size(),
                   .ShardData = shards[i]};
      std::string rec = MarshalShard(s);
      mf::Cid cid = mf::Cid::Sum(mf::kCodecRaw, rec);
      blocks.RawBlockstore().Put(Block{cid, std::move(rec)});
      r.Shards.push_back(cid);
    } catch (const std::exception& err) {
      log::Linef("[cas] WARN: shard {} store failed: {}", i, err.what());
    }
  }
  return r;
}

Envelope ErasureRecover(Store& blocks, const std::vector<mf::Cid>& shard_cids) {
  if (shard_cids.size() < static_cast<size_t>(k))
    throw Errorf("need at least {} shards, got {}", k, shard_cids.size());
  std::vector<std::string> slots(m);
  int64_t length = 0;
  for (const auto& c : shard_cids) {
    std::optional<std::string> raw;
    try {
      raw = blocks.RawBlockstore().Get(c);
    } catch (const std::exception&) {
    }
    if (!raw) continue;
    auto s = UnmarshalShard(*raw);
    if (!s || s->ShardIndex >= static_cast<uint64_t>(m)) continue;
    slots[s->ShardIndex] = std::move(s->ShardData);
    length = static_cast<int64_t>(s->OriginalLen);
  }
  std::string data;
  try {
    data = ErasureDecode(slots, length);
  } catch (const std::exception& err) {
    throw Error::Wrap("erasure decode", err);
  }
  try {
    return UnmarshalEnvelope(data);
  } catch (const std::exception& err) {
    throw Error::Wrap("cbor decode", err);
  }
}

}  // namespace velk::cas
