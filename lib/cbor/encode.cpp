#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/cbor/cbor.h"

namespace cbor {
namespace {

void PutBig(std::string& out, uint64_t v, int n) {
  char buf[8];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.append(buf, n);
}

bool ToSingle(double d, float& f) {
  if (std::isnan(d)) {
    f = NAN;
    return true;
  }
  if (!std::isinf(d) && std::fabs(d) > FLT_MAX) return false;  // the cast would be undefined
  f = static_cast<float>(d);
  return static_cast<double>(f) == d;
}

uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

uint64_t DoubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

void EncodeValue(std::string& out, const Value& v, const EncodeOptions& opts);

void EncodeSortedMap(std::string& out, const Value& v, const EncodeOptions& opts) {
  struct Pair {
    std::string key, value;
  };
  const auto& entries = v.Entries();
  std::vector<Pair> pairs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EncodeValue(pairs[i].key, entries[i].key, opts);
    EncodeValue(pairs[i].value, entries[i].value, opts);
  }
  auto less = [&](const Pair& a, const Pair& b) {
    if (opts.key_order == KeyOrder::kLengthFirst && a.key.size() != b.key.size()) {
      return a.key.size() < b.key.size();
    }
    return a.key < b.key;  // std::string compares as unsigned bytes
  };
  std::sort(pairs.begin(), pairs.end(), less);
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].key == pairs[i - 1].key) throw Error("cbor: duplicate map key");
  }
  Writer(out).MapHead(pairs.size());
  for (const auto& p : pairs) {
    out += p.key;
    out += p.value;
  }
}

void EncodeValue(std::string& out, const Value& v, const EncodeOptions& opts) {
  Writer w(out);
  switch (v.kind()) {
    case Kind::kUnsigned:
      w.Unsigned(v.AsUnsigned());
      return;
    case Kind::kNegative:
      w.Head(Major::kNegative, v.NegativeArg());
      return;
    case Kind::kBytes:
      w.Bytes(v.AsBytes());
      return;
    case Kind::kText:
      if (!ValidUTF8(v.AsText())) throw Error("cbor: invalid UTF-8 in text string");
      w.Text(v.AsText());
      return;
    case Kind::kArray:
      w.ArrayHead(v.Items().size());
      for (const auto& item : v.Items()) EncodeValue(out, item, opts);
      return;
    case Kind::kMap:
      if (opts.key_order != KeyOrder::kAsGiven) return EncodeSortedMap(out, v, opts);
      w.MapHead(v.Entries().size());
      for (const auto& e : v.Entries()) {
        EncodeValue(out, e.key, opts);
        EncodeValue(out, e.value, opts);
      }
      return;
    case Kind::kTag:
      w.TagHead(v.TagNumber());
      EncodeValue(out, v.TagContent(), opts);
      return;
    case Kind::kSimple: {
      uint8_t s = v.SimpleValue();
      if (s < 24) {
        out.push_back(static_cast<char>(0xe0 | s));
      } else {
        out.push_back('\xf8');
        out.push_back(static_cast<char>(s));
      }
      return;
    }
    case Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kUndefined:
      out.push_back('\xf7');
      return;
    case Kind::kFloat:
      w.Float(v.AsDouble(), opts.floats, v.Width());
      return;
  }
}

}  // namespace

bool ToHalf(double d, uint16_t& half) {
  if (std::isnan(d)) {
    half = 0x7e00;
    return true;
  }
  float f;
  if (!ToSingle(d, f)) return false;
  uint32_t bits = FloatBits(f);
  uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  uint32_t exp = (bits >> 23) & 0xff;
  uint32_t mant = bits & 0x7fffff;
  if (exp == 0xff) {  // infinity (NaN handled above)
    half = sign | 0x7c00;
    return true;
  }
  if (exp == 0) {  // zero, or a single subnormal far below half's range
    if (mant != 0) return false;
    half = sign;
    return true;
  }
  int e = static_cast<int>(exp) - 127;
  if (e > 15 || e < -24) return false;
  if (e >= -14) {  // normal half
    if (mant & 0x1fff) return false;
    half = sign | static_cast<uint16_t>((e + 15) << 10) | static_cast<uint16_t>(mant >> 13);
    return true;
  }
  uint32_t sig = 0x800000 | mant;  // subnormal half: value = m * 2^-24
  int shift = -(e + 1);
  if (sig & ((1u << shift) - 1)) return false;
  half = sign | static_cast<uint16_t>(sig >> shift);
  return true;
}

