#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/json.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"

namespace velk::credits {
namespace {

using store::sql::Row;
using store::sql::Tx;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

EventNode nodeOf(const Row& r) {
  return EventNode{.ID = r.Text(0),
                   .ChainDID = r.Text(1),
                   .Seq = r.Int(2),
                   .PrevID = r.Text(3),
                   .EventType = r.Text(4),
                   .Payload = r.Text(5),
                   .Signature = r.Text(6),
                   .Timestamp = r.Int(7)};
}

constexpr std::string_view kNodeColumns =
    "id, chain_did, seq, prev_id, event_type, payload, signature, timestamp";

EventChain chainOf(const Row& r) {
  return EventChain{.DID = r.Text(0),
                    .HeadID = r.Text(1),
                    .HeadSeq = r.Int(2),
                    .EventCount = r.Int(3),
                    .TotalBytes = r.Int(4),
                    .IsLocal = r.Int(5) != 0,
                    .CreatedAt = r.Int(6),
                    .UpdatedAt = r.Int(7)};
}

constexpr std::string_view kChainColumns =
    "did, head_id, head_seq, event_count, total_bytes, is_local, created_at, updated_at";

// The signed bytes of an entry: the genesis entry signs the word itself, the others their
// payload as stored.
std::string_view signedBytes(const EventNode& n) {
  return n.EventType == "genesis" ? std::string_view("genesis") : std::string_view(n.Payload);
}

int64_t amountOf(std::string_view payload) {
  auto j = velk::ParseJSONOrDiscard(payload);
  if (!j.is_object() || !j.contains("amount") || !j["amount"].is_number_integer()) return 0;
  return j["amount"].get<int64_t>();
}

}  // namespace

nlohmann::ordered_json ToJSON(const EventNode& n) {
  nlohmann::ordered_json j;
  j["id"] = n.ID;
  j["chain_did"] = n.ChainDID;
  j["seq"] = n.Seq;
  j["prev_id"] = n.PrevID;
  j["event_type"] = n.EventType;
  auto payload = nlohmann::ordered_json::parse(n.Payload, nullptr, false);
  j["payload"] = payload.is_discarded() ? nlohmann::ordered_json(nullptr) : payload;
  j["sig"] = n.Signature;
  j["ts"] = n.Timestamp;
  return j;
}

std::string ComputeEventID(std::string_view prev_id, std::string_view type,
                           std::string_view payload, int64_t ts_ms) {
  std::string text = fmt::format("{}|{}|{}|{}", prev_id, type, payload, ts_ms);
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string LedgerJSON(const nlohmann::json& v) {
  // Outside strings JSON has no <, > or &, so every one of them is inside a string.
  std::string raw = v.dump();
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

EventNode EventLedger::AppendEvent(std::string_view did, std::string_view type,
                                   std::string_view payload, std::string_view signature) {
  std::unique_lock lock(st_.Mutex());
  const int64_t ts = nowMs();
  std::optional<Tx> tx;
  try {
    tx.emplace(st_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("append event begin", e);
  }
  std::optional<Row> head;
  try {
    head = tx->QueryRow("SELECT head_id, head_seq FROM event_chains WHERE did = ?", did);
  } catch (const std::exception& e) {
    throw Error::Wrap("append event get head", e);
  }
  std::string prev = head ? head->Text(0) : "0";
  int64_t seq = head ? head->Int(1) + 1 : 0;
  EventNode n{.ID = ComputeEventID(prev, type, payload, ts),
              .ChainDID = std::string(did),
              .Seq = seq,
              .PrevID = prev,
              .EventType = std::string(type),
              .Payload = std::string(payload),
              .Signature = std::string(signature),
              .Timestamp = ts};
  try {
    tx->Exec(
        "INSERT INTO event_nodes (id, chain_did, seq, prev_id, event_type, payload, signature, "
        "timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        n.ID, n.ChainDID, n.Seq, n.PrevID, n.EventType, n.Payload, n.Signature, n.Timestamp);
  } catch (const std::exception& e) {
    throw Error::Wrap("append event insert", e);
  }
  try {
    if (!head) {
      tx->Exec(
          "INSERT INTO event_chains (did, head_id, head_seq, event_count, total_bytes, is_local, "
          "created_at, updated_at) VALUES (?, ?, ?, 1, ?, 1, ?, ?)",
          did, n.ID, seq, static_cast<int64_t>(payload.size()), ts, ts);
    } else {
      tx->Exec(
          "UPDATE event_chains SET head_id = ?, head_seq = ?, event_count = event_count + 1, "
          "total_bytes = total_bytes + ?, updated_at = ? WHERE did = ?",
          n.ID, seq, static_cast<int64_t>(payload.size()), ts, did);
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("append event update chain", e);
  }
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("append event commit", e);
  }
  return n;
}

std::optional<EventChain> EventLedger::GetEventChain(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto row = st_.DB().QueryRow(
        fmt::format("SELECT {} FROM event_chains WHERE did = ?", kChainColumns), did);
    if (!row) return std::nullopt;
    return chainOf(*row);
  } catch (const std::exception& e) {
    throw Error::Wrap("get event chain", e);
  }
}

std::vector<EventNode> EventLedger::GetEventsSince(std::string_view did, int64_t seq,
                                                   int limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<EventNode> out;
  try {
    for (const Row& r :
         st_.DB().Query(fmt::format("SELECT {} FROM event_nodes WHERE chain_did = ? AND seq > ? "
                                    "ORDER BY seq ASC LIMIT ?",
                                    kNodeColumns),
                        did, seq, limit)) {
      out.push_back(nodeOf(r));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("get events since", e);
  }
  return out;
}

std::optional<EventCheckpoint> EventLedger::GetLatestCheckpoint(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow(
        "SELECT chain_did, at_seq, at_id, balance, locked, lifetime_in, lifetime_out, signature "
        "FROM event_checkpoints WHERE chain_did = ? ORDER BY at_seq DESC LIMIT 1",
        did);
    if (!r) return std::nullopt;
    return EventCheckpoint{.ChainDID = r->Text(0),
                           .AtSeq = r->Int(1),
                           .AtID = r->Text(2),
                           .Balance = r->Int(3),
                           .Locked = r->Int(4),
                           .LifetimeIn = r->Int(5),
                           .LifetimeOut = r->Int(6),
                           .Signature = r->Text(7)};
  } catch (const std::exception& e) {
    throw Error::Wrap("get latest checkpoint", e);
  }
}

void EventLedger::InsertCheckpoint(const EventCheckpoint& c) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT OR REPLACE INTO event_checkpoints (chain_did, at_seq, at_id, balance, locked, "
      "lifetime_in, lifetime_out, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      c.ChainDID, c.AtSeq, c.AtID, c.Balance, c.Locked, c.LifetimeIn, c.LifetimeOut, c.Signature);
}

int64_t EventLedger::ReplayBalance(std::string_view did) const {
  auto cp = GetLatestCheckpoint(did);
  // Without a checkpoint the replay starts before the first entry, so that seq 0 counts.
  int64_t from = cp ? cp->AtSeq : -1;
  int64_t balance = cp ? cp->Balance : 0;
  auto entries = GetEventsSince(did, from, kReplayLimit + 1);
  if (entries.size() > static_cast<size_t>(kReplayLimit)) {
    throw Errorf("replay balance: more than {} entries after seq {}", kReplayLimit, from);
  }
  for (const auto& n : entries) {
    const int64_t amount = amountOf(n.Payload);
    const std::string& t = n.EventType;
    if (t == "earn" || t == "transfer_in" || t == "escrow_refund") {
      balance += amount;
    } else if (t == "spend" || t == "escrow_lock" || t == "transfer_out" || t == "service_charge") {
      balance -= amount;
    }
  }
  return balance;
}

int EventLedger::ImportEvents(std::string_view did, const std::vector<EventNode>& entries,
                              const SignatureCheck& check) {
  if (entries.empty()) return 0;
  std::vector<EventNode> sorted = entries;
  std::sort(sorted.begin(), sorted.end(),
            [](const EventNode& a, const EventNode& b) { return a.Seq < b.Seq; });
  for (const auto& n : sorted) {
    if (n.ChainDID != did)
      throw Errorf("import event {}: chain {} is not {}", n.ID, n.ChainDID, did);
    if (n.Seq < 0) throw Errorf("import event {}: negative seq", n.ID);
    if (ComputeEventID(n.PrevID, n.EventType, n.Payload, n.Timestamp) != n.ID) {
      throw Errorf("import event {}: id does not match its content", n.ID);
    }
    try {
      check(did, signedBytes(n), n.Signature);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "import event {}: signature: ", n.ID);
    }
  }
  std::unique_lock lock(st_.Mutex());
  std::optional<Tx> tx;
  try {
    tx.emplace(st_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("import events begin", e);
  }
  // The id at each seq, from the store or from this import, for the link test.
  auto idAt = [&](int64_t seq) -> std::optional<std::string> {
    auto r = tx->QueryRow("SELECT id FROM event_nodes WHERE chain_did = ? AND seq = ?", did, seq);
    if (!r) return std::nullopt;
    return r->Text(0);
  };
  int added = 0;
  int64_t bytes = 0;
  std::optional<EventNode> newest;
  for (const auto& n : sorted) {
    auto have = idAt(n.Seq);
    if (have) {
      if (*have != n.ID) throw Errorf("import event {}: seq {} holds another entry", n.ID, n.Seq);
      continue;  // already known
    }
    const bool linked = n.Seq == 0 ? n.PrevID == "0" : idAt(n.Seq - 1) == n.PrevID;
    if (!linked) throw Errorf("import event {}: prev {} does not link", n.ID, n.PrevID);
    try {
      tx->Exec(
          fmt::format("INSERT INTO event_nodes ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kNodeColumns),
          n.ID, n.ChainDID, n.Seq, n.PrevID, n.EventType, n.Payload, n.Signature, n.Timestamp);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "import event {}: ", n.ID);
    }
    added++;
    bytes += static_cast<int64_t>(n.Payload.size());
    newest = n;
  }
  try {
    const int64_t now = nowMs();
    auto row = tx->QueryRow("SELECT head_seq FROM event_chains WHERE did = ?", did);
    if (!row && newest) {
      tx->Exec(
          "INSERT INTO event_chains (did, head_id, head_seq, event_count, total_bytes, is_local, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
          did, newest->ID, newest->Seq, added, bytes, now, now);
    } else if (row && newest && row->Int(0) < newest->Seq) {
      tx->Exec(
          "UPDATE event_chains SET head_id = ?, head_seq = ?, event_count = event_count + ?, "
          "total_bytes = total_bytes + ?, updated_at = ? WHERE did = ?",
          newest->ID, newest->Seq, added, bytes, now, did);
    } else if (row && added > 0) {
      tx->Exec(
          "UPDATE event_chains SET event_count = event_count + ?, total_bytes = total_bytes + ?, "
          "updated_at = ? WHERE did = ?",
          added, bytes, now, did);
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("import events update chain", e);
  }
  tx->Commit();
  return added;
}

std::map<std::string, EventChain> EventLedger::EventChainSummaries() const {
  std::shared_lock lock(st_.Mutex());
  std::map<std::string, EventChain> out;
  for (const Row& r : st_.DB().Query(fmt::format("SELECT {} FROM event_chains", kChainColumns))) {
    EventChain c = chainOf(r);
    out.emplace(c.DID, c);
  }
  return out;
}

EventNode EventLedger::InitEventChain(std::string_view did, std::string_view signature) {
  if (GetEventChain(did)) {
    auto first = GetEventsSince(did, -1, 1);
    if (first.empty()) throw Error("chain exists but no genesis event");
    return first.front();
  }
  nlohmann::json payload{{"did", did}, {"version", 1}, {"created_at", nowMs()}, {"id", NewUUID()}};
  return AppendEvent(did, "genesis", LedgerJSON(payload), signature);
}

}  // namespace velk::credits
