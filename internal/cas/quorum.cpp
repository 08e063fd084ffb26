#include "internal/cas/quorum.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/base/log.h"

namespace velk::cas {
namespace {

std::string sha256(const std::string& b) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Replaces the stored bytes under cid with good, keeping a rescue copy until the new bytes
// read back. Failures are ignored: the rescue copy then stays, so good bytes are never lost.
void replace(Store& blocks, const mf::Cid& cid, const std::string& good) {
  auto& raw = blocks.RawBlockstore();
  try {
    mf::Cid rescue = mf::Cid::Sum(mf::kCodecRaw, good);
    raw.Put(Block{rescue, good});
    raw.Delete(cid);
    raw.Put(Block{cid, good});
    if (raw.Get(cid) == good) raw.Delete(rescue);
  } catch (const std::exception&) {
  }
}

}  // namespace

QuorumResult QuorumRead(Store& blocks, BlockFetcher& fetcher, const mf::Cid& cid, int k,
                        std::chrono::milliseconds limit) {
  if (k <= 0) k = 3;
  QuorumResult r;
  std::optional<Envelope> local;
  std::optional<std::string> local_bytes;  // as stored, which a re-encoding could hide
  try {
    local = blocks.Get(cid);
    r.LocalCID = cid;
    local_bytes = blocks.RawBlockstore().Get(cid);
  } catch (const std::exception&) {
  }

  // The reports; the state is shared so that a late report after a return finds it alive.
  struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    std::vector<std::string> got;
  };
  auto rep = std::make_shared<Reports>();
  rep->pending = k;
  for (int i = 0; i < k; i++) {
    fetcher.FetchAsync(cid, i, limit, [rep](std::optional<std::string> bytes) {
      std::lock_guard lock(rep->mu);
      if (bytes) rep->got.push_back(std::move(*bytes));
      rep->pending--;
      rep->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(rep->mu);
    rep->cv.wait(lock, [&] { return rep->pending == 0; });
  }

  std::map<std::string, std::pair<std::string, int>> votes;  // by SHA-256 of the bytes
  for (auto& b : rep->got) {
    r.Total++;
    auto& v = votes[sha256(b)];
    if (v.second == 0) v.first = std::move(b);
    v.second++;
  }
  auto no_winner = [&](std::string err) {
    if (local) {
      r.Block = local;
    } else {
      r.Err = std::move(err);
    }
    return r;
  };
  if (r.Total == 0) return no_winner("quorum read: no peers responded and no local copy");
  const std::string* winner = nullptr;
  for (const auto& [h, v] : votes) {
    if (v.second >= r.Total / 2 + 1) {
      winner = &v.first;
      r.Votes = v.second;
    }
  }
  if (winner == nullptr)
    return no_winner(fmt::format("quorum read: no majority (split brain, {} responses)", r.Total));

  Envelope e;
  try {
    e = UnmarshalEnvelope(*winner);
  } catch (const std::exception& err) {
    r.Err = std::string("quorum read: unmarshal winner: ") + err.what();
    return r;
  }
  try {
    if (e.ComputeCID().first != cid) {
      r.Err = "quorum read: CID mismatch (quorum data does not hash to requested CID)";
      return r;
    }
  } catch (const std::exception& err) {
    r.Err = std::string("quorum read: compute cid: ") + err.what();
    return r;
  }
  if (auto resolver = blocks.Resolver()) {
    try {
      VerifySignatureOnRead(e, resolver);
    } catch (const std::exception& err) {
      r.Err = err.what();
      return r;
    }
  }
  r.QuorumCID = cid;
  r.Block = e;
  if (!local) {
    replace(blocks, cid, *winner);
    return r;
  }
  // The stored bytes are compared, not their re-encoding: a copy that gained bytes the decoder
  // skips still reads and re-encodes to the winner, yet it is not what the network holds.
  r.Trusted = (local_bytes ? *local_bytes : local->Marshal()) == *winner;
  if (!r.Trusted) {
    log::Linef(
        "[cas-quorum] LOCAL TAMPER DETECTED for {} — replacing with quorum consensus "
        "({}/{} votes)",
        ShortCID(cid.ToString()), r.Votes, r.Total);
    replace(blocks, cid, *winner);
  }
  return r;
}

}  // namespace velk::cas
