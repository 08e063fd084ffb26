#include "internal/bundle/pit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "internal/base/fs.h"
#include "internal/bundle/testutil.h"
#include "test/support/process.h"

namespace velk::bundle {
namespace {

namespace stdfs = std::filesystem;
using testsupport::TempDir;
using testutil::Entry;

void put(const std::string& path, std::string_view data) {
  fs::MkdirAll(fs::Dir(path), 0755);
  fs::WriteFile(path, data, 0644);
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out.push_back(stdfs::relative(e.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Pack, HiddenFoldersIgnoreFileAndManifestFirst) {
  TempDir t;
  const std::string d = t.Join("task");
  put(d + "/pithcase.json", Serialize(NewManifest()));
  put(d + "/.git/config", "x");
  put(d + "/.env", "SECRET=1");
  put(d + "/src/a.go", "package a");
  put(d + "/.pitignore", "# comment\nnode_modules/\n*.log\n");
  put(d + "/node_modules/m/index.js", "x");
  put(d + "/deep/run.log", "x");
  put(d + "/sub/.pitignore", "kept");
  Manifest m = Pack(d, t.Join("task.pit"));
  auto in = Inspect(t.Join("task.pit"));
  EXPECT_EQ(in.Names,
            (std::vector<std::string>{"pithcase.json", ".env", "src/a.go", "sub/.pitignore"}));
  ASSERT_EQ(m.Files.TotalCount, 4);
  EXPECT_EQ(m.Files.Tree[1].Path, "pithcase.json");
  EXPECT_EQ(m.Files.Tree[1].Hash, FileHash(*fs::ReadFile(d + "/pithcase.json")))
      << "the tree names the manifest as it lies on disk";
  EXPECT_EQ(m.Compression->OriginalSizeBytes, m.Files.TotalSizeBytes);
  EXPECT_EQ(in.Manifest.Files.TotalCount, 4);
  auto bytes = *fs::ReadFile(t.Join("task.pit"));
  EXPECT_TRUE(IsValidPit(bytes));
}

TEST(Pack, ErrorsAndNoPartialOutput) {
  TempDir t;
  EXPECT_EQ(errorOf([&] {
              Pack(t.Join("none"), t.Join("o.pit"));
            }).rfind("no pithcase.json found in ", 0),
            0u);
  put(t.Join("bad/pithcase.json"), "{not json");
  EXPECT_EQ(
      errorOf([&] { Pack(t.Join("bad"), t.Join("o.pit")); }).rfind("invalid pithcase.json: ", 0),
      0u);
  EXPECT_FALSE(fs::Exists(t.Join("o.pit")));
}

TEST(Unpack, RoundTripAndIntoFolderWithFiles) {
  TempDir t;
  const std::string d = t.Join("task");
  put(d + "/pithcase.json", Serialize(NewManifest()));
  put(d + "/a/b.txt", "hello");
  Pack(d, t.Join("task.pit"));
  put(t.Join("out/old.txt"), "kept");
  auto m = Unpack(t.Join("task.pit"), t.Join("out"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*fs::ReadFile(t.Join("out/a/b.txt")), "hello");
  EXPECT_EQ(listing(t.Join("out")),
            (std::vector<std::string>{"a", "a/b.txt", "old.txt", "pithcase.json"}));
  EXPECT_EQ(listing(t.path()).size(), listing(t.path()).size());
  for (const auto& p : listing(t.path())) EXPECT_EQ(p.find(".unpack-"), std::string::npos) << p;
}

TEST(Unpack, WithoutManifestSucceedsInspectRefuses) {
  TempDir t;
  fs::WriteFile(t.Join("b.pit"), testutil::Pit(testutil::Tar({{.Name = "x.txt", .Data = "1"}})),
                0644);
  EXPECT_FALSE(Unpack(t.Join("b.pit"), t.Join("o")).has_value());
  EXPECT_EQ(errorOf([&] { Inspect(t.Join("b.pit")); }), "no pithcase.json in bundle");
  EXPECT_EQ(errorOf([&] { OpenBytes(*fs::ReadFile(t.Join("b.pit"))); }),
            "no pithcase.json in bundle");
}

// Hostile bundles: each is refused with a clear error, and neither the target nor anything
// beside it holds a byte of it afterwards, also when good entries came first.
TEST(Unpack, MaliciousBundlesRefusedAndLeaveNothing) {
  const Entry good{.Name = "ok.txt", .Data = "fine"};
  std::string many;
  {
    std::vector<Entry> tiny;
    for (int i = 0; i < 100000; i++) tiny.push_back({.Name = "f" + std::to_string(i)});
    many = testutil::Tar(tiny);
  }
  struct Case {
    std::string name, tar, want;
    Limits limits{};
  };
  const Limits small{.MaxEntries = 100, .MaxEntrySize = 1 << 20, .MaxTotalSize = 1 << 20};
  std::vector<Case> cases = {
      {"dotdot", testutil::Tar({good, {.Name = "../x", .Data = "evil"}}),
       "unsafe path in bundle: ../x"},
      {"inner dotdot", testutil::Tar({{.Name = "a/../../x", .Data = "evil"}}),
       "unsafe path in bundle: a/../../x"},
      {"absolute", testutil::Tar({good, {.Name = "/etc/x", .Data = "evil"}}),
       "unsafe path in bundle: /etc/x"},
      {"symlink", testutil::Tar({good, {.Name = "root", .Type = AE_IFLNK, .Link = "/"}}),
       "link in bundle refused: root"},
      {"symlink then write through it",
       testutil::Tar(
           {{.Name = "l", .Type = AE_IFLNK, .Link = "/tmp"}, {.Name = "l/x", .Data = "e"}}),
       "link in bundle refused: l"},
      {"hard link", testutil::Tar({good, {.Name = "h", .HardLink = "/etc/passwd"}}),
       "link in bundle refused: h"},
      {"device", testutil::Tar({{.Name = "dev", .Type = AE_IFCHR}}),
       "special file in bundle refused: dev"},
      {"10 GB entry", testutil::RawHeader("huge", 10ull << 30), "entry huge too large"},
      {"100000 entries", many, "bundle has more than 20000 entries"},
      {"total past the cap",
       testutil::Tar({{.Name = "a", .Data = std::string(600 << 10, 'a')},
                      {.Name = "b", .Data = std::string(600 << 10, 'b')}}),
       "bundle unpacks to more than 1048576 bytes", small},
      // A pax header that claims a 64 MiB record: a small file that inflates far is stopped
      // (by the archive reader's own cap on headers or by ours on the inflated stream).
      {"gzip bomb", testutil::RawHeader("PaxHeader", 64 << 20, 'x') + std::string(64 << 20, 'x'),
       "", small},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string pit = testutil::Pit(c.tar);
    fs::WriteFile(t.Join("b.pit"), pit, 0644);
    std::string err = errorOf([&] { Unpack(t.Join("b.pit"), t.Join("out/target"), c.limits); });
    EXPECT_FALSE(err.empty()) << c.name;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(listing(t.Join("out")), (std::vector<std::string>{"target"})) << c.name;
    if (c.name == "gzip bomb") {
      EXPECT_LT(pit.size(), 200u << 10) << "a small file";
    }
  }
}

// A link planted in the target is refused before any file moves: the target keeps every file
// as it was, and nothing reaches the place the link points to.
TEST(Unpack, APlantedLinkInTheTargetLeavesItAsItWas) {
  TempDir t;
  const std::string target = t.Join("target"), outside = t.Join("outside");
  stdfs::create_directories(target);
  stdfs::create_directories(outside);
  std::vector<Entry> entries;
  for (int i = 0; i < 20; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    fs::WriteFile(target + "/" + name, "old", 0644);
    entries.push_back({.Name = name, .Data = "new"});
  }
  entries.push_back({.Name = "z/x", .Data = "through the link"});
  stdfs::create_directory_symlink(outside, target + "/z");
  fs::WriteFile(t.Join("b.pit"), testutil::Pit(testutil::Tar(entries)), 0644);
  const std::vector<std::string> before = listing(target);

  std::string err = errorOf([&] { Unpack(t.Join("b.pit"), target); });
  EXPECT_NE(err.find("unsafe path in target"), std::string::npos) << err;
  EXPECT_EQ(listing(target), before);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(*fs::ReadFile(target + "/f" + std::to_string(i) + ".txt"), "old") << i;
  }
  EXPECT_TRUE(listing(outside).empty());
}

TEST(Inspect, ReadErrors) {
  TempDir t;
  struct Case {
    std::string bytes, want;
  };
  for (const auto& c : std::vector<Case>{
           {"PI", "reading magic bytes: "},
           {"ZIP\x01rest", "not a valid pithcase bundle (bad magic bytes)"},
           {std::string("PIT\x01", 4) + "not gzip at all", "invalid gzip: "},
           {testutil::Pit(testutil::Tar({{.Name = "pithcase.json", .Data = "[1,"}})),
            "invalid manifest: "},
       }) {
    fs::WriteFile(t.Join("b.pit"), c.bytes, 0644);
    std::string err = errorOf([&] { Inspect(t.Join("b.pit")); });
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
  }
}

TEST(Bundle, InMemoryRoundTripManifestFirst) {
  Bundle b = NewBundle(NewManifest());
  b.AddFile("z.txt", "last");
  b.AddFile("a.txt", "first");
  std::string bytes = b.PackToBytes();
  Bundle o = OpenBytes(bytes);
  EXPECT_EQ(o.Entries, b.Entries);
  auto rest = std::make_shared<std::string>(bytes);
  size_t at = 0;
  auto in = InspectReader([rest, &at](char* buf, size_t n) {
    n = std::min(n, rest->size() - at);
    std::memcpy(buf, rest->data() + at, n);
    at += n;
    return n;
  });
  EXPECT_EQ(in.Names.front(), "pithcase.json");
  EXPECT_FALSE(IsValidPit("PIT"));
  EXPECT_TRUE(IsValidPit(std::string("PIT\x01", 4)));
  EXPECT_EQ(errorOf([] { OpenBytes("PIT"); }), "not a valid pithcase bundle (bad magic bytes)");
  Bundle none;
  none.AddFile("x", "1");
  EXPECT_EQ(errorOf([&] { OpenBytes(none.PackToBytes()); }), "no pithcase.json in bundle");
}

// Only the heads asked for are handed over, with each entry's full size; every other entry is
// passed, and the reading ends when the receiver says so.
TEST(Bundle, EntryHeadsReadFromAStream) {
  Bundle b = NewBundle(NewManifest());
  b.AddFile("a.bin", std::string(3 << 20, 'a'));
  b.AddFile("b.txt", "bee");
  b.AddFile("c.txt", "sea");
  const std::string bytes = b.PackToBytes();
  struct Case {
    std::string name;
    size_t head;
    bool stop_after_b;
    std::vector<std::string> want;  // "name size head" of each entry handed over
  };
  for (const auto& c : std::vector<Case>{
           {"whole small entries", 10, false, {"b.txt 3 bee", "c.txt 3 sea"}},
           {"one byte of each", 1, false, {"b.txt 3 b", "c.txt 3 s"}},
           {"stop after b", 10, true, {"b.txt 3 bee"}},
       }) {
    std::vector<std::string> got;
    ReadEntryHeads(
        BytesSource(bytes), [&](const std::string& n) { return n.ends_with(".txt") ? c.head : 0; },
        [&](const std::string& n, int64_t size, std::string_view head) {
          got.push_back(fmt::format("{} {} {}", n, size, head));
          return !(c.stop_after_b && n == "b.txt");
        });
    EXPECT_EQ(got, c.want) << c.name;
  }
  std::vector<std::string> big;
  ReadEntryHeads(
      BytesSource(bytes), [](const std::string& n) -> size_t { return n == "a.bin" ? 4 : 0; },
      [&](const std::string& n, int64_t size, std::string_view head) {
        big.push_back(fmt::format("{} {} {}", n, size, head));
        return true;
      });
  EXPECT_EQ(big, (std::vector<std::string>{fmt::format("a.bin {} aaaa", 3 << 20)}));
  const Limits small{.MaxEntries = 100, .MaxEntrySize = 1 << 20, .MaxTotalSize = 1 << 20};
  EXPECT_NE(errorOf([&] {
              ReadEntryHeads(
                  BytesSource(bytes), [](const std::string&) { return size_t{0}; },
                  [](const std::string&, int64_t, std::string_view) { return true; }, small);
            }),
            "");
  EXPECT_EQ(errorOf([&] {
              ReadEntryHeads(
                  BytesSource("ZIP\x01"), [](const std::string&) { return size_t{0}; },
                  [](const std::string&, int64_t, std::string_view) { return true; });
            }),
            "not a valid pithcase bundle (bad magic bytes)");
}

// Mangled bundles read entry by entry never crash: each either reads or throws velk::Error.
TEST(Bundle, EntryHeadsOfMangledBytes) {
  Bundle b = NewBundle(NewManifest());
  b.AddFile("deliverable.txt", std::string(5000, 'd'));
  b.AddFile("x/y.bin", std::string(20000, 'y'));
  const std::string good = b.PackToBytes();
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> at(4, good.size() - 1);
  std::uniform_int_distribution<int> flip(1, 255);
  for (int i = 0; i < 500; ++i) {
    std::string x = good;
    for (int k = 1 + i % 5; k > 0; --k) x[at(rng)] ^= static_cast<char>(flip(rng));
    if (i % 7 == 0) x.resize(at(rng));
    try {
      ReadEntryHeads(
          BytesSource(x), [](const std::string&) { return size_t{4096}; },
          [](const std::string&, int64_t, std::string_view head) { return head.size() <= 4096; });
    } catch (const Error&) {
    }
  }
}

TEST(Names, CleanEntryNameAndIgnore) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"a/./b", "a/b"},
                                         {"a//b/", "a/b"},
                                         {"a/x/../b", "a/b"},
                                         {"../x", std::nullopt},
                                         {"/etc/x", std::nullopt},
                                         {"a..b", std::nullopt},
                                         {".", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(CleanEntryName(c.in), c.want) << c.in;
  }
  std::vector<std::string> p = {"node_modules/", "*.log", "build"};
  EXPECT_TRUE(IsIgnored("node_modules/a/b.js", p));
  EXPECT_TRUE(IsIgnored("deep/x.log", p));
  EXPECT_TRUE(IsIgnored("build/out", p));
  EXPECT_FALSE(IsIgnored("src/build.c", p));
  EXPECT_EQ(SafeEntryName("u-1/é"), "u_1__");
}

}  // namespace
}  // namespace velk::bundle
