#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/cbor/cbor.h"

namespace cbor {
namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kUnsigned:
      return "unsigned integer";
    case Kind::kNegative:
      return "negative integer";
    case Kind::kBytes:
      return "byte string";
    case Kind::kText:
      return "text string";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kTag:
      return "tag";
    case Kind::kSimple:
      return "simple value";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
    case Kind::kUndefined:
      return "undefined";
    case Kind::kFloat:
      return "float";
  }
  return "?";
}

[[noreturn]] void WrongKind(Kind have, const char* want) {
  throw Error(std::string("cbor: ") + KindName(have) + " where " + want + " was expected");
}

}  // namespace

Value::Value(int64_t v) {
  if (v >= 0) {
    kind_ = Kind::kUnsigned;
    u_ = static_cast<uint64_t>(v);
  } else {
    kind_ = Kind::kNegative;
    u_ = static_cast<uint64_t>(-(v + 1));
  }
}

Value Value::Negative(uint64_t n) {
  Value v;
  v.kind_ = Kind::kNegative;
  v.u_ = n;
  return v;
}

Value Value::Bytes(std::string bytes) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.s_ = std::move(bytes);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Map(std::vector<Entry> entries) {
  Value v;
  v.kind_ = Kind::kMap;
  v.entries_ = std::move(entries);
  return v;
}

Value Value::Tag(uint64_t tag, Value content) {
  Value v;
  v.kind_ = Kind::kTag;
  v.u_ = tag;
  v.items_.push_back(std::move(content));
  return v;
}

Value Value::Simple(uint8_t s) {
  Value v;
  switch (s) {
    case 20:
      return Value(false);
    case 21:
      return Value(true);
    case 22:
      return Value();
    case 23:
      return Undefined();
    default:
      break;
  }
  if (s >= 24 && s < 32) throw Error("cbor: invalid simple value " + std::to_string(s));
  v.kind_ = Kind::kSimple;
  v.u_ = s;
  return v;
}

Value Value::Undefined() {
  Value v;
  v.kind_ = Kind::kUndefined;
  return v;
}

Value Value::Float(double d, FloatWidth width) {
  Value v(d);
  v.width_ = width;
  return v;
}

uint64_t Value::AsUnsigned() const {
  if (kind_ != Kind::kUnsigned) WrongKind(kind_, "an unsigned integer");
  return u_;
}

uint64_t Value::NegativeArg() const {
  if (kind_ != Kind::kNegative) WrongKind(kind_, "a negative integer");
  return u_;
}

int64_t Value::AsInt64() const {
  if (kind_ == Kind::kUnsigned) {
    if (u_ > static_cast<uint64_t>(INT64_MAX)) throw Error("cbor: integer overflows int64");
    return static_cast<int64_t>(u_);
  }
  if (kind_ == Kind::kNegative) {
    if (u_ > static_cast<uint64_t>(INT64_MAX)) throw Error("cbor: integer overflows int64");
    return -1 - static_cast<int64_t>(u_);
  }
  WrongKind(kind_, "an integer");
}

bool Value::AsBool() const {
  if (kind_ != Kind::kBool) WrongKind(kind_, "a bool");
  return u_ != 0;
}

double Value::AsDouble() const {
  if (kind_ != Kind::kFloat) WrongKind(kind_, "a float");
  return f_;
}

FloatWidth Value::Width() const {
  if (kind_ != Kind::kFloat) WrongKind(kind_, "a float");
  return width_;
}

uint8_t Value::SimpleValue() const {
  switch (kind_) {
    case Kind::kSimple:
      return static_cast<uint8_t>(u_);
    case Kind::kBool:
      return u_ ? 21 : 20;
    case Kind::kNull:
      return 22;
    case Kind::kUndefined:
      return 23;
    default:
      WrongKind(kind_, "a simple value");
  }
}

const std::string& Value::AsBytes() const {
  if (kind_ != Kind::kBytes) WrongKind(kind_, "a byte string");
  return s_;
}

const std::string& Value::AsText() const {
  if (kind_ != Kind::kText) WrongKind(kind_, "a text string");
  return s_;
}

std::string& Value::MutableString() {
  if (kind_ != Kind::kBytes && kind_ != Kind::kText) WrongKind(kind_, "a string");
  return s_;
}

