#include "internal/brain/cogunit.h"

#include <fmt/format.h>
#include <sodium.h>

#include "internal/base/error.h"
#include "internal/crypto/primitives.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {

using cbor::Value;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

const char* const kTypeNames[] = {"claim", "evidence", "conclusion", "intent", "policy",
                                  "retraction"};

// Appends key -> v to map m unless omit is set and the value is empty.
void put(Value& m, uint64_t key, Value v) { m.Add(Value(key), std::move(v)); }
void putText(Value& m, uint64_t key, const std::string& s, bool omit) {
  if (omit && s.empty()) return;
  put(m, key, Value(s));
}
void putInt(Value& m, uint64_t key, int64_t v, bool omit) {
  if (omit && v == 0) return;
  put(m, key, Value(v));
}
void putFloat(Value& m, uint64_t key, double v, bool omit) {
  if (omit && v == 0) return;
  put(m, key, Value(v));
}
Value textList(const std::vector<std::string>& l) {
  Value a = Value::Array();
  for (const auto& s : l) a.Add(Value(s));
  return a;
}
void putList(Value& m, uint64_t key, const std::vector<std::string>& l, bool omit) {
  if (omit && l.empty()) return;
  put(m, key, textList(l));
}

Value hlcCBOR(const HLC& h) {
  Value m = Value::Map();
  putInt(m, 1, h.Wall, false);
  put(m, 2, Value(static_cast<uint64_t>(h.Logical)));
  putText(m, 3, h.NodeID, false);
  return m;
}

Value provCBOR(const Prov& p) {
  Value m = Value::Map();
  putText(m, 1, p.AgentID, false);
  putText(m, 2, p.AgentName, true);
  putInt(m, 3, p.CreatedAt, false);
  putText(m, 4, p.TaskRef, true);
  return m;
}

Value contentCBOR(const Content& c) {
  Value m = Value::Map();
  putText(m, 1, c.Subject, false);
  putText(m, 2, c.Predicate, false);
  putText(m, 3, c.Object, false);
  putFloat(m, 4, c.Confidence, false);
  putText(m, 5, c.Domain, true);
  putText(m, 6, c.Lang, true);
  putList(m, 7, c.Tags, true);
  putList(m, 8, c.EvidenceRefs, true);
  putList(m, 9, c.PlasmaRefs, true);
  return m;
}

Value crdtCBOR(const CRDTMeta& c) {
  Value m = Value::Map();
  put(m, 1, hlcCBOR(c.Stamp));
  putText(m, 2, c.Origin, true);
  put(m, 3, Value(static_cast<uint64_t>(c.Op)));
  return m;
}

bool empty(const SSS& s) {
  return s.WorldModel.empty() && s.SMM.empty() && s.Values.empty() && !s.MetaCognition &&
         s.Governance.empty() && s.Extra.empty();
}

Value sssCBOR(const SSS& s) {
  Value m = Value::Map();
  if (!s.WorldModel.empty()) {
    Value a = Value::Array();
    for (const auto& t : s.WorldModel) {
      Value e = Value::Map();
      putText(e, 1, t.Condition, false);
      putText(e, 2, t.Outcome, false);
      putText(e, 3, t.Action, true);
      putFloat(e, 4, t.Prob, false);
      a.Add(std::move(e));
    }
    put(m, 1, std::move(a));
  }
  if (!s.SMM.empty()) {
    Value smm = Value::Map();
    for (const auto& [did, b] : s.SMM) {
      Value e = Value::Map();
      putList(e, 1, b.Caps, true);
      putFloat(e, 2, b.Reliability, false);
      putText(e, 3, b.Stance, true);
      putInt(e, 4, b.Updated, false);
      smm.Add(Value(did), std::move(e));
    }
    put(m, 2, std::move(smm));
  }
  putList(m, 3, s.Values, true);
  if (s.MetaCognition) {
    Value e = Value::Map();
    putText(e, 1, s.MetaCognition->Assessment, false);
    putFloat(e, 2, s.MetaCognition->Confidence, false);
    putText(e, 3, s.MetaCognition->Revision, true);
    put(m, 4, std::move(e));
  }
  if (!s.Governance.empty()) {
    Value a = Value::Array();
    for (const auto& g : s.Governance) {
      Value e = Value::Map();
      putText(e, 1, g.ID, false);
      putText(e, 2, g.Rule, false);
      putText(e, 3, g.Scope, true);
      putText(e, 4, g.Author, true);
      putInt(e, 5, g.Priority, false);
      a.Add(std::move(e));
    }
    put(m, 5, std::move(a));
  }
  if (!s.Extra.empty()) {
    Value x = Value::Map();
    for (const auto& [k, raw] : s.Extra) x.Add(Value(k), Value::Bytes(raw));
    put(m, 6, std::move(x));
  }
  return m;
}

