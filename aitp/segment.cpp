#include "aitp/segment.h"

#include <fmt/format.h>
#include <zlib.h>

namespace velk::aitp {
namespace {

void PutU16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}

void PutU32(std::string& out, size_t at, uint32_t v) {
  PutU16(out, at, static_cast<uint16_t>(v >> 16));
  PutU16(out, at + 2, static_cast<uint16_t>(v));
}

uint8_t Byte(std::string_view in, size_t at) { return static_cast<uint8_t>(in[at]); }
uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(Byte(in, at) << 8 | Byte(in, at + 1));
}
uint32_t GetU32(std::string_view in, size_t at) {
  return static_cast<uint32_t>(GetU16(in, at)) << 16 | GetU16(in, at + 2);
}

size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

std::string String(SegType t) {
  switch (t) {
    case SegType::kRequest:
      return "REQUEST";
    case SegType::kResponse:
      return "RESPONSE";
    case SegType::kStream:
      return "STREAM";
    case SegType::kControl:
      return "CONTROL";
  }
  return fmt::format("SEGTYPE({})", static_cast<int>(t));
}

std::string String(StatusCode s) {
  static const char* const kNames[] = {
      "OK",           "ERROR",           "NOT_FOUND",      "TIMEOUT",         "BUSY",
      "UNAUTHORIZED", "INVALID_REQUEST", "INTERNAL_ERROR", "NOT_IMPLEMENTED", "SERVICE_SHUTDOWN"};
  auto v = static_cast<size_t>(s);
  if (v < std::size(kNames)) return kNames[v];
  return fmt::format("STATUS({})", v);
}

std::string FlagString(Flag f) {
  static const std::pair<Flag, const char*> kNames[] = {
      {kFlagACK, "ACK"},      {kFlagFIN, "FIN"},       {kFlagINIT, "INIT"},
      {kFlagRST, "RST"},      {kFlagSEQ, "SEQ"},       {kFlagNOACK, "NOACK"},
      {kFlagCOMPR, "COMPR"},  {kFlagSIGNED, "SIGNED"}, {kFlagCBOPEN, "CBOPEN"},
      {kFlagCBTRIP, "CBTRIP"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!Has(f, bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::string Deflate(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("deflate init failed");
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error(fmt::format("deflate failed ({})", rc));
  out.resize(n);
  return out;
}

std::string Inflate(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw Error("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why =
          zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "inflate error");
      inflateEnd(&zs);
      throw Error(why);
    }
    size_t got = sizeof(buf) - zs.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      throw Error(fmt::format("inflated body exceeds {} bytes", limit));
    }
    out.append(buf, got);
    if (rc != Z_STREAM_END && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw Error("unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string Marshal(const Segment& s) {
  if (s.Method.size() > kMaxMethodLen) {
    throw Error(ErrMethodTooLong, fmt::format("{}: {}", ErrMethodTooLong.text, s.Method.size()));
  }
  std::string body;
  if (Has(s.Flags, kFlagCOMPR) && !s.Body.empty()) {
    try {
      body = Deflate(s.Body);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "aitp: compress body: ");
    }
  } else {
    body = s.Body;
  }
  std::string opts;
  for (const auto& o : s.Options) {
    opts.push_back(static_cast<char>(o.Type));
    // An option's data longer than its one length byte allows cannot fit any options area.
    if (o.Data.size() > 255) {
      throw Error(ErrOptionsTooLong, fmt::format("{}: {}", ErrOptionsTooLong.text,
                                                 Pad4(opts.size() + 1 + o.Data.size())));
    }
    opts.push_back(static_cast<char>(o.Data.size()));
    opts += o.Data;
  }
  size_t o_len = Pad4(opts.size());
  if (o_len > kMaxOptionsLen) {
    throw Error(ErrOptionsTooLong, fmt::format("{}: {}", ErrOptionsTooLong.text, o_len));
  }
  opts.resize(o_len, '\0');
  size_t m_len = Pad4(s.Method.size());
  std::string out(kHeaderSize + m_len, '\0');
  out.reserve(out.size() + o_len + body.size());
  out[0] = static_cast<char>((s.Version << 4) | (static_cast<uint8_t>(s.Type) & 0x0f));
  out[1] = static_cast<char>(s.Status);
  PutU16(out, 2, s.Flags);
  PutU32(out, 4, s.ReqID);
  PutU32(out, 8, static_cast<uint32_t>(body.size()));
  out[12] = static_cast<char>(s.Method.size());
  out[13] = static_cast<char>(o_len);
  PutU16(out, 14, s.Window);
  out.replace(kHeaderSize, s.Method.size(), s.Method);
  out += opts;
  out += body;
  return out;
}

Segment Unmarshal(std::string_view data) {
  if (data.size() < kHeaderSize) throw Error(ErrTooShort);
  uint8_t version = Byte(data, 0) >> 4;
  if (version != kVersion) {
    throw Error(ErrVersion, fmt::format("{}: got {}, want {}", ErrVersion.text, version, kVersion));
  }
  size_t method_len = Byte(data, 12);
  size_t m_len = Pad4(method_len);
  size_t o_len = Byte(data, 13);
  uint32_t body_len = GetU32(data, 8);
  uint64_t need = kHeaderSize + m_len + o_len + uint64_t{body_len};
  if (data.size() < need) {
    throw Error(ErrTruncated,
                fmt::format("aitp: segment truncated: have {}, need {}", data.size(), need));
  }
  Segment s;
  s.Version = version;
  s.Type = static_cast<SegType>(Byte(data, 0) & 0x0f);
  s.Status = static_cast<StatusCode>(Byte(data, 1));
  s.Flags = GetU16(data, 2);
  s.ReqID = GetU32(data, 4);
  s.BodyLen = body_len;
  s.Window = GetU16(data, 14);
  s.Method = std::string(data.substr(kHeaderSize, method_len));
  std::string_view area = data.substr(kHeaderSize + m_len, o_len);
  size_t at = 0;
  while (area.size() - at >= 2) {
    uint8_t type = Byte(area, at);
    size_t len = Byte(area, at + 1);
    if (type == 0 || at + 2 + len > area.size()) break;
    s.Options.push_back(Option{type, std::string(area.substr(at + 2, len))});
    at += 2 + len;
  }
  s.Body = std::string(data.substr(kHeaderSize + m_len + o_len, body_len));
  if (Has(s.Flags, kFlagCOMPR) && !s.Body.empty()) {
    try {
      s.Body = Inflate(s.Body, kMaxInflatedBody);
    } catch (const std::exception& e) {
      throw Error(ErrDecompress, fmt::format("{}: {}", ErrDecompress.text, e.what()));
    }
  }
  return s;
}

}  // namespace velk::aitp
