#include "internal/protocol/objects.h"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/protocol/ccp.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/ets.h"
#include "internal/protocol/tsir.h"
#include "internal/store/store.h"

namespace velk::protocol {
namespace {

constexpr std::string_view kColumns =
    "cid, obj_type, IFNULL(task_id,''), IFNULL(semantic_id,''), IFNULL(author,''), "
    "IFNULL(refs,''), payload_json, created_at";

ProtocolObject fromRow(const store::sql::Row& r) {
  return {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
}

template <class Rows>
std::vector<ProtocolObject> collect(Rows rows) {
  std::vector<ProtocolObject> out;
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

[[noreturn]] void mismatch(std::string_view cid, std::string_view type) {
  throw Error(ErrContentMismatch,
              fmt::format("por put: {} content does not match CID {}", type, cid));
}

template <class Doc>
std::string documentRule(std::string_view cid, std::string_view payload, std::string_view type) {
  Doc d = Doc::UnmarshalJSON(ParseJSON(payload));
  if (d.CID() != cid) mismatch(cid, type);
  return d.MarshalJSON().dump();
}

// An evidence package (its CID covers its content), or a task bundle's record (its CID is the
// bundle's hash).
std::string evidenceRule(std::string_view cid, std::string_view payload) {
  json j = ParseJSON(payload);
  if (j.is_object() && j.value("kind", json()) == "task_bundle") {
    if (j.value("hash", json()) != cid) mismatch(cid, "task bundle");
    return j.dump();
  }
  esdp::EvidencePackage p = esdp::EvidencePackage::UnmarshalJSON(j);
  std::string given = p.CID;
  if (esdp::ComputeCID(p) != cid || (!given.empty() && given != cid)) mismatch(cid, "evidence");
  return p.MarshalJSON().dump();
}

struct ruleTable {
  std::shared_mutex mu;
  std::map<std::string, ContentRule, std::less<>> rules;
  ruleTable() {
    rules["tsir"] = [](std::string_view c, std::string_view p) {
      return documentRule<tsir::TaskDoc>(c, p, "tsir");
    };
    rules["ccp"] = [](std::string_view c, std::string_view p) {
      return documentRule<ccp::Contract>(c, p, "ccp");
    };
    rules["ets"] = [](std::string_view c, std::string_view p) {
      return documentRule<ets::Template>(c, p, "ets");
    };
    rules["evidence"] = evidenceRule;
    rules["esdp"] = evidenceRule;
  }
};
ruleTable& rules() {
  static ruleTable t;
  return t;
}

}  // namespace

bool ValidCIDText(std::string_view cid) {
  if (cid.empty() || cid.size() > kMaxCIDBytes) return false;
  for (char c : cid)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

namespace {

// The references of a refs text; throws for anything but an array of CIDs within the bounds.
std::vector<std::string> parseRefs(std::string_view refs) {
  std::vector<std::string> out;
  if (refs.empty()) return out;
  json j = velk::ParseJSONOrDiscard(refs);
  if (!j.is_array() || j.size() > kMaxRefs) {
    throw Errorf("por put: refs must be a JSON array of at most {} CIDs", kMaxRefs);
  }
  for (const auto& r : j) {
    if (!r.is_string() || !ValidCIDText(r.get_ref<const std::string&>())) {
      throw Error("por put: refs must be a JSON array of CIDs");
    }
    out.push_back(r.get<std::string>());
  }
  return out;
}

// The lenient reading of stored refs: anything but an array of texts gives none.
std::vector<std::string> storedRefs(std::string_view refs) {
  std::vector<std::string> out;
  if (refs.empty()) return out;
  json j = velk::ParseJSONOrDiscard(refs);
  if (!j.is_array()) return out;
  for (const auto& r : j)
    if (r.is_string()) out.push_back(r.get<std::string>());
  return out;
}

std::string joinRefs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&a, &b})
    for (const auto& r : *list)
      if (all.size() < kMaxRefs && seen.insert(r).second) all.push_back(r);
  return json(all).dump();
}

}  // namespace

template <class J>
static void objectJSON(J& j, const ProtocolObject& o) {
  j = J{{"cid", o.CID},
        {"obj_type", o.ObjType},
        {"task_id", o.TaskID},
        {"semantic_id", o.SemanticID},
        {"author", o.Author},
        {"refs", o.Refs},
        {"payload_json", o.PayloadJSON},
        {"created_at", o.CreatedAt}};
}
void to_json(nlohmann::json& j, const ProtocolObject& o) { objectJSON(j, o); }
void to_json(nlohmann::ordered_json& j, const ProtocolObject& o) { objectJSON(j, o); }

void AddContentRule(std::string type, ContentRule rule) {
  auto& t = rules();
  std::unique_lock lock(t.mu);
  t.rules.try_emplace(std::move(type), std::move(rule));
}

const ContentRule* ContentRuleOf(std::string_view type) {
  auto& t = rules();
  std::shared_lock lock(t.mu);
  auto it = t.rules.find(type);
  return it == t.rules.end() ? nullptr : &it->second;  // entries are never removed
}

bool SameObjectFamily(std::string_view a, std::string_view b) {
  auto evidence = [](std::string_view t) { return t == "evidence" || t == "esdp"; };
  return a == b || (evidence(a) && evidence(b));
}

void ObjectStore::PutProtocolObject(ProtocolObject obj) {
  if (obj.CID.empty()) throw Error("por: CID required");
  if (obj.ObjType.empty()) throw Error("por: obj_type required");
  if (!ValidCIDText(obj.CID)) throw Error("por: CID must be 1 to 256 printable characters");
  const ContentRule* rule = ContentRuleOf(obj.ObjType);
  if (!rule) throw Errorf("por put: no content rule for type {}", Quote(obj.ObjType));
  try {
    obj.PayloadJSON = (*rule)(obj.CID, obj.PayloadJSON);
  } catch (const Error& e) {
    if (e.sentinel() == &ErrContentMismatch) throw;
    throw Error(ErrContentMismatch,
                fmt::format("por put: payload is not a {} object: {}", obj.ObjType, e.message()));
  }
  std::vector<std::string> refs = parseRefs(obj.Refs);
  if (!obj.Refs.empty()) obj.Refs = json(refs).dump();
  if (obj.CreatedAt.empty()) obj.CreatedAt = NowRFC3339();

  auto& db = store_.DB();
  try {
    auto ins = db.Exec(
        "INSERT INTO por_objects (cid, obj_type, task_id, semantic_id, author, refs, "
        "payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(cid) DO NOTHING",
        obj.CID, obj.ObjType, obj.TaskID, obj.SemanticID, obj.Author, obj.Refs, obj.PayloadJSON,
        obj.CreatedAt);
    if (ins.RowsAffected == 1) return;
    // The row exists: the same object may only fill in metadata. A concurrent merge makes the
    // conditional update miss, and the merge is taken again from the row it left.
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto old = GetProtocolObject(obj.CID);
      if (!old) throw Error("row vanished during merge");
      if (!SameObjectFamily(old->ObjType, obj.ObjType)) {
        throw Error(ErrObjectConflict, fmt::format("por put: CID {} is already a {} object",
                                                   obj.CID, Quote(old->ObjType)));
      }
      if (old->PayloadJSON != obj.PayloadJSON) {
        throw Error(ErrObjectConflict,
                    fmt::format("por put: CID {} already holds another object", obj.CID));
      }
      ProtocolObject merged = *old;
      if (merged.TaskID.empty()) merged.TaskID = obj.TaskID;
      if (merged.SemanticID.empty()) merged.SemanticID = obj.SemanticID;
      if (merged.Author.empty()) merged.Author = obj.Author;
      if (!obj.Refs.empty()) merged.Refs = joinRefs(storedRefs(old->Refs), refs);
      if (merged == *old) return;
      auto up = db.Exec(
          "UPDATE por_objects SET task_id = ?, semantic_id = ?, author = ?, refs = ? "
          "WHERE cid = ? AND IFNULL(task_id,'') = ? AND IFNULL(semantic_id,'') = ? "
          "AND IFNULL(author,'') = ? AND IFNULL(refs,'') = ?",
          merged.TaskID, merged.SemanticID, merged.Author, merged.Refs, obj.CID, old->TaskID,
          old->SemanticID, old->Author, old->Refs);
      if (up.RowsAffected == 1) return;
    }
    throw Error("concurrent writers kept changing the row");
  } catch (const Error& e) {
    if (e.sentinel() == &ErrObjectConflict) throw;
    throw Error::Wrap("por put", e);
  }
}

