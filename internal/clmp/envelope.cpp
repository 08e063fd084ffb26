#include "internal/clmp/envelope.h"

#include <array>
#include <limits>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/primitives.h"
#include "internal/crypto/sha256.h"
#include "internal/protocol/codec.h"
#include "internal/store/store.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"

namespace velk::clmp {
namespace {

// The encoding of the signing input and the CID: integer keys ascend under length-first order
// as they do bytewise, and the payload's objects get the one fixed order.
const cbor::EncodeOptions kEncoding{cbor::KeyOrder::kLengthFirst, cbor::FloatForm::kDouble};

struct typeRule {
  std::string_view type, role, state;  // state empty: any state (or, for create, no check)
};
constexpr std::array<typeRule, 12> kTypes{{
    {"task.create", "publisher", ""},
    {"task.negotiate", "either", ""},
    {"task.claim", "claimant", "created"},
    {"task.invite", "either", ""},
    {"task.submit", "claimant", "claimed"},
    {"task.accept", "publisher", "submitted"},
    {"task.reject", "publisher", "submitted"},
    {"task.dispute", "either", "rejected"},
    {"task.cancel", "publisher", "created"},
    {"task.abandon", "claimant", "claimed"},
    {"task.reopen", "publisher", "rejected"},
    {"task.supersede", "publisher", ""},
}};

const typeRule* ruleOf(std::string_view type) {
  for (const auto& r : kTypes)
    if (r.type == type) return &r;
  return nullptr;
}

[[noreturn]] void shape(std::string message) { throw Error(ErrShape, std::move(message)); }

const char* jsonKind(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

[[noreturn]] void wrongType(const json& v, std::string_view field, std::string_view want) {
  shape(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), field, want));
}

std::string textOf(const json& obj, const char* key, std::string_view ctx) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) wrongType(*it, fmt::format("{}.{}", ctx, key), "string");
  return it->get<std::string>();
}

int64_t intOf(const json& obj, const char* key, std::string_view ctx) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  wrongType(*it, fmt::format("{}.{}", ctx, key), "int64");
}

bool boolOf(const json& obj, const char* key, std::string_view ctx) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) wrongType(*it, fmt::format("{}.{}", ctx, key), "bool");
  return it->get<bool>();
}

// The generic value of a decoded JSON text, every number a float.
cbor::Value payloadValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return cbor::Value();
    case json::value_t::boolean:
      return cbor::Value(v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return cbor::Value(v.get<double>());
    case json::value_t::string:
      return cbor::Value::Text(v.get<std::string>());
    case json::value_t::array: {
      std::vector<cbor::Value> items;
      items.reserve(v.size());
      for (const auto& i : v) items.push_back(payloadValue(i));
      return cbor::Value::Array(std::move(items));
    }
    case json::value_t::object: {
      std::vector<cbor::Entry> entries;
      entries.reserve(v.size());
      for (const auto& [k, x] : v.items()) {
        entries.push_back({cbor::Value::Text(k), payloadValue(x)});
      }
      return cbor::Value::Map(std::move(entries));
    }
    case json::value_t::binary:
      break;
  }
  throw Error("clmp: payload holds a value JSON cannot carry");
}

cbor::Value envelopeMap(const Envelope& e, bool with_sig) {
  cbor::Value m = cbor::Value::Map();
  m.Add(cbor::Value::Unsigned(1), cbor::Value::Text(e.ID));
  m.Add(cbor::Value::Unsigned(2), cbor::Value::Text(e.Type));
  m.Add(cbor::Value::Unsigned(3), cbor::Value::Text(e.From));
  if (!e.To.empty()) m.Add(cbor::Value::Unsigned(4), cbor::Value::Text(e.To));
  m.Add(cbor::Value::Unsigned(5), payloadValue(e.Payload));
  if (with_sig) m.Add(cbor::Value::Unsigned(6), cbor::Value::Text(e.Sig));
  m.Add(cbor::Value::Unsigned(7), cbor::Value(e.TS));
  m.Add(cbor::Value::Unsigned(8), cbor::Value(e.Clock));
  if (e.Ack) m.Add(cbor::Value::Unsigned(9), cbor::Value(true));
  if (!e.Refs.empty()) {
    std::vector<cbor::Value> refs;
    for (const auto& r : e.Refs) {
      cbor::Value rm = cbor::Value::Map();
      rm.Add(cbor::Value::Unsigned(1), cbor::Value::Text(r.Type));
      rm.Add(cbor::Value::Unsigned(2), cbor::Value::Text(r.CID));
      if (!r.Inline.empty()) rm.Add(cbor::Value::Unsigned(3), cbor::Value::Bytes(r.Inline));
      refs.push_back(std::move(rm));
    }
    m.Add(cbor::Value::Unsigned(10), cbor::Value::Array(std::move(refs)));
  }
  return m;
}

