#include "internal/protocol/codec.h"

#include <openssl/sha.h>

#include <cmath>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace velk::protocol {

void FailRule(std::string message) { throw Error(ErrNotWellFormed, std::move(message)); }
void FailDecode(std::string message) { throw Error(ErrDecode, std::move(message)); }

namespace {
std::string invalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
}
}  // namespace

std::optional<std::string> HexDecodeWithReason(std::string_view h, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return invalidByte(a < 0 ? h[i] : h[i + 1]);
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (h.size() % 2) {
    if (val(h.back()) < 0) return invalidByte(h.back());
    return "encoding/hex: odd length hex string";
  }
  return std::nullopt;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !cbor::ValidUTF8(s.substr(i, len))) {
      ++i;  // an invalid byte is one
      continue;
    }
    i += len;
  }
  return n;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", d);
}

// ---- CBOR ----

cbor::DecodeOptions DocumentDecodeOptions() {
  cbor::DecodeOptions o;
  o.max_depth = 16;
  o.max_size = 4u << 20;
  o.max_items = 1u << 18;
  o.allow_indefinite = true;
  return o;
}

cbor::Value DecodeDocument(std::string_view bytes, std::string_view what) {
  try {
    return cbor::Decode(bytes, DocumentDecodeOptions());
  } catch (const cbor::Error& e) {
    FailDecode(fmt::format("{}: cbor decode: {}", what, e.what()));
  }
}

namespace {
std::string kindName(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Kind::kUnsigned:
      return "unsigned integer";
    case cbor::Kind::kNegative:
      return "negative integer";
    case cbor::Kind::kBytes:
      return "byte string";
    case cbor::Kind::kText:
      return "text string";
    case cbor::Kind::kArray:
      return "array";
    case cbor::Kind::kMap:
      return "map";
    case cbor::Kind::kTag:
      return "tag";
    case cbor::Kind::kBool:
      return "boolean";
    case cbor::Kind::kNull:
      return "null";
    case cbor::Kind::kFloat:
      return "float";
    default:
      return "simple value";
  }
}
[[noreturn]] void wrongType(const cbor::Value& v, std::string_view ctx, std::string_view want) {
  FailDecode(fmt::format("cbor: cannot read {} into {} (want {})", kindName(v), ctx, want));
}
}  // namespace

void ForEachField(const cbor::Value& map, std::string_view ctx,
                  const std::function<void(uint64_t, const cbor::Value&)>& fn) {
  if (map.kind() != cbor::Kind::kMap) wrongType(map, ctx, "map");
  for (const auto& e : map.Entries()) {
    if (e.key.kind() != cbor::Kind::kUnsigned) continue;
    fn(e.key.AsUnsigned(), e.value);
  }
}

std::string CText(const cbor::Value& v, std::string_view ctx) {
  if (v.IsNull()) return "";
  if (v.kind() != cbor::Kind::kText) wrongType(v, ctx, "text");
  return v.AsText();
}

uint64_t CUnsigned(const cbor::Value& v, std::string_view ctx) {
  if (v.IsNull()) return 0;
  if (v.kind() != cbor::Kind::kUnsigned) wrongType(v, ctx, "unsigned integer");
  return v.AsUnsigned();
}

int64_t CInt(const cbor::Value& v, std::string_view ctx) {
  if (v.IsNull()) return 0;
  if (!v.IsInteger()) wrongType(v, ctx, "integer");
  try {
    return v.AsInt64();
  } catch (const cbor::Error&) {
    FailDecode(fmt::format("cbor: integer out of range for {}", ctx));
  }
}

double CFloat(const cbor::Value& v, std::string_view ctx) {
  if (v.IsNull()) return 0;
  if (v.kind() == cbor::Kind::kFloat) return v.AsDouble();
  if (v.kind() == cbor::Kind::kUnsigned) return static_cast<double>(v.AsUnsigned());
  if (v.kind() == cbor::Kind::kNegative) return -1.0 - static_cast<double>(v.NegativeArg());
  wrongType(v, ctx, "float");
}

bool CBool(const cbor::Value& v, std::string_view ctx) {
  if (v.IsNull()) return false;
  if (v.kind() != cbor::Kind::kBool) wrongType(v, ctx, "boolean");
  return v.AsBool();
}

const std::vector<cbor::Value>& CItems(const cbor::Value& v, std::string_view ctx) {
  static const std::vector<cbor::Value> kNone;
  if (v.IsNull()) return kNone;
  if (v.kind() != cbor::Kind::kArray) wrongType(v, ctx, "array");
  return v.Items();
}

std::vector<std::string> CTextList(const cbor::Value& v, std::string_view ctx) {
  std::vector<std::string> out;
  for (const auto& i : CItems(v, ctx)) out.push_back(CText(i, ctx));
  return out;
}