const std::vector<Value>& Value::Items() const {
  if (kind_ != Kind::kArray) WrongKind(kind_, "an array");
  return items_;
}

std::vector<Value>& Value::MutableItems() {
  if (kind_ != Kind::kArray) WrongKind(kind_, "an array");
  return items_;
}

const std::vector<Entry>& Value::Entries() const {
  if (kind_ != Kind::kMap) WrongKind(kind_, "a map");
  return entries_;
}

std::vector<Entry>& Value::MutableEntries() {
  if (kind_ != Kind::kMap) WrongKind(kind_, "a map");
  return entries_;
}

uint64_t Value::TagNumber() const {
  if (kind_ != Kind::kTag) WrongKind(kind_, "a tag");
  return u_;
}

const Value& Value::TagContent() const {
  if (kind_ != Kind::kTag) WrongKind(kind_, "a tag");
  return items_.front();
}

const Value* Value::Find(const Value& key) const {
  if (kind_ != Kind::kMap) return nullptr;
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value& Value::Add(Value item) {
  MutableItems().push_back(std::move(item));
  return *this;
}

Value& Value::Add(Value key, Value value) {
  MutableEntries().push_back(Entry{std::move(key), std::move(value)});
  return *this;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kUnsigned:
    case Kind::kNegative:
    case Kind::kSimple:
    case Kind::kBool:
      return u_ == o.u_;
    case Kind::kNull:
    case Kind::kUndefined:
      return true;
    case Kind::kBytes:
    case Kind::kText:
      return s_ == o.s_;
    case Kind::kArray:
      return items_ == o.items_;
    case Kind::kMap:
      return entries_ == o.entries_;
    case Kind::kTag:
      return u_ == o.u_ && items_ == o.items_;
    case Kind::kFloat:
      return width_ == o.width_ && std::bit_cast<uint64_t>(f_) == std::bit_cast<uint64_t>(o.f_);
  }
  return false;
}

namespace {

void AppendDiag(std::string& out, const Value& v);

void AppendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double d, FloatWidth w) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[40];
    if (d == std::trunc(d) && std::fabs(d) < 1e16) {
      std::snprintf(buf, sizeof buf, "%.0f.0", d);
      out += buf;
      return;
    }
    for (int prec = 1; prec <= 17; ++prec) {  // the shortest text that reads back exactly
      std::snprintf(buf, sizeof buf, "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    out += buf;
    if (std::string_view(buf).find_first_of(".e") == std::string_view::npos) out += ".0";
  }
}

void AppendDiag(std::string& out, const Value& v) {
  static const char* hex = "0123456789abcdef";
  switch (v.kind()) {
    case Kind::kUnsigned:
      out += std::to_string(v.AsUnsigned());
      break;
    case Kind::kNegative:
      if (v.NegativeArg() == UINT64_MAX) {
        out += "-18446744073709551616";
      } else {
        out += "-" + std::to_string(v.NegativeArg() + 1);
      }
      break;
    case Kind::kBytes:
      out += "h'";
      for (unsigned char c : v.AsBytes()) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      out += "'";
      break;
    case Kind::kText:
      AppendQuoted(out, v.AsText());
      break;
    case Kind::kArray: {
      out += "[";
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) out += ", ";
        first = false;
        AppendDiag(out, item);
      }
      out += "]";
      break;
    }
    case Kind::kMap: {
      out += "{";
      bool first = true;
      for (const auto& e : v.Entries()) {
        if (!first) out += ", ";
        first = false;
        AppendDiag(out, e.key);
        out += ": ";
        AppendDiag(out, e.value);
      }
      out += "}";
      break;
    }
    case Kind::kTag:
      out += std::to_string(v.TagNumber()) + "(";
      AppendDiag(out, v.TagContent());
      out += ")";
      break;
    case Kind::kSimple:
      out += "simple(" + std::to_string(v.SimpleValue()) + ")";
      break;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kUndefined:
      out += "undefined";
      break;
    case Kind::kFloat:
      AppendFloat(out, v.AsDouble(), v.Width());
      break;
  }
}

}  // namespace

std::string Diagnostic(const Value& v) {
  std::string out;
  AppendDiag(out, v);
  return out;
}

}  // namespace cbor
