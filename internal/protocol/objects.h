// The protocol object registry's table, por_objects: every task-protocol object the node has
// accepted or received (specifications, contracts, templates, evidence, lifecycle envelopes and
// the records they produce), keyed by CID and typed by a short word, with the task it belongs
// to, its semantic id (the specification behind the task), its author and the CIDs it refers
// to. The lineage walk follows those references in both directions.
//
// The registry keeps what it was given. A put is refused when the CID does not match the
// object's content (checked by the rule of its type; a type without a rule is refused), or
// when the CID already holds another object or another type. A second put of the same object
// changes nothing except that it may fill metadata the row does not have yet and add
// references; metadata once set is never overwritten or cleared, and created_at keeps the time
// of the first write. References are matched as exact elements of the JSON array, never as a
// text pattern.
//
// ObjectStore runs its SQL through Store::DB() without the store's lock; each operation is a
// few single statements, so concurrent readers never see a half-written row. Safe for
// concurrent use; it borrows the Store, which must outlive it. Failures throw velk::Error.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::store {
class Store;
}

namespace velk::protocol {

// The content does not match the CID it was put under.
inline const Sentinel ErrContentMismatch{"por: content does not match CID"};
// The CID already holds another object or another type.
inline const Sentinel ErrObjectConflict{"por: CID already holds another object"};
inline const Sentinel ErrEvidenceNotFound{"evidence not found in POR"};

// One row of por_objects; every field is text and the JSON keys equal the column names.
struct ProtocolObject {
  std::string CID{}, ObjType{}, TaskID{}, SemanticID{}, Author{};
  std::string Refs{};  // JSON array of CIDs; "[]" when none given, empty for rows without metadata
  std::string PayloadJSON{};
  std::string CreatedAt{};  // RFC 3339 UTC, whole seconds, "Z"
  bool operator==(const ProtocolObject&) const = default;
};
void to_json(nlohmann::json& j, const ProtocolObject& o);
void to_json(nlohmann::ordered_json& j, const ProtocolObject& o);

inline constexpr size_t kMaxCIDBytes = 256;
inline constexpr size_t kMaxRefs = 256;

struct LineageLimits {
  size_t MaxDepth = 32;      // hops from the root
  size_t MaxObjects = 1000;  // objects in the result
};

// Checks that a payload is the object its CID names and returns the payload in its stored
// form. Throws ErrContentMismatch or ErrDecode.
using ContentRule = std::function<std::string(std::string_view cid, std::string_view payload)>;
// Adds the rule of a further object type (lifecycle envelopes and the records they produce
// bring their own). Call before any put of that type; the built-in types cannot be replaced.
void AddContentRule(std::string type, ContentRule rule);
// The rule of a type, for the registry front (por.h); nullptr when the type has none.
const ContentRule* ContentRuleOf(std::string_view type);

// Whether a text can be a CID in the table: 1 to 256 printable ASCII characters, no blanks.
bool ValidCIDText(std::string_view cid);

// "tsir", "ccp", "ets"; "evidence" and "esdp" name one family.
bool SameObjectFamily(std::string_view a, std::string_view b);

class ObjectStore {
 public:
  explicit ObjectStore(store::Store& store) : store_(store) {}

  // Inserts the object or merges its metadata into the existing row (see above). Throws
  // "por: CID required", "por: obj_type required", ErrContentMismatch, ErrObjectConflict, or
  // "por put: %w" for a database failure.
  void PutProtocolObject(ProtocolObject obj);
  // nullopt when there is no row; "por get: %w".
  std::optional<ProtocolObject> GetProtocolObject(std::string_view cid) const;
  std::vector<ProtocolObject> GetProtocolObjectsByTask(std::string_view task_id) const;
  std::vector<ProtocolObject> GetProtocolObjectsByType(std::string_view type) const;
  std::vector<ProtocolObject> GetProtocolObjectsByTaskAndType(std::string_view task_id,
                                                              std::string_view type) const;
  // The objects whose references hold cid, oldest first, at most limit of them.
  std::vector<ProtocolObject> GetLineage(std::string_view cid, size_t limit = 1000) const;
  std::vector<ProtocolObject> ListProtocolObjects() const;
  // It is not an error if the row did not exist.
  void DeleteProtocolObject(std::string_view cid);
  // Sets semantic_id of the task row; it is not an error if the task does not exist.
  void LinkTaskSemantic(std::string_view task_id, std::string_view semantic_id);
  // Throws ErrEvidenceNotFound unless a row of type "esdp" or "evidence" has this CID.
  void VerifyEvidenceExists(std::string_view cid) const;
  // Breadth first over references in both directions from root, each object once, in visiting
  // order, within the limits. Never fails: lookups that fail are skipped.
  std::vector<ProtocolObject> QueryLineageBFS(std::string_view root,
                                              LineageLimits limits = {}) const;

 private:
  store::Store& store_;
};

}  // namespace velk::protocol
