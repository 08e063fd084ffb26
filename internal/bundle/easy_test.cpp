// The easy-mode upload reader against the JSON reader it stands in for: whatever the document,
// split in any pieces, it must give the same verdict and the same deliverable text as parsing
// the document whole, while the text never passes through the parsed tree. The seed is fixed
// and the run is bounded.
#include "internal/bundle/easy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "internal/base/json.h"
#include "test/support/process.h"

namespace velk::bundle {
namespace {

using json = nlohmann::json;

struct Split {
  EasyUpload up;
  std::string sink;
  int restarts = 0;
};

// Reads text in pieces of at most piece bytes (random sizes when rng is given).
Split readEasy(const std::string& text, size_t piece = 64 << 10, std::mt19937* rng = nullptr) {
  Split out;
  size_t at = 0;
  ReadFunc read = [&](char* buf, size_t n) {
    size_t take = std::min({n, piece, text.size() - at});
    if (rng && take > 1) take = 1 + (*rng)() % take;
    std::memcpy(buf, text.data() + at, take);
    at += take;
    return take;
  };
  out.up = ReadEasyUpload(read, {.Restart =
                                     [&out] {
                                       out.sink.clear();
                                       out.restarts++;
                                     },
                                 .Write = [&out](std::string_view d) { out.sink.append(d); }});
  return out;
}

// The deliverable's text as the whole-document parse gives it, nullopt when it is no string.
std::optional<std::string> wholeContent(const json& j) {
  if (!j.is_object() || !j.contains("deliverable") || !j["deliverable"].is_object()) return "";
  const json& d = j["deliverable"];
  if (!d.contains("content")) return "";
  if (!d["content"].is_string()) return std::nullopt;
  return d["content"].get<std::string>();
}

std::string contentOf(const Split& s) {
  return s.up.ContentFromSink() ? s.sink : wholeContent(s.up.Request).value_or("?");
}

TEST(EasyUpload, MovesTheDeliverablesTextOut) {
  struct Case {
    std::string name, text, want;
    bool moved;
  };
  for (const auto& c : std::vector<Case>{
           {"escapes and UTF-8",
            R"({"task":{"title":"t"},"deliverable":{"format":"text/plain",)"
            R"("content":"a\"b\\c\/\n\u00e9\ud83d\ude00 é"}})",
            "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9", true},
           {"escaped member names", R"({"deliver\u0061ble":{"cont\u0065nt":"B"}})", "B", true},
           {"deeper is not the deliverable", R"({"x":{"deliverable":{"content":"a"}}})", "", false},
           {"not an object", R"({"deliverable":"content"})", "", false},
           {"a number", R"({"deliverable":{"content":5}})", "?", false},
           {"a later deliverable replaces it",
            R"({"deliverable":{"content":"A"},"deliverable":{"format":"x"}})", "", true},
           {"the last content counts", R"({"deliverable":{"content":"A","content":"Z"}})", "Z",
            true},
           {"an empty text", R"({"deliverable":{"content":""}})", "", true},
           {"content as a name inside the text",
            R"({"deliverable":{"format":"\"content\":\"no\"","content":"yes"}})", "yes", true},
       }) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64 << 10}}) {
      Split s = readEasy(c.text, piece);
      ASSERT_FALSE(s.up.Request.is_discarded()) << c.name;
      EXPECT_EQ(s.up.ContentMoved, c.moved) << c.name;
      EXPECT_EQ(contentOf(s), c.want) << c.name << " in pieces of " << piece;
      // The text never stands in the tree.
      if (s.up.ContentFromSink()) {
        EXPECT_EQ(s.up.Request["deliverable"]["content"], "") << c.name;
      }
    }
  }
}

TEST(EasyUpload, RefusesDeepNestingAndTooMuchBesidesTheText) {
  // 24 MB of brackets: refused at the limit's first level past, nothing copied beyond it.
  const std::string deep = "{\"task\":" + std::string(24 << 20, '[');
  try {
    readEasy(deep);
    FAIL() << "nested too deeply was taken";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrJSONTooDeep)) << e.what();
  }
  const std::string wide = "{\"knowledge_dag\":[" + std::string(kMaxEasyTokens + 10, ',') + "]}";
  EXPECT_THROW(readEasy(wide), Error);
  const std::string long_text =
      "{\"task\":{\"summary\":\"" + std::string(kMaxEasyRest + 10, 's') + "\"}}";
  EXPECT_THROW(readEasy(long_text), Error);
  // A text far larger than that is no part of the rest.
  const std::string big = "{\"task\":{\"title\":\"t\"},\"deliverable\":{\"content\":\"" +
                          std::string(kMaxEasyRest + (1 << 20), 'c') + "\"}}";
  Split s = readEasy(big);
  EXPECT_EQ(s.sink.size(), kMaxEasyRest + (1 << 20));
  EXPECT_EQ(s.restarts, 1);
}

