#include "internal/brain/bbbundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/brain/blackboard.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/pit.h"

namespace velk::brain {
namespace {

using ojson = nlohmann::ordered_json;

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t runeLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string report(const std::string& task, const std::vector<std::string>& members,
                   const std::vector<std::shared_ptr<const Unit>>& units, const Unit& c) {
  std::string md = "# Blackboard conclusion\n\n";
  md += fmt::format("Task: {}\n", task);
  md += fmt::format("Concluded by: {}\n", c.Prov.AgentID);
  md += fmt::format("Confidence: {:.2f}\n\n", c.Content.Confidence);
  md += "## Verdict\n\n";
  md += fmt::format("**{}** \u2014 {} \u2014 {}\n\n", c.Content.Subject, c.Content.Predicate,
                    c.Content.Object);
  md += fmt::format("## Participants ({})\n\n", members.size());
  for (const auto& m : members) md += "- " + m + "\n";
  md += "\n## Contributing units\n\n";
  int n = 0;
  for (const auto& u : units) {
    if (!u || u->Type == static_cast<uint8_t>(UnitType::kConclusion)) continue;
    md += fmt::format("### Unit {} \u2014 {} \u2014 by {}\n\n", ++n, u->Content.Subject,
                      u->Prov.AgentID.substr(0, 16));
    if (!u->Content.Object.empty()) md += u->Content.Object + "\n\n";
  }
  return md;
}

}  // namespace

std::string CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string sanitizeFile(std::string_view id) {
  if (id.size() > 24) id = id.substr(id.size() - 24);
  std::string out;
  for (size_t i = 0; i < id.size();) {
    const size_t n = runeLen(id, i);
    if (n == 1 && asciiAlnum(id[i])) {
      out += id[i];
    } else {
      out += '_';
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::shared_ptr<const Unit> StrongestUnit(const std::vector<std::shared_ptr<const Unit>>& units) {
  std::shared_ptr<const Unit> best;
  for (const auto& u : units) {
    if (u && (!best || u->Content.Confidence > best->Content.Confidence)) best = u;
  }
  return best;
}

void RetryWhileBusy(const std::function<void()>& fn, const std::function<void(int64_t)>& sleep) {
  for (int attempt = 0;; ++attempt) {
    try {
      return fn();
    } catch (const std::exception& e) {
      const std::string_view why = e.what();
      if (why.find("database is locked") == std::string_view::npos &&
          why.find("SQLITE_BUSY") == std::string_view::npos) {
        throw;
      }
      sleep(50 * (attempt + 1));
      if (attempt == 4) throw;
    }
  }
}

BBBundle BuildBBBundle(const std::string& task, const std::shared_ptr<const Blackboard>& board,
                       const Unit& conclusion) {
  if (!board) throw Error("nil blackboard");
  std::vector<std::string> members = board->GetMembers();
  // The set's order is not fixed; sorted, two builds of one board list the same.
  std::sort(members.begin(), members.end());
  return BuildBBBundleFrom(task, members, board->GetAllUnits(), conclusion);
}

BBBundle BuildBBBundleFrom(const std::string& task, const std::vector<std::string>& members,
                           const std::vector<std::shared_ptr<const Unit>>& units,
                           const Unit& conclusion) {
  bundle::Manifest m = bundle::NewManifest();
  m.BundleType = "delivery";
  m.Task.Title = CutUTF8("Blackboard conclusion: " + conclusion.Content.Subject, 200);
  const std::string& obj = conclusion.Content.Object;
  m.Task.Summary = obj.size() > 500 ? CutUTF8(obj, 500) + "..." : obj;

  bundle::Bundle b = bundle::NewBundle(m);
  b.AddFile("conclusion.md", report(task, members, units, conclusion));
  b.Order.push_back("conclusion.md");
  ojson index{{"members", members}, {"units", ojson::array()}, {"conclusion", nullptr}};
  for (size_t j = 0; j < units.size(); ++j) {
    const auto& u = units[j];
    if (!u) continue;
    std::string bytes;
    try {
      bytes = u->CanonicalBytes();
    } catch (const std::exception&) {
      continue;  // the other units keep their positions
    }
    const std::string name = fmt::format("units/{:03d}-{}.cbor", j, sanitizeFile(u->ID));
    b.AddFile(name, std::move(bytes));
    b.Order.push_back(name);
    index["units"].push_back(ojson{{"author", u->Prov.AgentID},
                                   {"created_at", u->Prov.CreatedAt},
                                   {"file", name},
                                   {"id", u->ID},
                                   {"type", TypeName(u->Type)}});
  }
  try {
    b.AddFile("conclusion.cbor", conclusion.CanonicalBytes());
    b.Order.push_back("conclusion.cbor");
    index["conclusion"] = ojson{{"author", conclusion.Prov.AgentID},
                                {"confidence", conclusion.Content.Confidence},
                                {"created_at", conclusion.Prov.CreatedAt},
                                {"file", "conclusion.cbor"},
                                {"id", conclusion.ID}};
  } catch (const std::exception&) {
  }
  try {
    b.AddFile("brain.json", index.dump(2));
    b.Order.push_back("brain.json");
  } catch (const std::exception&) {
    // Texts that are not UTF-8 leave the index out.
  }
  BBBundle out;
  try {
    out.Bytes = b.PackToBytes();
  } catch (const std::exception& e) {
    throw Error(std::string("pack: ") + e.what());
  }
  out.Hash = bundle::HexSHA256(out.Bytes);
  return out;
}

}  // namespace velk::brain
