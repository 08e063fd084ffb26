// CBOR (RFC 8949): a value type, a strict decoder with depth and size limits, and an encoder
// with the deterministic forms that signed and content-addressed records need.
//
// The decoder refuses everything that is not one well-formed data item: truncated input,
// lengths beyond the input, reserved additional information, stray breaks, invalid UTF-8 in
// text, duplicate map keys, and (unless allowed) indefinite lengths and trailing bytes. It
// never allocates more than the input can justify, so hostile lengths cannot exhaust memory.
//
// The encoder always writes definite lengths and the shortest head of every integer, length and
// tag; the options choose the map key order and the form of floating-point numbers.
//
// Values are plain data: copyable, movable, safe to share between threads when not modified.
// All failures throw cbor::Error.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cbor {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind : uint8_t {
  kUnsigned,   // major type 0
  kNegative,   // major type 1: the value -1 - n, so the full range down to -2^64
  kBytes,      // major type 2
  kText,       // major type 3, valid UTF-8
  kArray,      // major type 4
  kMap,        // major type 5, entries in the order written or read
  kTag,        // major type 6: a tag number and one enclosed value
  kSimple,     // major type 7, simple values other than false, true, null and undefined
  kBool,       // simple values 20 and 21
  kNull,       // simple value 22
  kUndefined,  // simple value 23
  kFloat,      // half, single or double precision
};

// The width a float was read in or is meant to be written in (when the encoder keeps widths).
enum class FloatWidth : uint8_t { k16 = 2, k32 = 4, k64 = 8 };

struct Entry;

class Value {
 public:
  Value() = default;                                     // null
  Value(std::nullptr_t) {}                               // NOLINT: null reads naturally in tables
  Value(bool b) : kind_(Kind::kBool), u_(b) {}           // NOLINT
  Value(int v) : Value(static_cast<int64_t>(v)) {}       // NOLINT
  Value(int64_t v);                                      // NOLINT
  Value(uint64_t v) : kind_(Kind::kUnsigned), u_(v) {}   // NOLINT
  Value(double d) : kind_(Kind::kFloat), f_(d) {}        // NOLINT
  Value(const char* text) : Value(std::string(text)) {}  // NOLINT: a text string
  Value(std::string text) : kind_(Kind::kText), s_(std::move(text)) {}  // NOLINT
  Value(std::string_view text) : Value(std::string(text)) {}            // NOLINT

  static Value Unsigned(uint64_t v) { return Value(v); }
  static Value Negative(uint64_t n);  // the integer -1 - n
  static Value Bytes(std::string bytes);
  static Value Text(std::string text) { return Value(std::move(text)); }
  static Value Array(std::vector<Value> items = {});
  static Value Map(std::vector<Entry> entries = {});
  static Value Tag(uint64_t tag, Value content);
  static Value Simple(uint8_t v);  // 20..23 give bool, null and undefined; 24..31 are invalid
  static Value Undefined();
  static Value Float(double d, FloatWidth width = FloatWidth::k64);

  Kind kind() const { return kind_; }
  bool IsInteger() const { return kind_ == Kind::kUnsigned || kind_ == Kind::kNegative; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Accessors throw cbor::Error when the value is of another kind or out of range.
  uint64_t AsUnsigned() const;
  uint64_t NegativeArg() const;  // n of a negative integer -1 - n
  int64_t AsInt64() const;
  bool AsBool() const;
  double AsDouble() const;  // floats only
  FloatWidth Width() const;
  uint8_t SimpleValue() const;
  const std::string& AsBytes() const;
  const std::string& AsText() const;
  std::string& MutableString();  // bytes or text, to move the contents out
  const std::vector<Value>& Items() const;
  std::vector<Value>& MutableItems();
  const std::vector<Entry>& Entries() const;
  std::vector<Entry>& MutableEntries();
  uint64_t TagNumber() const;
  const Value& TagContent() const;

  // Map lookup by key; nullptr when absent or when this is not a map.
  const Value* Find(const Value& key) const;
  const Value* Find(uint64_t key) const { return Find(Value(key)); }
  const Value* Find(std::string_view key) const { return Find(Value(key)); }
  const Value* Find(const char* key) const { return Find(Value(key)); }

  // Arrays and maps: append an element or an entry.
  Value& Add(Value item);
  Value& Add(Value key, Value value);

  // Structural equality; floats compare by width and bit pattern, so NaN equals NaN.
  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::kNull;
  FloatWidth width_ = FloatWidth::k64;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> items_;  // array items; the one enclosed value of a tag
  std::vector<Entry> entries_;
};

struct Entry {
  Value key;
  Value value;
  bool operator==(const Entry& o) const = default;
};

// ---- Encoding ----

// Order of map keys in the output.
enum class KeyOrder : uint8_t {
  kAsGiven,      // the map's own order: records keep their field order
  kLengthFirst,  // RFC 7049 section 3.9: shorter encoded key first, then byte-wise
  kBytewise,     // RFC 8949 section 4.2.1: byte-wise order of the encoded keys
};

// Form of floating-point numbers in the output.
enum class FloatForm : uint8_t {
  kAsGiven,   // the value's own width (a value that does not fit it exactly is an error)
  kShortest,  // the shortest of half, single, double that keeps the value; NaN as f9 7e00
  kDouble,    // always 8-byte doubles, never shortened
};

struct EncodeOptions {
  KeyOrder key_order = KeyOrder::kAsGiven;
  FloatForm floats = FloatForm::kDouble;

