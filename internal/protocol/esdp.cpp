#include "internal/protocol/esdp.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/crypto/primitives.h"

namespace velk::protocol::esdp {
namespace {

// A JSON string as the common encoders write it for hashing: two-character escapes for quote,
// backslash and \b \f \n \r \t; \u00XX for other controls; <, >, & and U+2028/2029 escaped;
// each invalid UTF-8 byte as \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !cbor::ValidUTF8(s.substr(i, len))) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view r = s.substr(i, len);
    if (r == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (r == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += r;
    }
    i += len;
  }
  out.push_back('"');
}

struct ContentField {
  const char* json;
  uint64_t key;
};

// Calls the writers for each non-empty member in table order.
template <class Text, class Bool, class Int>
void eachContent(const Content& c, Text text, Bool boolean, Int integer) {
  auto t = [&](const char* name, uint64_t key, const std::string& v) {
    if (!v.empty()) text(name, key, v);
  };
  auto i = [&](const char* name, uint64_t key, int64_t v) {
    if (v != 0) integer(name, key, v);
  };
  t("artifact_cid", 1, c.ArtifactCID);
  t("description", 2, c.Description);
  t("format", 3, c.Format);
  t("check_name", 4, c.CheckName);
  if (c.Pass) boolean("pass", 5, *c.Pass);
  t("log", 6, c.Log);
  t("check_id", 7, c.CheckID);
  t("reviewer_did", 8, c.ReviewerDID);
  t("statement", 9, c.Statement);
  i("rating", 10, c.Rating);
  t("comment", 11, c.Comment);
  i("verified_on", 12, c.VerifiedOn);
  t("bundle_hash", 13, c.BundleHash);
  t("manifest_cid", 14, c.ManifestCID);
  t("manifest_json", 15, c.ManifestJSON);
}

size_t contentFields(const Content& c) {
  size_t n = 0;
  auto count = [&](auto&&...) { ++n; };
  eachContent(c, count, count, count);
  return n;
}

void writeContent(cbor::Writer& w, const Content& c) {
  w.MapHead(contentFields(c));
  eachContent(
      c, [&](const char*, uint64_t k, const std::string& v) { w.Unsigned(k), w.Text(v); },
      [&](const char*, uint64_t k, bool v) { w.Unsigned(k), w.Bool(v); },
      [&](const char*, uint64_t k, int64_t v) { w.Unsigned(k), w.Int(v); });
}

ordered_json contentJSON(const Content& c) {
  ordered_json j = ordered_json::object();
  eachContent(
      c, [&](const char* n, uint64_t, const std::string& v) { j[n] = v; },
      [&](const char* n, uint64_t, bool v) { j[n] = v; },
      [&](const char* n, uint64_t, int64_t v) { j[n] = v; });
  return j;
}

Content contentFromJSON(const json& v) {
  const json& o = JObject(v, "content");
  Content c;
  c.ArtifactCID = JText(o, "artifact_cid", "content");
  c.Description = JText(o, "description", "content");
  c.Format = JText(o, "format", "content");
  c.CheckName = JText(o, "check_name", "content");
  c.Pass = JOptBool(o, "pass", "content");
  c.Log = JText(o, "log", "content");
  c.CheckID = JText(o, "check_id", "content");
  c.ReviewerDID = JText(o, "reviewer_did", "content");
  c.Statement = JText(o, "statement", "content");
  c.Rating = JInt(o, "rating", "content");
  c.Comment = JText(o, "comment", "content");
  c.VerifiedOn = JInt(o, "verified_on", "content");
  c.BundleHash = JText(o, "bundle_hash", "content");
  c.ManifestCID = JText(o, "manifest_cid", "content");
  c.ManifestJSON = JText(o, "manifest_json", "content");
  return c;
}

Content contentFromCBOR(const cbor::Value& v) {
  Content c;
  ForEachField(v, "content", [&](uint64_t k, const cbor::Value& f) {
    switch (k) {
      case 1:
        c.ArtifactCID = CText(f, "content.artifact_cid");
        break;
      case 2:
        c.Description = CText(f, "content.description");
        break;
      case 3:
        c.Format = CText(f, "content.format");
        break;
      case 4:
        c.CheckName = CText(f, "content.check_name");
        break;
      case 5:
        if (!f.IsNull()) c.Pass = CBool(f, "content.pass");
        break;
      case 6:
        c.Log = CText(f, "content.log");
        break;
      case 7:
        c.CheckID = CText(f, "content.check_id");
        break;
      case 8:
        c.ReviewerDID = CText(f, "content.reviewer_did");
        break;
      case 9:
        c.Statement = CText(f, "content.statement");
        break;
      case 10:
        c.Rating = CInt(f, "content.rating");
        break;
      case 11:
        c.Comment = CText(f, "content.comment");
        break;
      case 12:
        c.VerifiedOn = CInt(f, "content.verified_on");
        break;
      case 13:
        c.BundleHash = CText(f, "content.bundle_hash");
        break;
      case 14:
        c.ManifestCID = CText(f, "content.manifest_cid");
        break;
      case 15:
        c.ManifestJSON = CText(f, "content.manifest_json");
        break;
    }
  });
  return c;
}

uint8_t typeFromJSON(const json& o) {
  auto it = o.find("type");
  if (it == o.end() || it->is_null()) return kDeliverable;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    for (uint8_t t = 0; t <= kBundle; ++t)
      if (TypeString(t) == s) return t;
    FailDecode("unknown evidence type " + Quote(s));
  }
  if (it->is_number_unsigned() || it->is_number_integer()) {
    int64_t n = it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() > 255) n = 256;
    if (n >= 0 && n <= 255) return static_cast<uint8_t>(n);
  }
  FailDecode(fmt::format("cannot read JSON {} into evidence type", it->type_name()));
}

}  // namespace

