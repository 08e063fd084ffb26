#include "internal/bundle/transfer.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/bundle/pit.h"
#include "internal/identity/identity.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/core/stream.h"

namespace velk::bundle {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr size_t kPiece = 65536;

BundleManifest manifestFrom(const json& j) {
  BundleManifest m;
  if (!j.is_object()) return m;
  m.TaskID = j.value("task_id", "");
  m.Name = j.value("name", "");
  m.Hash = j.value("hash", "");
  m.Size = j.value("size", int64_t{0});
  if (j.contains("metadata") && j["metadata"].is_object()) {
    m.Metadata = j["metadata"].get<std::map<std::string, std::string>>();
  }
  return m;
}

ojson manifestJSON(const BundleManifest& m) {
  ojson o{{"task_id", m.TaskID},
          {"name", m.Name},
          {"hash", m.Hash},
          {"size", m.Size},
          {"files", nullptr}};
  if (!m.Metadata.empty()) o["metadata"] = m.Metadata;
  return o;
}

std::string ack(bool accepted, const std::string& error = "") {
  ojson o{{"accepted", accepted}};
  if (!error.empty()) o["error"] = error;
  return o.dump();
}

struct Ack {
  bool Accepted = false;
  std::string Error;
};

Ack parseAck(const std::string& text) {
  json j = velk::ParseJSON(text);
  if (!j.is_object()) throw velk::Error("json: answer is not an object");
  return {j.value("accepted", false), j.value("error", "")};
}

// Reads up to size bytes, stopping at the end of the stream; all bytes read count.
boost::asio::awaitable<std::string> readBody(libp2p::Stream& s, int64_t size) {
  std::string data;
  data.reserve(static_cast<size_t>(size));
  char buf[kPiece];
  while (static_cast<int64_t>(data.size()) < size) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(size) - data.size());
    size_t n = co_await s.ReadSome(std::span<char>(buf, want));
    if (n == 0) break;
    data.append(buf, n);
  }
  co_return data;
}

boost::asio::awaitable<void> writeBody(libp2p::Stream& s, std::string_view data) {
  for (size_t at = 0; at < data.size(); at += kPiece) {
    co_await s.Write(data.substr(at, kPiece));
  }
}

// Checks a received bundle before anything is stored; the error text says why not.
std::optional<std::string> refuseBytes(const std::string& data, const std::string& want_hash,
                                       const std::string& task_id, bool opener) {
  std::string got = HexSHA256(data);
  if (got != want_hash) return fmt::format("hash mismatch: want {} got {}", want_hash, got);
  if (!IsValidPit(data)) {
    return opener ? fmt::format("received non-.pit payload for task {}", task_id)
                  : fmt::format("received non-.pit payload for task {} (no magic bytes)", task_id);
  }
  return std::nullopt;
}

class fileBook : public TaskBook {
 public:
  explicit fileBook(std::string dir) : dir_(std::move(dir)) {}

  std::optional<TaskParties> Parties(const std::string& id) override {
    check(id);
    std::lock_guard lock(mu_);
    return readMeta(id).second;
  }
  void SetTaskBundle(const std::string& id, const std::string& data, const std::string& hash,
                     const TaskParties& parties) override {
    check(id);
    std::lock_guard lock(mu_);
    fs::MkdirAll(dir_, 0700);
    TaskParties p = readMeta(id).second;
    if (p.Publisher.empty()) p.Publisher = parties.Publisher;
    if (p.Claimant.empty()) p.Claimant = parties.Claimant;
    fs::WriteFileAtomic(path(id, ".pit"), data, 0600);
    json meta{{"hash", hash}, {"publisher", p.Publisher}, {"claimant", p.Claimant}};
    fs::WriteFileAtomic(path(id, ".json"), meta.dump(), 0600);
  }
  std::optional<StoredBundle> GetTaskBundle(const std::string& id) override {
    check(id);
    std::lock_guard lock(mu_);
    auto data = fs::ReadFile(path(id, ".pit"));
    if (!data || data->empty()) return std::nullopt;
    return StoredBundle{std::move(*data), readMeta(id).first};
  }

