#include "internal/cas/store.h"

#include <mutex>

#include "internal/base/fs.h"
#include "internal/identity/identity.h"

namespace velk::cas {

KeyResolver DIDKeyResolver() {
  return [](std::string_view did) { return identity::DIDToPublicKey(did); };
}

std::string DatastoreFolder(const std::string& data_dir) {
  return fs::Join(fs::Join(data_dir, "cas"), "blocks");
}

mf::Cid EnvelopeCID(const mf::Cid& listed) { return mf::Cid(1, mf::kCodecDagCBOR, listed.Hash()); }

namespace {

// What a failed signature check says at each step; the author's DID stands between the two
// parts of a text, and the wrapped cause follows no_key and verify_error.
struct SignatureTexts {
  std::string_view no_signature[2];
  std::string_view no_key;
  std::string_view verify_error;
  std::string_view invalid[2];
};

constexpr SignatureTexts kReadTexts{
    {"TAMPER DETECTED: block from ", " has no signature (stripped or forged)"},
    "unverifiable block: cannot resolve key for author ",
    "signature verification error",
    {"TAMPER DETECTED: invalid signature for author ", " on block"}};

constexpr SignatureTexts kPutTexts{{"verified put: block from ", " has no signature (rejected)"},
                                   "verified put: cannot resolve key for author ",
                                   "verified put: verify",
                                   {"verified put: invalid signature for author ", ""}};

// Accepts without a resolver; otherwise the envelope must carry a signature that verifies
// under its author's key.
void CheckSignature(const Envelope& e, const KeyResolver& resolver, const SignatureTexts& t) {
  if (!resolver) return;
  if (e.Signature.empty()) {
    throw Errorf("{}{}{}", t.no_signature[0], e.Author, t.no_signature[1]);
  }
  std::string key;
  try {
    key = resolver(e.Author);
  } catch (const std::exception& err) {
    throw Error::Wrapf(err, "{}{}: ", t.no_key, e.Author);
  }
  bool ok;
  try {
    ok = e.Verify(key);
  } catch (const std::exception& err) {
    throw Error::Wrap(t.verify_error, err);
  }
  if (!ok) throw Errorf("{}{}{}", t.invalid[0], e.Author, t.invalid[1]);
}

}  // namespace

void VerifySignatureOnRead(const Envelope& e, const KeyResolver& resolver) {
  CheckSignature(e, resolver, kReadTexts);
}

std::unique_ptr<Store> Store::NewStore(const std::string& folder) {
  return std::unique_ptr<Store>(new Store(Blockstore::Open(folder)));
}

mf::Cid Store::Put(const Envelope& e) {
  if (closed_.load()) throw Error("store closed");
  std::pair<mf::Cid, std::string> computed;
  try {
    computed = e.ComputeCID();
  } catch (const std::exception& err) {
    throw Error::Wrap("compute cid", err);
  }
  if (computed.second.size() > kMaxBlockSize) {
    throw Errorf("block too large: {} > {}", computed.second.size(), kMaxBlockSize);
  }
  // An unsigned envelope's full encoding is its signable bytes: no second encoding.
  std::string bytes = e.Signature.empty() ? std::move(computed.second) : e.Marshal();
  try {
    bs_->Put(Block{computed.first, std::move(bytes)});
  } catch (const std::exception& err) {
    throw Error::Wrap("blockstore put", err);
  }
  return computed.first;
}

Block Store::GetRaw(const mf::Cid& cid) {
  std::optional<std::string> bytes;
  try {
    bytes = bs_->Get(cid);
  } catch (const std::exception& err) {
    throw Error::Wrap("blockstore get", err);
  }
  if (!bytes) throw Error::Wrap("blockstore get", Error(ErrBlockNotFound));
  return Block{cid, std::move(*bytes)};
}

Envelope Store::Get(const mf::Cid& cid) {
  VerifiedCache& cache = bs_->Verified();
  if (auto hit = cache.Find(cid)) return *hit;
  // Read before the disk read: a delete from here on keeps this read out of the cache.
  const uint64_t generation = cache.Generation();
  KeyResolver resolver = Resolver();
  Block block = GetRaw(cid);
  Envelope e;
  try {
    e = UnmarshalEnvelope(block.Data);
  } catch (const std::exception& err) {
    throw Error::Wrap("unmarshal", err);
  }
  mf::Cid got;
  try {
    got = e.ComputeCID().first;
  } catch (const std::exception& err) {
    throw Error::Wrap("recompute cid", err);
  }
  if (!(got == cid)) {
    throw Errorf("CID integrity check failed: stored data tampered (expected {}, got {})",
                 ShortCID(cid.ToString()), ShortCID(got.ToString()));
  }
  try {
    VerifySignatureOnRead(e, resolver);
  } catch (const std::exception& err) {
    throw Error::Wrap("signature check", err);
  }
  auto verified = std::make_shared<const Envelope>(std::move(e));
  cache.Insert(cid, verified, block.Data.size() + sizeof(Envelope), generation);
  return *verified;
}

bool Store::Has(const mf::Cid& cid) { return bs_->Has(cid); }

void Store::Delete(const mf::Cid& cid) { bs_->Delete(cid); }

std::vector<mf::Cid> Store::AllKeys() {
  std::vector<mf::Cid> keys;
  bs_->ForEachKey([&](const mf::Cid& c) {
    keys.push_back(c);
    return true;
  });
  return keys;
}

void Store::SetKeyResolver(KeyResolver resolver) {
  std::unique_lock lock(resolver_mu_);
  resolver_ = std::move(resolver);
  // What was verified under the old checks is read and checked again. A read already under
  // way with the old resolver finds the generation moved and keeps its result out.
  bs_->Verified().Clear();
}

KeyResolver Store::Resolver() const {
  std::shared_lock lock(resolver_mu_);
  return resolver_;
}

uint64_t Store::Size() { return bs_->DiskUsage(); }

void Store::Close() {
  if (closed_.exchange(true)) return;
  bs_->Close();
}

Block VerifiedBlockstore::Get(const mf::Cid& cid) {
  std::optional<std::string> bytes = inner_.Get(cid);
  if (!bytes) throw Error(ErrBlockNotFound);
  Envelope e;
  try {
    e = UnmarshalEnvelope(*bytes);
  } catch (const std::exception& err) {
    throw Error::Wrap("verified get: unmarshal", err);
  }
  mf::Cid got;
  try {
    got = e.ComputeCID().first;
  } catch (const std::exception& err) {
    throw Error::Wrap("verified get: recompute cid", err);
  }
  if (!(got == cid)) throw Error("verified get: CID integrity failed (tampered data)");
  try {
    VerifySignatureOnRead(e, resolver_);
  } catch (const std::exception& err) {
    throw Error::Wrap("verified get", err);
  }
  return Block{cid, std::move(*bytes)};
}

void VerifiedBlockstore::Put(const Block& block) {
  Envelope e;
  try {
    e = UnmarshalEnvelope(block.Data);
  } catch (const std::exception& err) {
    throw Error::Wrap("verified put: unmarshal", err);
  }
  mf::Cid computed;
  try {
    computed = e.ComputeCID().first;
  } catch (const std::exception& err) {
    throw Error::Wrap("verified put: compute cid", err);
  }
  if (!(computed == block.Cid)) {
    throw Errorf("verified put: CID mismatch: computed {} != block {}", computed.ToString(),
                 block.Cid.ToString());
  }
  CheckSignature(e, resolver_, kPutTexts);
  inner_.Put(block);
}

void VerifiedBlockstore::PutMany(const std::vector<Block>& blocks) {
  for (const auto& b : blocks) Put(b);
}

}  // namespace velk::cas