std::string TypeString(uint8_t t) {
  switch (t) {
    case kDeliverable:
      return "deliverable";
    case kCheck:
      return "check";
    case kAttestation:
      return "attestation";
    case kBundle:
      return "bundle";
  }
  return fmt::format("unknown({})", t);
}

EvidencePackage NewEvidencePackage(std::string id, std::string task_id, std::string submitter,
                                   uint8_t type, Content content) {
  EvidencePackage p;
  p.ID = std::move(id);
  p.TaskID = std::move(task_id);
  p.Submitter = std::move(submitter);
  p.Type = type;
  p.Content = std::move(content);
  p.SubmittedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return p;
}

std::string ContentJSON(const Content& c) {
  std::string out = "{";
  bool first = true;
  auto name = [&](const char* n) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, n);
    out.push_back(':');
  };
  eachContent(
      c,
      [&](const char* n, uint64_t, const std::string& v) {
        name(n);
        appendJSONString(out, v);
      },
      [&](const char* n, uint64_t, bool v) {
        name(n);
        out += v ? "true" : "false";
      },
      [&](const char* n, uint64_t, int64_t v) {
        name(n);
        out += std::to_string(v);
      });
  out.push_back('}');
  return out;
}

std::string ComputeCID(EvidencePackage& p) {
  p.CID = SHA256Hex(ContentJSON(p.Content));
  return p.CID;
}

std::string SignableBytes(const EvidencePackage& p) {
  std::string out;
  RecordWriter r(out);
  r.Head(6 + !p.MilestoneID.empty());
  r.Text(1, p.ID);
  r.Text(2, p.TaskID);
  r.Text(3, p.Submitter);
  r.Unsigned(4, p.Type);
  r.Key(5), writeContent(r.W(), p.Content);
  if (!p.MilestoneID.empty()) r.Text(6, p.MilestoneID);
  r.Int(7, p.SubmittedAt);
  return out;
}

void Verify(const EvidencePackage& p, std::string_view public_key) {
  if (p.Sig.empty()) throw Error("esdp verify: empty signature");
  std::string sig;
  if (auto why = HexDecodeWithReason(p.Sig, sig))
    throw Error("esdp verify: hex decode sig: " + *why);
  if (sig.size() != 64) throw Errorf("esdp verify: bad sig length {}", sig.size());
  std::string msg;
  try {
    msg = SignableBytes(p);
  } catch (const std::exception& e) {
    throw Error::Wrap("esdp verify", e);
  }
  if (!crypto::Ed25519Verify(public_key, msg, sig)) throw Error("esdp verify: invalid signature");
}