 private:
  static void check(const std::string& id) {
    if (!IsValidTaskID(id)) throw Errorf("invalid task id format: {}", id);
  }
  std::string path(const std::string& id, const char* ext) const {
    return fs::SafeJoin(dir_, id + ext);
  }
  std::pair<std::string, TaskParties> readMeta(const std::string& id) const {
    auto text = fs::ReadFile(path(id, ".json"));
    if (!text) return {};
    json j = velk::ParseJSONOrDiscard(*text);
    if (!j.is_object()) return {};
    return {j.value("hash", ""), TaskParties{j.value("publisher", ""), j.value("claimant", "")}};
  }

  std::string dir_;
  std::mutex mu_;
};

}  // namespace

std::string EncodeBundleManifest(const BundleManifest& m) { return manifestJSON(m).dump(); }

std::shared_ptr<TaskBook> NewFileTaskBook(std::string dir) {
  return std::make_shared<fileBook>(std::move(dir));
}

std::optional<std::string> PeerOfDID(std::string_view did) {
  try {
    std::string key = identity::DIDToPublicKey(did);
    if (key.size() != 32) return std::nullopt;
    return mf::PeerId::FromEd25519PublicKey(key).ToString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<void> WriteFrame(libp2p::Stream& s, std::string_view text) {
  if (text.size() > kMaxFrame) {
    throw Errorf("knowledge-sync: payload too large ({} bytes)", text.size());
  }
  const uint32_t n = static_cast<uint32_t>(text.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  co_await s.Write(std::string_view(len, 4));
  co_await s.Write(text);
}

boost::asio::awaitable<std::string> ReadFrame(libp2p::Stream& s) {
  char len[4];
  co_await s.ReadFull(std::span<char>(len, 4));
  const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(len[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(len[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(len[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(len[3]));
  if (n > kMaxFrame) throw Errorf("knowledge-sync: message too large ({} bytes)", n);
  std::string body(n, '\0');
  co_await s.ReadFull(std::span<char>(body.data(), n));
  co_return body;
}

Transfer::Transfer(std::shared_ptr<TaskBook> book,
                   std::function<void(const std::string&, const std::string&, int64_t)> evidence,
                   std::function<void(const std::string&)> log)
    : book_(std::move(book)), evidence_(std::move(evidence)), log_(std::move(log)) {}

boost::asio::awaitable<void> Transfer::HandleStream(std::shared_ptr<libp2p::Stream> s) {
  s->SetDeadline(libp2p::Clock::now() + std::chrono::seconds(120));
  const std::string remote = s->RemotePeer().ToString();
  try {
    json header;
    try {
      header = velk::ParseJSON(co_await ReadFrame(*s));
      if (!header.is_object()) throw velk::Error("json: header is not an object");
    } catch (const std::exception& e) {
      log_(fmt::format("[bundle] bad header from {}: {}", remote, e.what()));
      s->Reset();
      co_return;
    }
    BundleManifest m = manifestFrom(header.value("manifest", json::object()));
    if (header.value("action", "") == "request") {
      co_await serveRequest(*s, m);
    } else {
      co_await receiveOffer(*s, m);
    }
    co_await s->Close();
  } catch (const std::exception& e) {
    s->Reset();
  }
}

boost::asio::awaitable<void> Transfer::serveRequest(libp2p::Stream& s,
                                                    const BundleManifest& asked) {
  std::optional<StoredBundle> b;
  try {
    if (IsValidTaskID(asked.TaskID)) b = book_->GetTaskBundle(asked.TaskID);
  } catch (const std::exception&) {
  }
  if (!b) {
    co_await WriteFrame(s, ack(false, "no bundle for this task"));
    co_return;
  }
  co_await WriteFrame(s, ack(true));
  BundleManifest out{
      .TaskID = asked.TaskID, .Hash = b->Hash, .Size = static_cast<int64_t>(b->Data.size())};
  co_await WriteFrame(s, EncodeBundleManifest(out));
  try {
    co_await writeBody(s, b->Data);
  } catch (const std::exception& e) {
    log_(fmt::format("[bundle] request send error: {}", e.what()));
    co_return;
  }
  log_(fmt::format("[bundle] served {} bytes for task {} to {}", b->Data.size(), asked.TaskID,
                   s.RemotePeer().ToString()));
}

boost::asio::awaitable<void> Transfer::receiveOffer(libp2p::Stream& s, const BundleManifest& m) {
  if (m.Size > kMaxBundleSize || m.Size < 0) {
    co_await WriteFrame(s, ack(false, "bundle too large"));
    co_return;
  }
  // The stream's remote peer, not the self-declared sender, must be a party of the task.
  const std::string remote = s.RemotePeer().ToString();
  std::optional<TaskParties> parties;
  try {
    if (IsValidTaskID(m.TaskID)) parties = book_->Parties(m.TaskID);
  } catch (const std::exception&) {
  }
  auto isPeer = [&remote](const std::string& did) {
    auto p = did.empty() ? std::nullopt : PeerOfDID(did);
    return p && *p == remote;
  };
  if (!parties || !(isPeer(parties->Publisher) || isPeer(parties->Claimant))) {
    co_await WriteFrame(s, ack(false, "sender is not a party of task " + m.TaskID));
    co_return;
  }
  co_await WriteFrame(s, ack(true));
  std::string data;
  try {
    data = co_await readBody(s, m.Size);
  } catch (const std::exception& e) {
    log_(fmt::format("[bundle] read error: {}", e.what()));
    co_return;
  }
  if (auto why = refuseBytes(data, m.Hash, m.TaskID, false)) {
    log_("[bundle] " + *why);
    co_return;
  }
  try {
    book_->SetTaskBundle(m.TaskID, data, m.Hash, {});
    evidence_(m.TaskID, m.Hash, static_cast<int64_t>(data.size()));
  } catch (const std::exception& e) {
    log_(fmt::format("[bundle] store failed for task {}: {}", m.TaskID, e.what()));
    co_return;
  }
  log_(
      fmt::format("[bundle] received {} bytes for task {} from {}", data.size(), m.TaskID, remote));
}

boost::asio::awaitable<void> Transfer::Offer(libp2p::Stream& s, std::string own_peer,
                                             std::string data, BundleManifest m) {
  ojson header{{"action", "offer"}, {"manifest", manifestJSON(m)}, {"sender", own_peer}};
  try {
    co_await WriteFrame(s, header.dump());
  } catch (const std::exception& e) {
    throw Error::Wrap("send header", e);
  }
  Ack a;
  try {
    a = parseAck(co_await ReadFrame(s));
  } catch (const std::exception& e) {
    throw Error::Wrap("read ack", e);
  }
  if (!a.Accepted) throw Errorf("bundle rejected: {}", a.Error);
  try {
    co_await writeBody(s, data);
    co_await s.CloseWrite();
  } catch (const std::exception& e) {
    throw Error::Wrap("write chunk", e);
  }
}

boost::asio::awaitable<void> Transfer::Request(libp2p::Stream& s, std::string own_peer,
                                               std::string task_id) {
  BundleManifest asked{.TaskID = task_id};
  ojson header{{"action", "request"}, {"manifest", manifestJSON(asked)}, {"sender", own_peer}};
  try {
    co_await WriteFrame(s, header.dump());
  } catch (const std::exception& e) {
    throw Error::Wrap("send request", e);
  }
  Ack a;
  try {
    a = parseAck(co_await ReadFrame(s));
  } catch (const std::exception& e) {
    throw Error::Wrap("read ack", e);
  }
  if (!a.Accepted) throw Errorf("request rejected: {}", a.Error);
  BundleManifest m;
  try {
    m = manifestFrom(velk::ParseJSON(co_await ReadFrame(s)));
  } catch (const std::exception& e) {
    throw Error::Wrap("read manifest", e);
  }
  if (m.Size > kMaxBundleSize || m.Size < 0) throw Errorf("bundle too large: {} bytes", m.Size);
  std::string data;
  try {
    data = co_await readBody(s, m.Size);
  } catch (const std::exception& e) {
    throw Error::Wrap("read chunk", e);
  }
  if (auto why = refuseBytes(data, m.Hash, task_id, true)) throw Error(*why);
  book_->SetTaskBundle(task_id, data, m.Hash, {});
  evidence_(task_id, m.Hash, static_cast<int64_t>(data.size()));
  log_(fmt::format("[bundle] pulled {} bytes for task {} from {}", data.size(), task_id,
                   s.RemotePeer().ToString()));
}

}  // namespace velk::bundle
