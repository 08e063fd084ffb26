// The task specification document: what is wanted, independent of price and process. One or
// more task entries, each with an intent, the capabilities a worker needs, acceptance criteria
// and context items. A plain value identified by its CID, the lowercase hex SHA-256 of its CBOR
// form: records are maps keyed by unsigned integers in ascending key order, empty optional
// fields left out, definite lengths, shortest heads, no tags, so one document always has one
// CID.
//
// A document is owned by its caller; every function may run in parallel on different
// documents. Decoders throw velk::Error carrying ErrDecode; Validate throws ErrNotWellFormed
// with the text of the first rule broken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/codec.h"

namespace velk::protocol::tsir {

using protocol::MetaEntry;

inline constexpr size_t kMaxTasks = 200;
inline constexpr size_t kMaxBody = 16384;
inline constexpr size_t kMaxSummary = 140;
inline constexpr size_t kMaxRequires = 50;
inline constexpr size_t kMaxAccepts = 20;
inline constexpr size_t kMaxContexts = 50;
inline constexpr size_t kMaxContextValue = 4096;
inline constexpr size_t kMaxContextTotal = 32768;

struct Link {
  std::string Rel{}, Href{}, Title{};
  bool operator==(const Link&) const = default;
};

struct Intent {
  std::string Summary{}, Format{}, Body{};
  std::string EffectiveFormat() const { return Format.empty() ? "text" : Format; }
  bool operator==(const Intent&) const = default;
};

struct Require {
  std::string ID{}, Type{}, Necessity{}, Description{};
  bool operator==(const Require&) const = default;
};

struct Output {
  std::string Format{}, MaxSize{}, Name{};
  bool operator==(const Output&) const = default;
};

struct Schema {
  std::string Type{}, Body{};
  bool operator==(const Schema&) const = default;
};

struct Accept {
  std::string Type{}, Description{};
  std::vector<Output> Outputs{};
  std::optional<tsir::Schema> Schema{};
  bool operator==(const Accept&) const = default;
};

struct Context {
  std::string Key{}, Value{}, Src{}, Format{}, Visibility{};
  std::string EffectiveVisibility() const { return Visibility.empty() ? "restricted" : Visibility; }
  bool operator==(const Context&) const = default;
};

// One entry of the document (not the marketplace's task record).
struct Task {
  std::string ID{};
  tsir::Intent Intent{};
  std::vector<Require> Requires{};
  std::vector<Accept> Accepts{};
  std::vector<Context> Contexts{};
  bool operator==(const Task&) const = default;
};

struct TaskDoc {
  std::string Version{};
  std::vector<MetaEntry> Meta{};
  std::vector<Link> Links{};
  std::vector<Task> Tasks{};

  std::string MarshalCBOR() const;
  static TaskDoc UnmarshalCBOR(std::string_view bytes);
  ordered_json MarshalJSON() const;
  static TaskDoc UnmarshalJSON(const json& j);
  // 64 lowercase hex characters; throws "tsir cid: cbor encode: %w" when encoding fails.
  std::string CID() const;
  std::string String() const;
  bool operator==(const TaskDoc&) const = default;
};

void Validate(const TaskDoc& doc);

}  // namespace velk::protocol::tsir