void WriteMeta(cbor::Writer& w, const MetaEntry& m) {
  w.MapHead(2);
  w.Unsigned(1);
  w.Text(m.Name);
  w.Unsigned(2);
  w.Text(m.Value);
}

MetaEntry ReadMeta(const cbor::Value& v, std::string_view) {
  MetaEntry m;
  ForEachField(v, "meta", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) m.Name = CText(f, "meta.name");
    if (k == 2) m.Value = CText(f, "meta.value");
  });
  return m;
}

void WriteTaskRef(cbor::Writer& w, const TaskRef& r) {
  w.MapHead(r.TaskID.empty() ? 2 : 3);
  w.Unsigned(1);
  w.Text(r.Type);
  w.Unsigned(2);
  w.Text(r.CID);
  if (r.TaskID.empty()) return;
  w.Unsigned(3);
  w.Text(r.TaskID);
}

TaskRef ReadTaskRef(const cbor::Value& v, std::string_view) {
  TaskRef r;
  ForEachField(v, "task_ref", [&](uint64_t k, const cbor::Value& f) {
    if (k == 1) r.Type = CText(f, "task_ref.type");
    if (k == 2) r.CID = CText(f, "task_ref.cid");
    if (k == 3) r.TaskID = CText(f, "task_ref.task_id");
  });
  return r;
}

// ---- JSON ----

json ParseJSON(std::string_view text) {
  try {
    return velk::ParseJSON(text);
  } catch (const json::exception& e) {
    FailDecode(e.what());
  }
}

namespace {
const json& member(const json& obj, const char* key) {
  static const json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}
[[noreturn]] void jsonWrong(const json& v, std::string_view ctx, const char* key,
                            std::string_view want) {
  FailDecode(
      fmt::format("cannot read JSON {} into {}.{} of type {}", v.type_name(), ctx, key, want));
}
}  // namespace

const json& JObject(const json& v, std::string_view ctx) {
  static const json kEmpty = json::object();
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) {
    FailDecode(fmt::format("cannot read JSON {} into {}: want an object", v.type_name(), ctx));
  }
  return v;
}

std::string JText(const json& obj, const char* key, std::string_view ctx) {
  const json& v = member(obj, key);
  if (v.is_null()) return "";
  if (!v.is_string()) jsonWrong(v, ctx, key, "string");
  return v.get<std::string>();
}

uint64_t JUnsigned(const json& obj, const char* key, std::string_view ctx) {
  const json& v = member(obj, key);
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
  jsonWrong(v, ctx, key, "unsigned integer");
}

int64_t JInt(const json& obj, const char* key, std::string_view ctx) {
  const json& v = member(obj, key);
  if (v.is_null()) return 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return v.get<int64_t>();
  jsonWrong(v, ctx, key, "integer");
}

double JFloat(const json& obj, const char* key, std::string_view ctx) {
  const json& v = member(obj, key);
  if (v.is_null()) return 0;
  if (!v.is_number()) jsonWrong(v, ctx, key, "number");
  return v.get<double>();
}

bool JBool(const json& obj, const char* key, std::string_view ctx) {
  return JOptBool(obj, key, ctx).value_or(false);
}

std::optional<bool> JOptBool(const json& obj, const char* key, std::string_view ctx) {
  const json& v = member(obj, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) jsonWrong(v, ctx, key, "boolean");
  return v.get<bool>();
}

const json& JArray(const json& obj, const char* key, std::string_view ctx) {
  static const json kEmpty = json::array();
  const json& v = member(obj, key);
  if (v.is_null()) return kEmpty;
  if (!v.is_array()) jsonWrong(v, ctx, key, "array");
  return v;
}

std::vector<std::string> JTextList(const json& obj, const char* key, std::string_view ctx) {
  std::vector<std::string> out;
  for (const auto& i : JArray(obj, key, ctx)) {
    if (i.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!i.is_string()) jsonWrong(i, ctx, key, "string");
    out.push_back(i.get<std::string>());
  }
  return out;
}

ordered_json MetaJSON(const MetaEntry& m) { return {{"name", m.Name}, {"value", m.Value}}; }

MetaEntry MetaFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "meta");
  return {JText(o, "name", "meta"), JText(o, "value", "meta")};
}

ordered_json TaskRefJSON(const TaskRef& r) {
  ordered_json j{{"type", r.Type}, {"cid", r.CID}};
  if (!r.TaskID.empty()) j["task_id"] = r.TaskID;
  return j;
}

TaskRef TaskRefFromJSON(const json& v, std::string_view) {
  const json& o = JObject(v, "task_ref");
  return {JText(o, "type", "task_ref"), JText(o, "cid", "task_ref"),
          JText(o, "task_id", "task_ref")};
}

}  // namespace velk::protocol
