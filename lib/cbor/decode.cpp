#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "lib/cbor/cbor.h"

namespace cbor {
namespace {

constexpr size_t kLinearDupCheck = 16;

class Decoder {
 public:
  Decoder(std::string_view in, const DecodeOptions& o)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), begin_(p_), end_(p_ + in.size()), o_(o) {}

  Value Item(size_t depth) {
    if (++items_ > o_.max_items) Fail("more than " + std::to_string(o_.max_items) + " data items");
    uint8_t ib = Byte();
    uint8_t major = ib >> 5;
    uint8_t ai = ib & 31;
    switch (major) {
      case 0:
        return Value::Unsigned(Arg(ai));
      case 1:
        return Value::Negative(Arg(ai));
      case 2:
      case 3:
        return String(major, ai);
      case 4:
        return Array(ai, depth);
      case 5:
        return Map(ai, depth);
      case 6: {
        uint64_t tag = Arg(ai);
        Enter(depth);
        return Value::Tag(tag, Item(depth + 1));
      }
      default:
        return Simple(ai);
    }
  }

  size_t Consumed() const { return static_cast<size_t>(p_ - begin_); }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw Error("cbor: " + what); }

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  uint8_t Byte() {
    if (p_ == end_) Fail("unexpected end of input");
    return *p_++;
  }

  uint64_t Big(int n) {
    if (Remaining() < static_cast<size_t>(n)) Fail("unexpected end of input");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | *p_++;
    return v;
  }

  // The argument of a head whose additional information is not 31.
  uint64_t Arg(uint8_t ai) {
    if (ai < 24) return ai;
    if (ai > 27) Fail("invalid additional information " + std::to_string(ai));
    int n = 1 << (ai - 24);
    uint64_t v = Big(n);
    if (o_.require_shortest) {
      uint64_t min = n == 1 ? 24 : (1ull << (4 * n));  // 24, 0x100, 0x10000, 0x100000000
      if (v < min) Fail("non-shortest encoding of an argument");
    }
    return v;
  }

  void Enter(size_t depth) const {
    if (depth >= o_.max_depth) Fail("nesting deeper than " + std::to_string(o_.max_depth));
  }

  void Indefinite() const {
    if (!o_.allow_indefinite) Fail("indefinite length not allowed");
  }

  bool AtBreak() {
    if (p_ == end_) Fail("unexpected end of input");
    if (*p_ != 0xff) return false;
    ++p_;
    return true;
  }

  void AppendChunk(std::string& out, uint8_t major, uint64_t len) {
    if (len > Remaining()) Fail("length " + std::to_string(len) + " exceeds remaining input");
    size_t start = out.size();
    out.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    if (major == 3 && !ValidUTF8(std::string_view(out).substr(start))) {
      Fail("invalid UTF-8 in text string");
    }
  }

  Value String(uint8_t major, uint8_t ai) {
    std::string s;
    if (ai != 31) {
      AppendChunk(s, major, Arg(ai));
    } else {
      Indefinite();
      while (!AtBreak()) {
        uint8_t ib = Byte();
        if ((ib >> 5) != major || (ib & 31) == 31)
          Fail("invalid chunk in indefinite-length string");
        AppendChunk(s, major, Arg(ib & 31));
      }
    }
    return major == 2 ? Value::Bytes(std::move(s)) : Value::Text(std::move(s));
  }

  Value Array(uint8_t ai, size_t depth) {
    Enter(depth);
    std::vector<Value> items;
    if (ai != 31) {
      uint64_t n = Arg(ai);
      if (n > Remaining()) Fail("array of " + std::to_string(n) + " items exceeds remaining input");
      items.reserve(static_cast<size_t>(std::min<uint64_t>(n, 4096)));
      for (uint64_t i = 0; i < n; ++i) items.push_back(Item(depth + 1));
    } else {
      Indefinite();
      while (!AtBreak()) items.push_back(Item(depth + 1));
    }
    return Value::Array(std::move(items));
  }

  Value Map(uint8_t ai, size_t depth) {
    Enter(depth);
    std::vector<Entry> entries;
    if (ai != 31) {
      uint64_t n = Arg(ai);
      if (n > Remaining() / 2)
        Fail("map of " + std::to_string(n) + " entries exceeds remaining input");
      entries.reserve(static_cast<size_t>(std::min<uint64_t>(n, 4096)));
      for (uint64_t i = 0; i < n; ++i) {
        Value k = Item(depth + 1);
        entries.push_back(Entry{std::move(k), Item(depth + 1)});
      }
    } else {
      Indefinite();
      while (!AtBreak()) {
        Value k = Item(depth + 1);
        entries.push_back(Entry{std::move(k), Item(depth + 1)});
      }
    }
    if (!o_.allow_duplicate_keys) CheckDuplicates(entries);
    return Value::Map(std::move(entries));
  }

  void CheckDuplicates(const std::vector<Entry>& entries) const {
    if (entries.size() <= kLinearDupCheck) {
      for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
          if (entries[i].key == entries[j].key) Fail("duplicate map key");
        }
      }
      return;
    }
    std::unordered_set<std::string> seen;
    for (const auto& e : entries) {
      if (!seen.insert(Encode(e.key, EncodeOptions::Preserve())).second) Fail("duplicate map key");
    }
  }

  Value Simple(uint8_t ai) {
    switch (ai) {
      case 24: {
        uint8_t v = Byte();
        if (v < 32) Fail("invalid simple value " + std::to_string(v));
        return Value::Simple(v);
      }
      case 25:
        return Value::Float(FromHalf(static_cast<uint16_t>(Big(2))), FloatWidth::k16);
      case 26: {
        uint32_t bits = static_cast<uint32_t>(Big(4));
        float f;
        std::memcpy(&f, &bits, 4);
        return Value::Float(f, FloatWidth::k32);
      }
      case 27: {
        uint64_t bits = Big(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value::Float(d, FloatWidth::k64);
      }
      case 28:
      case 29:
      case 30:
        Fail("invalid additional information " + std::to_string(ai));
      case 31:
        Fail("unexpected break");
      default:
        return Value::Simple(ai);
    }
  }

  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
  const DecodeOptions& o_;
  size_t items_ = 0;
};

}  // namespace

Value DecodePrefix(std::string_view in, size_t& consumed, const DecodeOptions& opts) {
  if (in.size() > opts.max_size) {
    throw Error("cbor: input of " + std::to_string(in.size()) + " bytes exceeds the limit of " +
                std::to_string(opts.max_size));
  }
  Decoder d(in, opts);
  Value v = d.Item(0);
  consumed = d.Consumed();
  return v;
}

Value Decode(std::string_view in, const DecodeOptions& opts) {
  size_t consumed = 0;
  Value v = DecodePrefix(in, consumed, opts);
  if (consumed != in.size() && !opts.allow_trailing) {
    throw Error("cbor: " + std::to_string(in.size() - consumed) +
                " trailing bytes after data item");
  }
  return v;
}

bool ValidUTF8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n;
  }
  return true;
}

}  // namespace cbor