// A JSON string literal (quotes included) built from pieces that stress a decoder.
std::string randomLiteral(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"plain",
                                                  " ",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\b\\f\\n\\r\\t",
                                                  "\\u0041",
                                                  "\\u00e9",
                                                  "\\u20AC",
                                                  "\\ud83d\\ude00",
                                                  "\\ud83d",
                                                  "\\ude00",
                                                  "\\ud83dx",
                                                  "\\u12",
                                                  "\\uZZZZ",
                                                  "\\q",
                                                  "\\",
                                                  "\xc3\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xc3",
                                                  "\xc0\xaf",
                                                  "\xe0\x80\xaf",
                                                  "\xed\xa0\x80",
                                                  "\xf4\x90\x80\x80",
                                                  "\xff",
                                                  "\x01",
                                                  "\x7f",
                                                  "\t",
                                                  "\"",
                                                  "{",
                                                  "[",
                                                  "}",
                                                  "\\u0000"};
  std::string s = "\"";
  for (int n = static_cast<int>(rng() % 12); n > 0; n--) s += pieces[rng() % pieces.size()];
  if (rng() % 6) s += '"';
  return s;
}

std::string randomDocument(std::mt19937& rng) {
  std::string doc;
  switch (rng() % 4) {
    case 0:
      doc = "{\"task\":{\"title\":" + randomLiteral(rng) +
            "},\"deliverable\":{\"content\":" + randomLiteral(rng) + "}}";
      break;
    case 1:
      doc = "{\"deliverable\":{\"content\":" + randomLiteral(rng) +
            ",\"content\":" + randomLiteral(rng) +
            "},\"deliverable\":{\"content\":" + randomLiteral(rng) + "}}";
      break;
    case 2:
      doc = "{" + randomLiteral(rng) + ":{" + randomLiteral(rng) + ":" + randomLiteral(rng) + "}," +
            randomLiteral(rng) + ":[" + randomLiteral(rng) + "]}";
      break;
    default:
      doc = "{\"deliverable\":{\"content\":" + randomLiteral(rng) +
            "}, \"x\":[[{\"a\":" + randomLiteral(rng) + "}]]}";
      break;
  }
  if (rng() % 5 == 0) doc[rng() % doc.size()] = static_cast<char>(rng());
  if (rng() % 8 == 0) doc.resize(rng() % doc.size());
  return doc;
}

TEST(EasyUploadFuzz, SameVerdictAndTextAsTheWholeDocument) {
  std::mt19937 rng(20261217);
  // Bounded in time, but never stopped before both paths were tried enough: a loaded machine
  // gets through fewer documents in the same seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int accepted = 0, moved = 0;
  for (int i = 0;
       i < 20000 && (std::chrono::steady_clock::now() < until || accepted <= 100 || moved <= 50);
       i++) {
    const std::string doc = randomDocument(rng);
    json whole = json::parse(doc, nullptr, /*allow_exceptions=*/false);
    bool ours_ok = false;
    Split s;
    try {
      s = readEasy(doc, 64 << 10, &rng);
      ours_ok = !s.up.Request.is_discarded();
    } catch (const Error&) {
    }
    ASSERT_EQ(ours_ok, !whole.is_discarded()) << i << ": " << doc;
    if (!ours_ok) continue;
    accepted++;
    ASSERT_EQ(contentOf(s), wholeContent(whole).value_or("?")) << i << ": " << doc;
    if (s.up.ContentFromSink()) {
      moved++;
      whole["deliverable"]["content"] = "";
    }
    ASSERT_EQ(s.up.Request, whole) << i << ": " << doc;
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(moved, 50);
}

TEST(Bundle, EntriesFromFilesArePackedAfterThoseInMemory) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("big.txt");
  const std::string text(3 << 20, 'b');
  std::ofstream(path, std::ios::binary) << text;
  Manifest m = NewManifest();
  m.Task.Title = "files";
  Bundle b = NewBundle(m);
  b.AddFile("a.txt", "small");
  b.AddFileFrom("deliverable.txt", path);
  const std::string packed = b.PackToBytes();
  EXPECT_EQ(InspectReader(BytesSource(packed)).Names,
            (std::vector<std::string>{"pithcase.json", "a.txt", "deliverable.txt"}));
  Bundle back = OpenBytes(packed);
  ASSERT_EQ(back.Entries.size(), 3u);
  EXPECT_EQ(back.Entries["a.txt"], "small");
  EXPECT_EQ(back.Entries["deliverable.txt"], text);
  EXPECT_EQ(back.Manifest->Task.Title, "files");
  std::filesystem::remove(path);
  EXPECT_THROW(b.PackToBytes(), Error);
}

}  // namespace
}  // namespace velk::bundle
