// Shared pieces of the task documents' two forms: the records every document kind has (the
// reference to a specification document, a free annotation), the error value of a document
// that breaks a well-formedness rule, and the readers and writers of the CBOR and JSON forms.
//
// The CBOR readers take maps keyed by unsigned integers, in any key order, definite or
// indefinite, skip keys they do not know, and refuse a value of the wrong type with an error
// that names the key. The decoder limits depth, size and item count, so hostile input cannot
// exhaust the stack or memory. Every function here is stateless and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "lib/cbor/cbor.h"

namespace velk::protocol {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A document broke a well-formedness rule; the message is the rule's text.
inline const Sentinel ErrNotWellFormed{"document not well formed"};
// The JSON or CBOR form could not be read into the record.
inline const Sentinel ErrDecode{"document decode failed"};

[[noreturn]] void FailRule(std::string message);
[[noreturn]] void FailDecode(std::string message);

// A free annotation: name and value, both always written.
struct MetaEntry {
  std::string Name{};
  std::string Value{};
  bool operator==(const MetaEntry&) const = default;
};

// The specification document a contract or template refers to.
struct TaskRef {
  std::string Type{};    // must be "tsir"
  std::string CID{};     // the specification document's CID
  std::string TaskID{};  // one task entry of that document, or empty
  bool operator==(const TaskRef&) const = default;
};

// Lowercase hex of the SHA-256 of the bytes.
std::string SHA256Hex(std::string_view bytes);
// Appends the bytes of hex text of either case to out; on failure, the reason a hex decoder
// gives ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string"),
// which signature checks pass on as their own message.
std::optional<std::string> HexDecodeWithReason(std::string_view h, std::string& out);
// Unicode code points of UTF-8 text, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// A float as %f prints it: six digits after the point; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double d);

// ---- CBOR ----

// Limits of every document decoder: documents are small and shallow.
cbor::DecodeOptions DocumentDecodeOptions();
// Decodes one document; a malformed item throws ErrDecode "<what>: cbor decode: <reason>".
cbor::Value DecodeDocument(std::string_view bytes, std::string_view what);

// Calls fn for every entry of a record map whose key is an unsigned integer (others skipped).
// A value that is not a map throws ErrDecode naming ctx.
void ForEachField(const cbor::Value& map, std::string_view ctx,
                  const std::function<void(uint64_t key, const cbor::Value& v)>& fn);
std::string CText(const cbor::Value& v, std::string_view ctx);
uint64_t CUnsigned(const cbor::Value& v, std::string_view ctx);
int64_t CInt(const cbor::Value& v, std::string_view ctx);
double CFloat(const cbor::Value& v, std::string_view ctx);  // integers are taken too
bool CBool(const cbor::Value& v, std::string_view ctx);
// Items of an array (null reads as no items).
const std::vector<cbor::Value>& CItems(const cbor::Value& v, std::string_view ctx);
template <class T>
std::vector<T> CList(const cbor::Value& v, std::string_view ctx,
                     T (*read)(const cbor::Value&, std::string_view)) {
  std::vector<T> out{};
  const auto& items = CItems(v, ctx);
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(read(item, ctx));
  return out;
}
std::vector<std::string> CTextList(const cbor::Value& v, std::string_view ctx);

// Writer of a record map whose fields are written in ascending key order and whose omitted
// fields are not counted: count first, then write the same fields.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : w_(out) {}
  cbor::Writer& W() { return w_; }
  void Head(uint64_t fields) { w_.MapHead(fields); }
  void Text(uint64_t key, std::string_view v) {
    w_.Unsigned(key);
    w_.Text(v);
  }
  void Unsigned(uint64_t key, uint64_t v) {
    w_.Unsigned(key);
    w_.Unsigned(v);
  }
  void Int(uint64_t key, int64_t v) {
    w_.Unsigned(key);
    w_.Int(v);
  }
  void Double(uint64_t key, double v) {
    w_.Unsigned(key);
    w_.Float(v, cbor::FloatForm::kDouble);
  }
  void Bool(uint64_t key, bool v) {
    w_.Unsigned(key);
    w_.Bool(v);
  }
  void Key(uint64_t key) { w_.Unsigned(key); }
  // A required list: null when empty, else an array head of n.
  void ListHead(uint64_t key, size_t n) {
    w_.Unsigned(key);
    if (n == 0) return w_.Null();
    w_.ArrayHead(n);
  }

 private:
  cbor::Writer w_;
};

void WriteMeta(cbor::Writer& w, const MetaEntry& m);
MetaEntry ReadMeta(const cbor::Value& v, std::string_view ctx);
void WriteTaskRef(cbor::Writer& w, const TaskRef& r);
TaskRef ReadTaskRef(const cbor::Value& v, std::string_view ctx);

// ---- JSON ----

// Parses a whole body as one JSON value; ErrDecode with the parser's message.
json ParseJSON(std::string_view text);
// The object members of a record; a non-object throws ErrDecode naming ctx. Null reads as {}.
const json& JObject(const json& v, std::string_view ctx);
// Members read by name; absent and null read as empty. Wrong types throw ErrDecode.
std::string JText(const json& obj, const char* key, std::string_view ctx);
uint64_t JUnsigned(const json& obj, const char* key, std::string_view ctx);
int64_t JInt(const json& obj, const char* key, std::string_view ctx);
double JFloat(const json& obj, const char* key, std::string_view ctx);
bool JBool(const json& obj, const char* key, std::string_view ctx);
std::optional<bool> JOptBool(const json& obj, const char* key, std::string_view ctx);
// The items of an array member (absent or null: none).
const json& JArray(const json& obj, const char* key, std::string_view ctx);
template <class T>
std::vector<T> JList(const json& obj, const char* key, std::string_view ctx,
                     T (*read)(const json&, std::string_view)) {
  std::vector<T> out{};
  const json& arr = JArray(obj, key, ctx);
  out.reserve(arr.size());
  for (const auto& item : arr) out.push_back(read(item, ctx));
  return out;
}
std::vector<std::string> JTextList(const json& obj, const char* key, std::string_view ctx);

ordered_json MetaJSON(const MetaEntry& m);
MetaEntry MetaFromJSON(const json& v, std::string_view ctx);
ordered_json TaskRefJSON(const TaskRef& r);
TaskRef TaskRefFromJSON(const json& v, std::string_view ctx);

// An array of the records' JSON forms.
template <class T>
ordered_json JSONList(const std::vector<T>& items, ordered_json (*write)(const T&)) {
  ordered_json a = ordered_json::array();
  for (const auto& i : items) a.push_back(write(i));
  return a;
}

}  // namespace velk::protocol
