// The execution template: how a task is carried out, as a directed acyclic graph of steps, each
// with a description, the steps before it, an optional specification document of its own and
// free hints; propagation rules say which context items flow into which steps. A plain value
// identified by the lowercase hex SHA-256 of its CBOR form (the rules of tsir.h). A step's
// hints are written in the deterministic order of RFC 8949 (shorter key first, then byte-wise),
// so one template always has one CID.
//
// The graph walk is iterative: a template of any length cannot exhaust the stack. A template is
// owned by its caller; all functions may run in parallel on different templates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/protocol/codec.h"

namespace velk::protocol::ets {

using protocol::MetaEntry;
using protocol::TaskRef;

inline constexpr size_t kMaxConditionHint = 256;

struct Step {
  std::string ID{};
  std::vector<std::string> After{};
  std::string Description{};
  std::optional<ets::TaskRef> TaskRef{};
  std::map<std::string, std::string> Hints{};
  bool operator==(const Step&) const = default;
};

struct Propagation {
  std::string ContextKey{}, Mode{}, Target{};
  bool operator==(const Propagation&) const = default;
};

struct Template {
  std::string Version{};
  std::string Role{};  // empty means "hint"
  std::optional<ets::TaskRef> TaskRef{};
  std::vector<Step> Steps{};
  std::vector<ets::Propagation> Propagation{};
  std::vector<MetaEntry> Meta{};

  std::string EffectiveRole() const { return Role.empty() ? "hint" : Role; }
  // Identifiers of the steps without predecessors, in step order.
  std::vector<std::string> RootSteps() const;
  // Identifier to step (pointing into Steps); the later of two steps with one identifier wins.
  std::unordered_map<std::string, const Step*> StepMap() const;
  // Depth-first post-order over the steps in list order; throws velk::Error
  // "cycle detected at step %q" or "step %q not found".
  std::vector<std::string> TopologicalOrder() const;

  std::string MarshalCBOR() const;
  static Template UnmarshalCBOR(std::string_view bytes);
  ordered_json MarshalJSON() const;
  static Template UnmarshalJSON(const json& j);
  // 64 lowercase hex characters; throws "ets cid: cbor encode: %w".
  std::string CID() const;
  std::string String() const;
  bool operator==(const Template&) const = default;
};

void Validate(const Template& t);

}  // namespace velk::protocol::ets