std::optional<ProtocolObject> ObjectStore::GetProtocolObject(std::string_view cid) const {
  try {
    auto r = store_.DB().QueryRow(fmt::format("SELECT {} FROM por_objects WHERE cid = ?", kColumns),
                                  cid);
    if (!r) return std::nullopt;
    return fromRow(*r);
  } catch (const std::exception& e) {
    throw Error::Wrap("por get", e);
  }
}

std::vector<ProtocolObject> ObjectStore::GetProtocolObjectsByTask(std::string_view task_id) const {
  try {
    return collect(store_.DB().Query(
        fmt::format("SELECT {} FROM por_objects WHERE task_id = ? ORDER BY created_at, rowid",
                    kColumns),
        task_id));
  } catch (const std::exception& e) {
    throw Error::Wrap("por get by task", e);
  }
}

std::vector<ProtocolObject> ObjectStore::GetProtocolObjectsByType(std::string_view type) const {
  try {
    return collect(store_.DB().Query(
        fmt::format("SELECT {} FROM por_objects WHERE obj_type = ? ORDER BY created_at, rowid",
                    kColumns),
        type));
  } catch (const std::exception& e) {
    throw Error::Wrap("por get by type", e);
  }
}

std::vector<ProtocolObject> ObjectStore::GetProtocolObjectsByTaskAndType(
    std::string_view task_id, std::string_view type) const {
  try {
    return collect(store_.DB().Query(
        fmt::format("SELECT {} FROM por_objects WHERE task_id = ? AND obj_type = ? "
                    "ORDER BY created_at, rowid",
                    kColumns),
        task_id, type));
  } catch (const std::exception& e) {
    throw Error::Wrap("por get by task+type", e);
  }
}