Value headCBOR(const Unit& u, bool signable) {
  Value m = Value::Map();
  putText(m, 1, u.ID, false);
  putText(m, 2, u.ParentID, !signable);
  put(m, 3, Value(static_cast<uint64_t>(u.Type)));
  putText(m, 4, u.TaskID, false);
  putText(m, 5, u.Scope, false);
  put(m, 6, provCBOR(u.Prov));
  put(m, 7, contentCBOR(u.Content));
  put(m, 8, crdtCBOR(u.CRDT));
  return m;
}

std::string encode(const Value& v, const char* what) {
  try {
    return cbor::Encode(v, cbor::EncodeOptions::Canonical());
  } catch (const std::exception& e) {
    throw Error(std::string(what) + e.what());
  }
}

// ---- JSON reading: members of the wrong JSON type fail with their name.

template <class T>
void read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    throw Error(fmt::format("{}: {}", key, e.what()));
  }
}

const json* object(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw Error(fmt::format("{}: must be an object", key));
  return &*it;
}

const json* array(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw Error(fmt::format("{}: must be an array", key));
  return &*it;
}

uint8_t typeFromJSON(const json& v) {
  if (v.is_string()) {
    const auto name = v.get<std::string>();
    for (uint8_t i = 0; i < 6; ++i) {
      if (name == kTypeNames[i]) return i;
    }
    throw Error(fmt::format("unknown type \"{}\"", name));
  }
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
    throw Error("type: must be a type name or a number from 0 to 255");
  }
  return static_cast<uint8_t>(v.get<int64_t>());
}

SSS sssFromJSON(const json& j) {
  SSS s;
  if (const json* a = array(j, "world_model")) {
    for (const auto& e : *a) {
      if (!e.is_object()) throw Error("world_model: entries must be objects");
      CausalTransition t;
      read(e, "condition", t.Condition);
      read(e, "outcome", t.Outcome);
      read(e, "action", t.Action);
      read(e, "prob", t.Prob);
      s.WorldModel.push_back(std::move(t));
    }
  }
  if (const json* m = object(j, "smm")) {
    for (const auto& [did, e] : m->items()) {
      if (!e.is_object()) throw Error("smm: entries must be objects");
      Belief b;
      read(e, "caps", b.Caps);
      read(e, "reliability", b.Reliability);
      read(e, "stance", b.Stance);
      read(e, "updated", b.Updated);
      s.SMM[did] = std::move(b);
    }
  }
  read(j, "values", s.Values);
  if (const json* m = object(j, "meta_cognition")) {
    Reflection r;
    read(*m, "assessment", r.Assessment);
    read(*m, "confidence", r.Confidence);
    read(*m, "revision", r.Revision);
    s.MetaCognition = std::move(r);
  }
  if (const json* a = array(j, "governance")) {
    for (const auto& e : *a) {
      if (!e.is_object()) throw Error("governance: entries must be objects");
      Regime g;
      read(e, "id", g.ID);
      read(e, "rule", g.Rule);
      read(e, "scope", g.Scope);
      read(e, "author", g.Author);
      read(e, "priority", g.Priority);
      s.Governance.push_back(std::move(g));
    }
  }
  if (const json* m = object(j, "extra")) {
    for (const auto& [k, v] : m->items()) s.Extra[k] = v.dump();
  }
  return s;
}

