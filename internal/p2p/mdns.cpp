#include "internal/p2p/mdns.h"

#include <algorithm>
#include <map>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace velk::p2p::mdns {

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxRecords = 256;  // per section; far beyond any real answer

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

void PutName(std::string& out, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) throw Error("dns label length out of range");
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back('\0');
}

void PutHeader(std::string& out, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ar) {
  Put16(out, 0);
  Put16(out, flags);
  Put16(out, qd);
  Put16(out, an);
  Put16(out, 0);
  Put16(out, ar);
}

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(p_[pos_++]);
  }
  uint16_t U16() {
    uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  std::string_view Bytes(size_t n) {
    Need(n);
    auto s = p_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A name at the current position, following compression pointers only backwards.
  std::string Name() { return NameAt(pos_, true); }
  std::string NameAt(size_t at, bool advance) {
    std::string name;
    size_t pos = at;
    size_t limit = at;  // a pointer must point before every position seen so far
    bool jumped = false;
    for (int steps = 0; steps < 128; steps++) {
      if (pos >= p_.size()) throw Error("dns name runs past the packet");
      uint8_t len = static_cast<uint8_t>(p_[pos]);
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= p_.size()) throw Error("dns pointer cut short");
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | static_cast<uint8_t>(p_[pos + 1]);
        if (target >= limit) throw Error("dns pointer does not point backwards");
        if (!jumped && advance) pos_ = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      if ((len & 0xc0) != 0) throw Error("dns label type not supported");
      if (len == 0) {
        if (!jumped && advance) pos_ = pos + 1;
        return name;
      }
      if (pos + 1 + len > p_.size()) throw Error("dns label runs past the packet");
      if (!name.empty()) name.push_back('.');
      name.append(p_.substr(pos + 1, len));
      if (name.size() > kMaxName) throw Error("dns name too long");
      pos += 1 + len;
    }
    throw Error("dns name has too many labels");
  }
  size_t pos() const { return pos_; }

 private:
  void Need(size_t n) const {
    if (p_.size() - pos_ < n) throw Error("dns message cut short");
  }
  std::string_view p_;
  size_t pos_ = 0;
};

Record ReadRecord(Reader& r) {
  Record rec;
  rec.Name = r.Name();
  rec.Type = r.U16();
  rec.Class = r.U16();
  rec.TTL = r.U32();
  uint16_t len = r.U16();
  size_t start = r.pos();
  rec.Data = std::string(r.Bytes(len));
  if (rec.Type == kTypePTR) {
    rec.Target = r.NameAt(start, false);
  } else if (rec.Type == kTypeTXT) {
    size_t i = 0;
    while (i < rec.Data.size()) {
      size_t n = static_cast<uint8_t>(rec.Data[i]);
      if (i + 1 + n > rec.Data.size()) throw Error("dns TXT string runs past its record");
      rec.Txt.push_back(rec.Data.substr(i + 1, n));
      i += 1 + n;
    }
  }
  return rec;
}

std::string Lower(std::string s) { return ToLower(s); }

}  // namespace

std::string ServiceDomain(std::string_view service) {
  return "_" + std::string(service) + "._udp.local";
}

std::string EncodeQuery(std::string_view service) {
  std::string out;
  PutHeader(out, 0, 1, 0, 0);
  PutName(out, ServiceDomain(service));
  Put16(out, kTypePTR);
  Put16(out, 1);  // IN
  return out;
}

std::string EncodeResponse(std::string_view service, std::string_view instance,
                           const mf::PeerId& self, const std::vector<mf::Multiaddr>& addrs) {
  std::string domain = ServiceDomain(service);
  std::string full = std::string(instance) + "." + domain;
  std::string out;
  PutHeader(out, 0x8400, 0, 1, 1);  // response, authoritative
  PutName(out, domain);
  Put16(out, kTypePTR);
  Put16(out, 1);
  Put32(out, 120);
  std::string target;
  PutName(target, full);
  Put16(out, static_cast<uint16_t>(target.size()));
  out += target;
  std::string txt;
  for (const auto& a : addrs) {
    std::string s = "dnsaddr=" + a.ToString() + "/p2p/" + self.ToString();
    if (s.size() > 255 || txt.size() + s.size() + 1 > 1200) continue;
    txt.push_back(static_cast<char>(s.size()));
    txt += s;
  }
  PutName(out, full);
  Put16(out, kTypeTXT);
  Put16(out, 0x8001);  // IN, cache flush
  Put32(out, 120);
  Put16(out, static_cast<uint16_t>(txt.size()));
  out += txt;
  return out;
}

Message Parse(std::string_view packet) {
  Reader r(packet);
  Message m;
  m.ID = r.U16();
  m.Flags = r.U16();
  uint16_t qd = r.U16(), an = r.U16(), ns = r.U16(), ar = r.U16();
  if (qd > kMaxRecords || an > kMaxRecords || ns + ar > kMaxRecords) {
    throw Error("dns message has too many records");
  }
  for (int i = 0; i < qd; i++) {
    Question q;
    q.Name = r.Name();
    q.Type = r.U16();
    q.Class = r.U16();
    m.Questions.push_back(std::move(q));
  }
  for (int i = 0; i < an; i++) m.Answers.push_back(ReadRecord(r));
  for (int i = 0; i < ns + ar; i++) m.Additional.push_back(ReadRecord(r));
  return m;
}

bool AsksForService(const Message& m, std::string_view service) {
  if (m.IsResponse()) return false;
  std::string domain = Lower(ServiceDomain(service));
  for (const auto& q : m.Questions) {
    if ((q.Type == kTypePTR || q.Type == 255) && Lower(q.Name) == domain) return true;
  }
  return false;
}

std::vector<FoundPeer> PeersFromResponse(const Message& m, std::string_view service) {
  if (!m.IsResponse()) return {};
  std::string domain = Lower(ServiceDomain(service));
  std::vector<std::string> instances;
  auto all = m.Answers;
  all.insert(all.end(), m.Additional.begin(), m.Additional.end());
  for (const auto& rec : all) {
    if (rec.Type == kTypePTR && Lower(rec.Name) == domain) instances.push_back(Lower(rec.Target));
  }
  std::map<mf::PeerId, std::vector<mf::Multiaddr>> found;
  std::vector<mf::PeerId> order;
  for (const auto& rec : all) {
    if (rec.Type != kTypeTXT) continue;
    if (std::find(instances.begin(), instances.end(), Lower(rec.Name)) == instances.end()) continue;
    for (const auto& s : rec.Txt) {
      if (s.rfind("dnsaddr=", 0) != 0) continue;
      try {
        auto addr = mf::Multiaddr::Parse(s.substr(8));
        auto comps = addr.Components();
        if (comps.empty() || comps.back().code != mf::kP_P2P) continue;
        auto id = mf::PeerId::FromBytes(comps.back().value);
        auto transport = addr.DecapsulateCode(mf::kP_P2P);
        if (transport.Empty()) continue;
        if (!found.count(id)) order.push_back(id);
        found[id].push_back(transport);
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<FoundPeer> out;
  for (const auto& id : order) out.push_back({id, found[id]});
  return out;
}

std::string ShortPeerForm(const mf::PeerId& p) {
  std::string s = p.ToString();
  if (s.size() <= 10) return "<peer.ID " + s + ">";
  return "<peer.ID " + s.substr(0, 2) + "*" + s.substr(s.size() - 6) + ">";
}

}  // namespace velk::p2p::mdns