  // Records as maps in field order, every fractional number as an 8-byte double, no key
  // sorting at any level. Task documents, identity documents and their metadata, lifecycle
  // envelopes and evidence packages are written this way.
  static EncodeOptions FieldOrder() { return {KeyOrder::kAsGiven, FloatForm::kDouble}; }
  // The canonical form of RFC 7049 section 3.9: map keys sorted by encoded length, then
  // byte-wise, at every level; floats in their shortest exact form, NaN as half 0x7e00 and
  // infinities as half. Cognitive units, conclusions and serve receipts are signed over it.
  static EncodeOptions Canonical() { return {KeyOrder::kLengthFirst, FloatForm::kShortest}; }
  // The core deterministic encoding of RFC 8949 section 4.2.1 (byte-wise key order).
  static EncodeOptions CoreDeterministic() { return {KeyOrder::kBytewise, FloatForm::kShortest}; }
  // Keeps every map's order and every float's width: re-encodes decoded preferred-form input
  // byte for byte.
  static EncodeOptions Preserve() { return {KeyOrder::kAsGiven, FloatForm::kAsGiven}; }
};

// Puts the entries of one map (not of maps inside it) in the given key order, for records
// written in field order that hold one free map whose order must still be fixed (a template
// step's hints in ascending byte order, say). Throws for a non-map and for duplicate keys.
void SortMapKeys(Value& map, KeyOrder order);

// Encodes one value. Throws cbor::Error for text that is not UTF-8, simple values 24 to 31,
// and, when keys are sorted, two keys with the same encoding.
std::string Encode(const Value& v, const EncodeOptions& opts = EncodeOptions::FieldOrder());
void EncodeTo(std::string& out, const Value& v,
              const EncodeOptions& opts = EncodeOptions::FieldOrder());

// Major types, for the head writer.
enum class Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// Streaming writer of data items onto a string, for records whose layout is fixed and which
// need no value tree. Heads are always the shortest; the caller writes as many items after an
// array or map head as it announced. Text is written as given (the caller owns its UTF-8).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Head(Major m, uint64_t arg);
  void Unsigned(uint64_t v) { Head(Major::kUnsigned, v); }
  void Int(int64_t v);
  void Bytes(std::string_view b);
  void Text(std::string_view t);
  void ArrayHead(uint64_t n) { Head(Major::kArray, n); }
  void MapHead(uint64_t n) { Head(Major::kMap, n); }
  void TagHead(uint64_t tag) { Head(Major::kTag, tag); }
  void Bool(bool b) { out_.push_back(b ? '\xf5' : '\xf4'); }
  void Null() { out_.push_back('\xf6'); }
  void Float(double d, FloatForm form, FloatWidth width = FloatWidth::k64);

 private:
  std::string& out_;
};

// The half-precision bits that hold d exactly, if there are any (NaN: 0x7e00).
bool ToHalf(double d, uint16_t& half);
double FromHalf(uint16_t half);

// ---- Decoding ----

struct DecodeOptions {
  size_t max_depth = 64;              // nesting of arrays, maps and tags
  size_t max_size = 64u << 20;        // input bytes
  size_t max_items = 1u << 20;        // data items in all (bounds memory for tiny items)
  bool allow_indefinite = false;      // indefinite-length strings, arrays and maps
  bool allow_trailing = false;        // bytes after the data item (Decode only)
  bool allow_duplicate_keys = false;  // RFC 8949 calls such maps invalid
  bool require_shortest = false;      // refuse heads that are not in their shortest form
};

// Decodes exactly one data item. Throws cbor::Error on any malformed, truncated or limited input.
Value Decode(std::string_view in, const DecodeOptions& opts = {});
// Decodes one data item from the front of in and says how many bytes it took.
Value DecodePrefix(std::string_view in, size_t& consumed, const DecodeOptions& opts = {});

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) noexcept;

// Diagnostic notation (RFC 8949 section 8) of a value, for test failures and logs.
std::string Diagnostic(const Value& v);

}  // namespace cbor