ojson sssJSON(const SSS& s) {
  ojson o = ojson::object();
  if (!s.WorldModel.empty()) {
    ojson a = ojson::array();
    for (const auto& t : s.WorldModel) {
      ojson e{{"condition", t.Condition}, {"outcome", t.Outcome}};
      if (!t.Action.empty()) e["action"] = t.Action;
      e["prob"] = t.Prob;
      a.push_back(std::move(e));
    }
    o["world_model"] = std::move(a);
  }
  if (!s.SMM.empty()) {
    ojson m = ojson::object();
    for (const auto& [did, b] : s.SMM) {
      ojson e = ojson::object();
      if (!b.Caps.empty()) e["caps"] = b.Caps;
      e["reliability"] = b.Reliability;
      if (!b.Stance.empty()) e["stance"] = b.Stance;
      e["updated"] = b.Updated;
      m[did] = std::move(e);
    }
    o["smm"] = std::move(m);
  }
  if (!s.Values.empty()) o["values"] = s.Values;
  if (s.MetaCognition) {
    ojson e{{"assessment", s.MetaCognition->Assessment},
            {"confidence", s.MetaCognition->Confidence}};
    if (!s.MetaCognition->Revision.empty()) e["revision"] = s.MetaCognition->Revision;
    o["meta_cognition"] = std::move(e);
  }
  if (!s.Governance.empty()) {
    ojson a = ojson::array();
    for (const auto& g : s.Governance) {
      ojson e{{"id", g.ID}, {"rule", g.Rule}};
      if (!g.Scope.empty()) e["scope"] = g.Scope;
      if (!g.Author.empty()) e["author"] = g.Author;
      e["priority"] = g.Priority;
      a.push_back(std::move(e));
    }
    o["governance"] = std::move(a);
  }
  if (!s.Extra.empty()) {
    ojson x = ojson::object();
    for (const auto& [k, raw] : s.Extra) x[k] = ojson::parse(raw, nullptr, false);
    o["extra"] = std::move(x);
  }
  return o;
}

}  // namespace

std::string TypeName(uint8_t t) { return t < 6 ? kTypeNames[t] : "unknown"; }

std::string Unit::Signable() const { return encode(headCBOR(*this, true), "cbor marshal signable: "); }

std::string Unit::CanonicalBytes() const {
  Value m = headCBOR(*this, false);
  if (CAS && (!CAS->CID.empty() || CAS->Size != 0)) {
    Value c = Value::Map();
    putText(c, 1, CAS->CID, false);
    putInt(c, 2, CAS->Size, false);
    put(m, 9, std::move(c));
  }
  if (!Sig.empty()) put(m, 10, Value::Bytes(Sig));
  if (SSS && !empty(*SSS)) put(m, 11, sssCBOR(*SSS));
  return encode(m, "cbor marshal canonical unit: ");
}

void Unit::Sign(std::string_view private_key) {
  std::string msg;
  try {
    msg = Signable();
  } catch (const std::exception& e) {
    throw Error(std::string("signable: ") + e.what());
  }
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) throw Error("sign: invalid private key");
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(private_key.data()));
  Sig = std::move(sig);
}

bool Verify(const Unit& u, std::string_view public_key) {
  if (u.Sig.size() != 64 || public_key.size() != 32) return false;
  std::string msg;
  try {
    msg = u.Signable();
  } catch (const std::exception&) {
    return false;
  }
  return crypto::Ed25519Verify(public_key, msg, u.Sig);
}

void Validate(const Unit& u) {
  if (u.ID.empty()) throw Error("id is required");
  if (u.ID.rfind("cog:", 0) != 0) throw Error("id must start with 'cog:'");
  if (u.Type > 5) throw Error(fmt::format("invalid type: {}", static_cast<int>(u.Type)));
  if (u.TaskID.empty()) throw Error("task_id is required");
  if (u.Scope.empty()) throw Error("scope is required");
  if (u.Scope != "local" && u.Scope != "global") {
    throw Error(fmt::format("scope must be 'local' or 'global', got '{}'", u.Scope));
  }
  if (u.Prov.AgentID.empty()) throw Error("prov.agent_id is required");
  if (u.Content.Subject.empty()) throw Error("content.subject is required");
  if (!(u.Content.Confidence >= 0 && u.Content.Confidence <= 1)) {
    throw Error(fmt::format("content.confidence must be [0,1], got {:f}", u.Content.Confidence));
  }
}