void Validate(const EvidencePackage& p) {
  if (p.ID.empty()) throw Error("esdp: id must not be empty");
  if (p.TaskID.empty()) throw Error("esdp: task_id must not be empty");
  if (p.Submitter.empty()) throw Error("esdp: submitter must not be empty");
  if (p.SubmittedAt == 0) throw Error("esdp: submitted_at must not be zero");
  const Content& c = p.Content;
  switch (p.Type) {
    case kDeliverable:
      if (c.ArtifactCID.empty()) throw Error("esdp: deliverable requires artifact_cid");
      return;
    case kCheck:
      if (!c.Pass) throw Error("esdp: check requires pass field");
      return;
    case kAttestation:
      if (c.Statement.empty()) throw Error("esdp: attestation requires statement");
      if (c.Rating < 1 || c.Rating > 5) {
        throw Errorf("esdp: attestation rating must be 1-5, got {}", c.Rating);
      }
      return;
    case kBundle:
      if (c.BundleHash.empty()) throw Error("esdp: bundle requires bundle_hash");
      return;
  }
  throw Errorf("esdp: unknown evidence type {}", p.Type);
}

ordered_json EvidencePackage::MarshalJSON() const {
  ordered_json j{{"id", ID},
                 {"task_id", TaskID},
                 {"submitter", Submitter},
                 {"type", TypeString(Type)},
                 {"cid", CID},
                 {"content", contentJSON(Content)}};
  if (!MilestoneID.empty()) j["milestone_id"] = MilestoneID;
  j["submitted_at"] = SubmittedAt;
  if (!Sig.empty()) j["sig"] = Sig;
  return j;
}

EvidencePackage EvidencePackage::UnmarshalJSON(const json& j) {
  const json& o = JObject(j, "evidence package");
  EvidencePackage p;
  p.ID = JText(o, "id", "evidence");
  p.TaskID = JText(o, "task_id", "evidence");
  p.Submitter = JText(o, "submitter", "evidence");
  p.Type = typeFromJSON(o);
  p.CID = JText(o, "cid", "evidence");
  if (auto it = o.find("content"); it != o.end()) p.Content = contentFromJSON(*it);
  p.MilestoneID = JText(o, "milestone_id", "evidence");
  p.SubmittedAt = JInt(o, "submitted_at", "evidence");
  p.Sig = JText(o, "sig", "evidence");
  return p;
}

std::string EvidencePackage::MarshalCBOR() const {
  std::string out;
  RecordWriter r(out);
  r.Head(7 + !MilestoneID.empty() + !Sig.empty());
  r.Text(1, ID);
  r.Text(2, TaskID);
  r.Text(3, Submitter);
  r.Unsigned(4, Type);
  r.Text(5, CID);
  r.Key(6), writeContent(r.W(), Content);
  if (!MilestoneID.empty()) r.Text(7, MilestoneID);
  r.Int(8, SubmittedAt);
  if (!Sig.empty()) r.Text(9, Sig);
  return out;
}

EvidencePackage EvidencePackage::UnmarshalCBOR(std::string_view bytes) {
  cbor::Value v = DecodeDocument(bytes, "esdp");
  EvidencePackage p;
  ForEachField(v, "esdp", [&](uint64_t k, const cbor::Value& f) {
    switch (k) {
      case 1:
        p.ID = CText(f, "esdp.id");
        break;
      case 2:
        p.TaskID = CText(f, "esdp.task_id");
        break;
      case 3:
        p.Submitter = CText(f, "esdp.submitter");
        break;
      case 4: {
        uint64_t t = CUnsigned(f, "esdp.type");
        if (t > 255) FailDecode("cbor: esdp.type out of range");
        p.Type = static_cast<uint8_t>(t);
        break;
      }
      case 5:
        p.CID = CText(f, "esdp.cid");
        break;
      case 6:
        if (!f.IsNull()) p.Content = contentFromCBOR(f);
        break;
      case 7:
        p.MilestoneID = CText(f, "esdp.milestone_id");
        break;
      case 8:
        p.SubmittedAt = CInt(f, "esdp.submitted_at");
        break;
      case 9:
        p.Sig = CText(f, "esdp.sig");
        break;
    }
  });
  return p;
}

std::string EvidencePackage::String() const {
  return fmt::format("ESDP[{}] task={} type={} submitter={}", ID, TaskID, TypeString(Type),
                     Submitter);
}

}  // namespace velk::protocol::esdp