double FromHalf(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? INFINITY : NAN;
  }
  return (h & 0x8000) ? -v : v;
}

void Writer::Head(Major m, uint64_t arg) {
  char ib = static_cast<char>(static_cast<uint8_t>(m) << 5);
  if (arg < 24) {
    out_.push_back(static_cast<char>(ib | static_cast<char>(arg)));
  } else if (arg <= 0xff) {
    out_.push_back(static_cast<char>(ib | 24));
    out_.push_back(static_cast<char>(arg));
  } else if (arg <= 0xffff) {
    out_.push_back(static_cast<char>(ib | 25));
    PutBig(out_, arg, 2);
  } else if (arg <= 0xffffffff) {
    out_.push_back(static_cast<char>(ib | 26));
    PutBig(out_, arg, 4);
  } else {
    out_.push_back(static_cast<char>(ib | 27));
    PutBig(out_, arg, 8);
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) return Head(Major::kUnsigned, static_cast<uint64_t>(v));
  Head(Major::kNegative, static_cast<uint64_t>(-(v + 1)));
}

void Writer::Bytes(std::string_view b) {
  Head(Major::kBytes, b.size());
  out_.append(b);
}

void Writer::Text(std::string_view t) {
  Head(Major::kText, t.size());
  out_.append(t);
}

void Writer::Float(double d, FloatForm form, FloatWidth width) {
  uint16_t half;
  float single;
  if (form == FloatForm::kShortest) {
    if (ToHalf(d, half)) {
      width = FloatWidth::k16;
    } else if (ToSingle(d, single)) {
      width = FloatWidth::k32;
    } else {
      width = FloatWidth::k64;
    }
  } else if (form == FloatForm::kDouble) {
    width = FloatWidth::k64;
  }
  switch (width) {
    case FloatWidth::k16:
      if (!ToHalf(d, half)) throw Error("cbor: float does not fit half precision");
      out_.push_back('\xf9');
      PutBig(out_, half, 2);
      return;
    case FloatWidth::k32:
      if (!ToSingle(d, single)) throw Error("cbor: float does not fit single precision");
      out_.push_back('\xfa');
      PutBig(out_, std::isnan(d) ? 0x7fc00000u : FloatBits(single), 4);
      return;
    case FloatWidth::k64:
      out_.push_back('\xfb');
      PutBig(out_, std::isnan(d) ? 0x7ff8000000000000ull : DoubleBits(d), 8);
      return;
  }
}

void SortMapKeys(Value& map, KeyOrder order) {
  auto& entries = map.MutableEntries();
  if (order == KeyOrder::kAsGiven) return;
  EncodeOptions opts{order, FloatForm::kAsGiven};
  std::vector<std::pair<std::string, size_t>> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys[i] = {Encode(entries[i].key, opts), i};
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (order == KeyOrder::kLengthFirst && a.first.size() != b.first.size()) {
      return a.first.size() < b.first.size();
    }
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i].first == keys[i - 1].first) throw Error("cbor: duplicate map key");
    sorted.push_back(std::move(entries[keys[i].second]));
  }
  entries = std::move(sorted);
}

void EncodeTo(std::string& out, const Value& v, const EncodeOptions& opts) {
  EncodeValue(out, v, opts);
}

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  EncodeValue(out, v, opts);
  return out;
}

}  // namespace cbor