void ValidateForBlackboard(const Unit& u) {
  Validate(u);
  switch (static_cast<UnitType>(u.Type)) {
    case UnitType::kConclusion:
      throw Error("conclusion units are system-generated, not user-submittable");
    case UnitType::kIntent:
      throw Error("intent units must be submitted via /api/intent");
    case UnitType::kRetraction:
      throw Error("retraction units are not directly submittable to blackboard");
    default:
      return;
  }
}

ojson ToJSON(const Unit& u) {
  ojson prov{{"agent_id", u.Prov.AgentID}};
  prov["agent_name"] = u.Prov.AgentName;
  prov["created_at"] = u.Prov.CreatedAt;
  prov["task_ref"] = u.Prov.TaskRef;
  const Content& c = u.Content;
  ojson content{{"subject", c.Subject}, {"predicate", c.Predicate}, {"object", c.Object},
                {"confidence", c.Confidence}, {"domain", c.Domain},   {"lang", c.Lang},
                {"tags", c.Tags}};
  if (!c.EvidenceRefs.empty()) content["evidence_refs"] = c.EvidenceRefs;
  if (!c.PlasmaRefs.empty()) content["plasma_refs"] = c.PlasmaRefs;
  ojson crdt{{"hlc", ojson{{"wall", u.CRDT.Stamp.Wall},
                           {"logical", u.CRDT.Stamp.Logical},
                           {"node_id", u.CRDT.Stamp.NodeID}}},
             {"origin", u.CRDT.Origin},
             {"op", u.CRDT.Op}};
  ojson o{{"id", u.ID},         {"parent_id", u.ParentID}, {"type", TypeName(u.Type)},
          {"task_id", u.TaskID}, {"scope", u.Scope},        {"prov", std::move(prov)},
          {"content", std::move(content)}, {"crdt", std::move(crdt)}};
  if (u.CAS) o["cas"] = ojson{{"cid", u.CAS->CID}, {"size", u.CAS->Size}};
  if (!u.Sig.empty()) o["sig"] = mf::Base64Encode(u.Sig);
  if (u.SSS && !empty(*u.SSS)) o["sss"] = sssJSON(*u.SSS);
  return o;
}

Unit UnitFromJSON(const json& j) {
  if (!j.is_object()) throw Error("unit must be a JSON object");
  Unit u;
  read(j, "id", u.ID);
  read(j, "parent_id", u.ParentID);
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) u.Type = typeFromJSON(*it);
  read(j, "task_id", u.TaskID);
  read(j, "scope", u.Scope);
  if (const json* p = object(j, "prov")) {
    read(*p, "agent_id", u.Prov.AgentID);
    read(*p, "agent_name", u.Prov.AgentName);
    read(*p, "created_at", u.Prov.CreatedAt);
    read(*p, "task_ref", u.Prov.TaskRef);
  }
  if (const json* c = object(j, "content")) {
    read(*c, "subject", u.Content.Subject);
    read(*c, "predicate", u.Content.Predicate);
    read(*c, "object", u.Content.Object);
    read(*c, "confidence", u.Content.Confidence);
    read(*c, "domain", u.Content.Domain);
    read(*c, "lang", u.Content.Lang);
    read(*c, "tags", u.Content.Tags);
    read(*c, "evidence_refs", u.Content.EvidenceRefs);
    read(*c, "plasma_refs", u.Content.PlasmaRefs);
  }
  if (const json* c = object(j, "crdt")) {
    if (const json* h = object(*c, "hlc")) {
      read(*h, "wall", u.CRDT.Stamp.Wall);
      read(*h, "logical", u.CRDT.Stamp.Logical);
      read(*h, "node_id", u.CRDT.Stamp.NodeID);
    }
    read(*c, "origin", u.CRDT.Origin);
    read(*c, "op", u.CRDT.Op);
  }
  if (const json* c = object(j, "cas")) {
    CASRef r;
    read(*c, "cid", r.CID);
    read(*c, "size", r.Size);
    u.CAS = std::move(r);
  }
  if (auto it = j.find("sig"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("sig: must be a base64 text");
    try {
      u.Sig = mf::Base64Decode(it->get<std::string>());
    } catch (const std::exception&) {
      throw Error("sig: invalid base64");
    }
  }
  if (const json* s = object(j, "sss")) u.SSS = sssFromJSON(*s);
  return u;
}

}  // namespace velk::brain