std::vector<ProtocolObject> ObjectStore::GetLineage(std::string_view cid, size_t limit) const {
  try {
    // Elements of the refs array compared exactly; rows whose refs is no array have none.
    return collect(store_.DB().Query(
        fmt::format("SELECT {} FROM por_objects WHERE refs <> '' AND refs <> '[]' AND EXISTS "
                    "(SELECT 1 FROM json_each(CASE WHEN json_valid(refs) THEN CASE WHEN "
                    "json_type(refs) = 'array' THEN refs ELSE '[]' END ELSE '[]' END) AS r "
                    "WHERE r.value = ?) ORDER BY created_at, rowid LIMIT ?",
                    kColumns),
        cid, static_cast<int64_t>(limit)));
  } catch (const std::exception& e) {
    throw Error::Wrap("por lineage", e);
  }
}

std::vector<ProtocolObject> ObjectStore::ListProtocolObjects() const {
  try {
    return collect(store_.DB().Query(
        fmt::format("SELECT {} FROM por_objects ORDER BY created_at, rowid", kColumns)));
  } catch (const std::exception& e) {
    throw Error::Wrap("por list", e);
  }
}

void ObjectStore::DeleteProtocolObject(std::string_view cid) {
  try {
    store_.DB().Exec("DELETE FROM por_objects WHERE cid = ?", cid);
  } catch (const std::exception& e) {
    throw Error::Wrap("por delete", e);
  }
}

void ObjectStore::LinkTaskSemantic(std::string_view task_id, std::string_view semantic_id) {
  try {
    store_.DB().Exec("UPDATE tasks SET semantic_id = ? WHERE id = ?", semantic_id, task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("link task semantic", e);
  }
}

void ObjectStore::VerifyEvidenceExists(std::string_view cid) const {
  if (cid.empty()) throw Error(ErrEvidenceNotFound);
  try {
    auto r = store_.DB().QueryRow(
        "SELECT 1 FROM por_objects WHERE cid = ? AND obj_type IN ('esdp', 'evidence')", cid);
    if (r) return;
  } catch (const std::exception&) {
  }
  throw Error(ErrEvidenceNotFound);
}

std::vector<ProtocolObject> ObjectStore::QueryLineageBFS(std::string_view root,
                                                         LineageLimits limits) const {
  std::vector<ProtocolObject> out;
  std::unordered_set<std::string> visited;
  std::deque<std::pair<std::string, size_t>> queue{{std::string(root), 0}};
  while (!queue.empty() && out.size() < limits.MaxObjects) {
    auto [cid, depth] = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(cid).second) continue;
    std::optional<ProtocolObject> obj;
    try {
      obj = GetProtocolObject(cid);
    } catch (const std::exception&) {
    }
    if (!obj) continue;
    out.push_back(*obj);
    if (depth >= limits.MaxDepth) continue;
    for (auto& r : storedRefs(obj->Refs))
      if (!visited.count(r)) queue.emplace_back(std::move(r), depth + 1);
    try {
      for (auto& o : GetLineage(cid, limits.MaxObjects))
        if (!visited.count(o.CID)) queue.emplace_back(std::move(o.CID), depth + 1);
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace velk::protocol