std::string encode(const Envelope& e, bool with_sig) {
  try {
    return cbor::Encode(envelopeMap(e, with_sig), kEncoding);
  } catch (const cbor::Error& x) {
    throw Error(std::string("cbor encode: ") + x.what());
  }
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- payload records ----

const json& payloadObject(const json& p) {
  static const json kEmpty = json::object();
  if (p.is_null()) return kEmpty;
  if (!p.is_object()) {
    throw Error(
        fmt::format("clmp: unmarshal payload: json: cannot unmarshal {} into payload "
                    "object",
                    jsonKind(p)));
  }
  return p;
}

template <class F>
auto readPayload(const json& p, F read) {
  const json& obj = payloadObject(p);
  try {
    return read(obj);
  } catch (const Error& e) {
    throw Error("clmp: unmarshal payload: " + e.message());
  }
}

std::vector<std::string> textList(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) wrongType(*it, key, "[]string");
  for (const auto& v : *it) {
    if (!v.is_string()) wrongType(v, key, "string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// ---- envelope ----

Envelope Envelope::FromJSON(const json& j) {
  if (!j.is_object()) {
    shape(fmt::format("json: cannot unmarshal {} into envelope object", jsonKind(j)));
  }
  Envelope e;
  e.ID = textOf(j, "id", "envelope");
  e.Type = textOf(j, "type", "envelope");
  e.From = textOf(j, "from", "envelope");
  e.To = textOf(j, "to", "envelope");
  if (auto it = j.find("payload"); it != j.end()) e.Payload = *it;
  e.Sig = textOf(j, "sig", "envelope");
  e.TS = intOf(j, "ts", "envelope");
  e.Clock = intOf(j, "clock", "envelope");
  e.Ack = boolOf(j, "ack", "envelope");
  if (auto it = j.find("refs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) wrongType(*it, "envelope.refs", "[]ObjectRef");
    for (const auto& r : *it) {
      if (r.is_null()) {
        e.Refs.push_back({});
        continue;
      }
      if (!r.is_object()) wrongType(r, "envelope.refs", "ObjectRef");
      ObjectRef ref{.Type = textOf(r, "type", "ref"), .CID = textOf(r, "cid", "ref")};
      std::string in = textOf(r, "inline", "ref");
      if (!in.empty()) {
        try {
          ref.Inline = mf::Base64Decode(in);
        } catch (const std::exception& x) {
          shape(std::string("illegal base64 data in ref.inline: ") + x.what());
        }
      }
      e.Refs.push_back(std::move(ref));
    }
  }
  return e;
}

ordered_json Envelope::ToJSON() const {
  ordered_json j{{"id", ID}, {"type", Type}, {"from", From}};
  if (!To.empty()) j["to"] = To;
  j["payload"] = ordered_json::parse(Payload.dump());
  j["sig"] = Sig;
  j["ts"] = TS;
  j["clock"] = Clock;
  if (Ack) j["ack"] = true;
  if (!Refs.empty()) {
    ordered_json refs = ordered_json::array();
    for (const auto& r : Refs) {
      ordered_json o{{"type", r.Type}, {"cid", r.CID}};
      if (!r.Inline.empty()) o["inline"] = mf::Base64Encode(r.Inline);
      refs.push_back(std::move(o));
    }
    j["refs"] = std::move(refs);
  }
  return j;
}

std::string Envelope::String() const {
  return fmt::format("CLMP[{}] {} from={} clock={}", Type, ID, From, Clock);
}

std::optional<ObjectRef> Envelope::FindRef(std::string_view kind) const {
  for (const auto& r : Refs)
    if (r.Type == kind) return r;
  return std::nullopt;
}

std::string SignableBytes(const Envelope& e) { return encode(e, false); }

std::string MarshalCBOR(const Envelope& e) { return encode(e, true); }

std::string CID(const Envelope& e) { return HexEncode(crypto::SHA256(MarshalCBOR(e))); }

void Verify(const Envelope& e, std::string_view public_key) {
  if (e.Sig.empty()) throw Error(ErrVerify, "clmp verify: empty signature");
  std::string sig;
  if (auto why = protocol::HexDecodeWithReason(e.Sig, sig)) {
    throw Error(ErrVerify, "clmp verify: hex decode sig: " + *why);
  }
  if (sig.size() != 64)
    throw Error(ErrVerify, fmt::format("clmp verify: bad sig length {}", sig.size()));
  std::string msg;
  try {
    msg = SignableBytes(e);
  } catch (const std::exception& x) {
    throw Error(ErrVerify, std::string("clmp verify: ") + x.what());
  }
  if (!crypto::Ed25519Verify(public_key, msg, sig)) {
    throw Error(ErrVerify, "clmp verify: invalid signature");
  }
}

std::string DurationText(int64_t ms) {
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kMaxMs || ms < -kMaxMs) {
    return FormatDuration(std::chrono::nanoseconds(ms > 0 ? std::numeric_limits<int64_t>::max()
                                                          : std::numeric_limits<int64_t>::min()));
  }
  return FormatDuration(std::chrono::milliseconds(ms));
}

void ValidateEnvelope(const Envelope& e, int64_t now_ms) {
  if (e.ID.empty()) shape("clmp: envelope id must not be empty");
  if (e.Type.empty()) shape("clmp: envelope type must not be empty");
  if (e.From.empty()) shape("clmp: envelope from must not be empty");
  if (e.Sig.empty()) shape("clmp: envelope sig must not be empty");
  if (e.TS == 0) shape("clmp: envelope ts must not be zero");
  if (!KnownType(e.Type)) shape(fmt::format("clmp: unknown message type {}", Quote(e.Type)));
  // The distance in 128 bits: a hostile ts near the ends of the range must not wrap.
  __int128 diff = static_cast<__int128>(now_ms) - static_cast<__int128>(e.TS);
  if (diff < 0) diff = -diff;
  if (diff > kMaxDriftMs) {
    const int64_t shown = diff > std::numeric_limits<int64_t>::max()
                              ? std::numeric_limits<int64_t>::max()
                              : static_cast<int64_t>(diff);
    shape(fmt::format("clmp: timestamp drift {} exceeds {}", DurationText(shown),
                      DurationText(kMaxDriftMs)));
  }
  for (size_t i = 0; i < e.Refs.size(); ++i) {
    const ObjectRef& r = e.Refs[i];
    if (r.Type.empty()) shape(fmt::format("clmp: ref[{}] type must not be empty", i));
    if (r.CID.empty()) shape(fmt::format("clmp: ref[{}] cid must not be empty", i));
    if (r.Inline.size() > kMaxInline) {
      shape(fmt::format("clmp: ref[{}] inline {} bytes exceeds max {}", i, r.Inline.size(),
                        kMaxInline));
    }
  }
}

void ValidateEnvelope(const Envelope& e) { ValidateEnvelope(e, nowMs()); }

std::string_view RoleOf(std::string_view type) {
  const typeRule* r = ruleOf(type);
  return r ? r->role : std::string_view();
}

bool KnownType(std::string_view type) { return ruleOf(type) != nullptr; }

void CheckAuthorization(const Envelope& e, std::string_view publisher, std::string_view claimant) {
  const std::string_view role = RoleOf(e.Type);
  if (role.empty()) throw Error(ErrRole, fmt::format("clmp: unknown type {}", Quote(e.Type)));
  if (role == "publisher") {
    if (e.From != publisher) {
      throw Error(ErrRole, fmt::format("clmp: {} requires publisher, got {}", e.Type, e.From));
    }
    return;
  }
  if (role == "claimant") {
    // A claim's sender is the claimant to be.
    if (e.Type != "task.claim" && e.From != claimant) {
      throw Error(ErrRole, fmt::format("clmp: {} requires claimant, got {}", e.Type, e.From));
    }
    return;
  }
  // An empty claimant is nobody: a task without one has only its publisher to speak for it.
  if (e.From != publisher && (claimant.empty() || e.From != claimant)) {
    throw Error(ErrRole,
                fmt::format("clmp: {} requires publisher or claimant, got {}", e.Type, e.From));
  }
}

void CheckTransition(std::string_view type, std::string_view state) {
  if (type == "task.supersede") {
    if (state != "created" && state != "re-opened") {
      throw Error(ErrState, fmt::format("clmp: {} requires state in [created re-opened], "
                                        "current is {}",
                                        type, Quote(state)));
    }
    return;
  }
  const typeRule* r = ruleOf(type);
  if (!r || r->state.empty()) return;
  if (state != r->state) {
    throw Error(ErrState, fmt::format("clmp: {} requires state {}, current is {}", type,
                                      Quote(r->state), Quote(state)));
  }
}

void LamportCheck(int64_t clock, int64_t last_seen) {
  if (clock <= last_seen) {
    throw Error(ErrState, fmt::format("clmp: lamport clock {} <= last seen {}", clock, last_seen));
  }
}

// ---- replay guard ----

ReplayGuard::ReplayGuard(store::Store* st, std::chrono::milliseconds window,
                         std::chrono::milliseconds gc_every, Clock now)
    : st_(st),
      window_(window.count()),
      gc_every_(gc_every.count()),
      clock_(std::move(now)),
      last_gc_(this->now()) {
  if (st_) {
    st_->DB().Exec(
        "CREATE TABLE IF NOT EXISTS clmp_replay (sender TEXT NOT NULL, id TEXT NOT NULL, "
        "seen_at INTEGER NOT NULL, PRIMARY KEY (sender, id))");
  }
}

int64_t ReplayGuard::now() const { return clock_ ? clock_() : nowMs(); }

void ReplayGuard::gc(int64_t now) {
  if (now - last_gc_ <= gc_every_) return;
  const int64_t cutoff = now - window_;
  if (st_) {
    try {
      st_->DB().Exec("DELETE FROM clmp_replay WHERE seen_at <= ?", cutoff);
    } catch (const std::exception&) {
      return;  // tried again at the next check
    }
  } else {
    std::erase_if(seen_, [&](const auto& kv) { return kv.second <= cutoff; });
  }
  last_gc_ = now;
}

void ReplayGuard::Check(const std::string& sender, const std::string& id) {
  std::lock_guard lock(mu_);
  const int64_t t = now();
  gc(t);
  const int64_t cutoff = t - window_;
  bool fresh;
  if (st_) {
    // One statement: the pair is new, or its last use is a whole window old.
    auto r = st_->DB().Exec(
        "INSERT INTO clmp_replay (sender, id, seen_at) VALUES (?, ?, ?) ON CONFLICT(sender, id) "
        "DO UPDATE SET seen_at = excluded.seen_at WHERE clmp_replay.seen_at <= ?",
        sender, id, t, cutoff);
    fresh = r.RowsAffected == 1;
  } else {
    const std::string key = sender + '\n' + id;
    auto it = seen_.find(key);
    fresh = it == seen_.end() || it->second <= cutoff;
    if (fresh) seen_[key] = t;
  }
  if (!fresh) throw Error(ErrReplay, "clmp: replay detected for envelope " + id);
}

// ---- payload records ----

CreatePayload ReadCreate(const json& p) {
  return readPayload(p, [](const json& o) {
    return CreatePayload{textOf(o, "task_id", "payload"), textOf(o, "tsir_cid", "payload"),
                         textOf(o, "ccp_cid", "payload"), textOf(o, "ets_cid", "payload")};
  });
}

NegotiatePayload ReadNegotiate(const json& p) {
  return readPayload(p, [](const json& o) {
    return NegotiatePayload{textOf(o, "task_id", "payload"),
                            textOf(o, "proposed_ccp_cid", "payload"),
                            textOf(o, "message", "payload")};
  });
}

InvitePayload ReadInvite(const json& p) {
  return readPayload(p, [](const json& o) {
    return InvitePayload{textOf(o, "task_id", "payload"), textOf(o, "target_did", "payload"),
                         textOf(o, "message", "payload")};
  });
}

SubmitPayload ReadSubmit(const json& p) {
  return readPayload(p, [](const json& o) {
    return SubmitPayload{textOf(o, "task_id", "payload"), textOf(o, "evidence_cid", "payload"),
                         textOf(o, "bundle_hash", "payload")};
  });
}

AcceptPayload ReadAccept(const json& p) {
  return readPayload(p, [](const json& o) {
    AcceptPayload a{.TaskID = textOf(o, "task_id", "payload"), .VerificationResults = {}};
    auto it = o.find("verification_results");
    if (it == o.end() || it->is_null()) return a;
    if (!it->is_array()) wrongType(*it, "verification_results", "[]VerificationResult");
    for (const auto& v : *it) {
      if (v.is_null()) {
        a.VerificationResults.push_back({});
        continue;
      }
      if (!v.is_object()) wrongType(v, "verification_results", "VerificationResult");
      a.VerificationResults.push_back({textOf(v, "accept_type", "VerificationResult"),
                                       textOf(v, "result", "VerificationResult")});
    }
    return a;
  });
}

RejectPayload ReadReject(const json& p) {
  return readPayload(p, [](const json& o) {
    return RejectPayload{textOf(o, "task_id", "payload"), textOf(o, "reason", "payload"),
                         textList(o, "failed_criteria")};
  });
}

DisputePayload ReadDispute(const json& p) {
  return readPayload(p, [](const json& o) {
    return DisputePayload{textOf(o, "task_id", "payload"), textOf(o, "reason", "payload"),
                          textList(o, "disputed_criteria")};
  });
}

SupersedePayload ReadSupersede(const json& p) {
  return readPayload(p, [](const json& o) {
    return SupersedePayload{textOf(o, "task_id", "payload"), textOf(o, "new_tsir_cid", "payload"),
                            textOf(o, "new_ccp_cid", "payload"),
                            textOf(o, "new_ets_cid", "payload")};
  });
}

}  // namespace velk::clmp
