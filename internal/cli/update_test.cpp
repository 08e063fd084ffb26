// The pieces of the update and data commands that decide on outside input: versions, source
// addresses, published digests, release tarballs and gzip data (with bounded fuzzing), and the
// all-or-nothing replacement of the programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/swap.h"
#include "internal/cli/update.h"

namespace velk::cli {
namespace {

namespace fsys = std::filesystem;

std::string gzipBytes(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// One ustar entry: header and content padded to 512 bytes.
std::string tarEntry(const std::string& name, const std::string& content, char type = '0',
                     std::uint64_t claimed_size = UINT64_MAX) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<size_t>(name.size(), 99));
  auto octal = [&](size_t at, size_t width, std::uint64_t v) {
    std::string s = fmt::format("{:0{}o}", v, width - 1);
    s.copy(h.data() + at, width - 1);
  };
  octal(100, 8, 0755);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, claimed_size == UINT64_MAX ? content.size() : claimed_size);
  octal(136, 12, 0);
  h[156] = type;
  std::string(
      "ustar\0"
      "00",
      8)
      .copy(h.data() + 257, 8);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string cs = fmt::format("{:06o}", sum);
  cs.copy(h.data() + 148, 6);
  h[154] = '\0';
  std::string body = content;
  body.resize((content.size() + 511) / 512 * 512, '\0');
  return h + body;
}

std::string tgz(const std::vector<std::string>& entries) {
  std::string tar;
  for (const auto& e : entries) tar += e;
  tar += std::string(1024, '\0');
  return gzipBytes(tar);
}

int memFile(const std::string& data) {
  int fd = ::memfd_create("tgz", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readFD(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Extracted {
  std::string error;
  std::vector<std::string> contents;
};

Extracted extract(const std::string& archive, const std::vector<std::string>& names) {
  int in = memFile(archive);
  std::vector<TgzProgram> programs;
  for (const auto& n : names) programs.push_back({n, ::memfd_create("out", MFD_CLOEXEC)});
  Extracted r;
  try {
    extractBinaryFromTgz(in, programs);
  } catch (const Error& e) {
    r.error = e.what();
  }
  for (auto& p : programs) {
    r.contents.push_back(readFD(p.FD));
    ::close(p.FD);
  }
  ::close(in);
  return r;
}

TEST(UpdateVersions, ComparedAsNumbers) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {{"1.1.16", "1.1.15", 1}, {"1.1.15", "1.1.15", 0},   {"1.1.9", "1.1.15", -1},
               {"1.2", "1.1.15", 1},    {"1.1.15.0", "1.1.15", 0}, {"2.0.0", "10.0.0", -1},
               {"01.1.15", "1.1.15", 0}};
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  for (std::string bad : {"", "1..2", "v1.1.16", "1.1.16-beta", "1.1.", "x", "1.1.15 "}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
    try {
      compareVersions(bad, "1.1.15");
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid version " + Quote(bad));
    }
  }
}

TEST(UpdateSources, PlainHTTPOnlyOnLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"https://registry.npmjs.org", true},
               {"http://127.0.0.1:8080/mirror", true},
               {"http://localhost/x", true},
               {"HTTP://LOCALHOST:1", true},
               {"http://[::1]:9/x", true},
               {"http://registry.npmjs.org", false},
               {"http://127.0.0.1.evil.example/", false},
               {"http://127.0.0.1@evil.example/", false},
               {"http://10.0.0.1:80", false},
               {"http://[::2]:9/", false},
               {"http://", false}};
  for (const auto& c : cases) {
    try {
      checkSourceAddress(c.url);
      EXPECT_TRUE(c.ok) << c.url;
    } catch (const Error& e) {
      EXPECT_FALSE(c.ok) << c.url;
      EXPECT_EQ(std::string(e.what()), "insecure source " + c.url);
    }
  }
}

TEST(UpdateDigests, PublishedForms) {
  std::string hex(128, 'a');
  EXPECT_EQ(parseSHA512File(hex), hex);
  EXPECT_EQ(parseSHA512File(" " + std::string(128, 'A') + "  velk-linux-amd64\n"), hex);
  for (std::string bad : {std::string(127, 'a'), std::string(129, 'a'), std::string(128, 'g'),
                          std::string(""), std::string("\n")}) {
    EXPECT_FALSE(parseSHA512File(bad)) << bad;
  }
  EXPECT_EQ(sriSHA512("sha512-QUJD"), "QUJD");
  EXPECT_EQ(sriSHA512("sha1-x sha512-QUJD?opt"), "QUJD");
  EXPECT_FALSE(sriSHA512("sha1-QUJD"));
  EXPECT_FALSE(sriSHA512("sha512-"));
  EXPECT_FALSE(sriSHA512(""));
}

TEST(UpdateTarball, FindsTheProgramsUnderBin) {
  const std::string script = "#!/bin/sh\necho 1.1.16\n";
  struct Case {
    std::string name;
    std::string archive;
    std::vector<std::string> want;  // contents of velk, velk-daemon
    std::string error;
  } cases[] = {
      {"package",
       tgz({tarEntry("package/README", "x"), tarEntry("package/bin/velk", script),
            tarEntry("package/bin/velk-daemon", "d")}),
       {script, "d"},
       ""},
      {"other folder",
       tgz({tarEntry("x/bin/velk-daemon", "d"), tarEntry("x/bin/velk", script)}),
       {script, "d"},
       ""},
      {"first wins",
       tgz({tarEntry("package/bin/velk", "one"), tarEntry("a/bin/velk", "two"),
            tarEntry("package/bin/velk-daemon", "d")}),
       {"one", "d"},
       ""},
      {"missing",
       tgz({tarEntry("package/velk", script), tarEntry("package/bin/velk-daemon", "d")}),
       {"", "d"},
       "binary \"package/bin/velk\" not found in tarball"},
      {"daemon missing",
       tgz({tarEntry("package/bin/velk", script)}),
       {script, ""},
       "binary \"package/bin/velk-daemon\" not found in tarball"},
      {"not a file",
       tgz({tarEntry("package/bin/velk", "", '2'), tarEntry("package/bin/velk-daemon", "d")}),
       {"", ""},
       "extract binary: \"package/bin/velk\" is not a regular file"},
      {"too large",
       tgz({tarEntry("package/bin/velk", "", '0', (256ull << 20) + 1)}),
       {"", ""},
       "extract binary: velk is larger than 256 MiB"},
      {"not gzip", std::string("package/bin/velk"), {"", ""}, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = extract(c.archive, {"velk", "velk-daemon"});
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.contents, c.want) << c.name;
  }
  auto r = extract(tgz({tarEntry("package/bin/velk", script)}), {"velk"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.contents, std::vector<std::string>{script});
}

class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("velk-update-test-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("VELK_TEST_UPDATE_HOOK");
    fsys::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fsys::path dir_;
};

TEST_F(UpdateFiles, DecompressKeepsOnlyWholeData) {
  std::mt19937 rng(5);
  std::string data(5000, 'x');
  for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
  std::string good = gzipBytes(data.substr(0, 3000)) + gzipBytes(data.substr(3000));
  std::string corrupt = good;
  for (size_t i = 20; i < 40; i++) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  struct Case {
    std::string name, input;
    std::uint64_t limit;
    std::string error;  // empty: the data is unpacked
  } cases[] = {
      {"two members", good, 524288000, ""},
      {"exactly the limit", good, 5000, ""},
      {"over the limit", good, 4999, "unpacked data exceeds 4999 bytes"},
      {"truncated", good.substr(0, good.size() - 5), 524288000, "unexpected EOF"},
      {"not gzip", "plain text", 524288000, "gzip: invalid header"},
      {"empty", "", 524288000, "gzip: invalid header"},
      {"trailing garbage", good + "zz", 524288000, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    write("in.gz", c.input);
    std::string err;
    try {
      decompressGZ((dir_ / "in.gz").string(), (dir_ / "out.json").string(), c.limit);
    } catch (const Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(slurp(dir_ / "out.json"), data) << c.name;
      EXPECT_EQ(names(), (std::vector<std::string>{"in.gz", "out.json"})) << c.name;
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"in.gz"}) << c.name;
    }
    fsys::remove(dir_ / "out.json");
  }
  write("in.gz", corrupt);
  try {
    decompressGZ((dir_ / "in.gz").string(), (dir_ / "out.json").string());
    ADD_FAILURE() << "a corrupt stream unpacked";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("gzip: ")) << e.what();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"in.gz"});
}

TEST(UpdateSizes, HumanSizeAtTheEdges) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

// Each step of the replacement that fails leaves the previous programs in place, and nothing of
// the attempt behind; a replacement that runs through leaves the new programs alone.
TEST_F(UpdateFiles, ReplacementIsAllOrNothing) {
  const std::string steps[] = {"backup velk-daemon", "backup velk", "install velk-daemon",
                               "install velk", ""};
  for (const auto& step : steps) {
    write("velk", "old cli");
    write("velk-daemon", "old daemon");
    if (!step.empty()) ::setenv("VELK_TEST_UPDATE_HOOK", ("fail:" + step).c_str(), 1);
    std::string err;
    {
      StagedFile d((dir_ / "velk-daemon").string()), c((dir_ / "velk").string());
      d.Write("new daemon", 10);
      c.Write("new cli", 7);
      d.Finish();
      c.Finish();
      try {
        ReplacePrograms({&d, &c});
      } catch (const Error& e) {
        err = e.what();
      }
    }
    ::unsetenv("VELK_TEST_UPDATE_HOOK");
    EXPECT_EQ(names(), (std::vector<std::string>{"velk", "velk-daemon"})) << step;
    if (step.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(slurp(dir_ / "velk"), "new cli");
      EXPECT_EQ(slurp(dir_ / "velk-daemon"), "new daemon");
      EXPECT_EQ(fsys::status(dir_ / "velk").permissions(),
                fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec |
                    fsys::perms::others_read | fsys::perms::others_exec);
    } else {
      std::string want = step.starts_with("backup") ? "backup current binary: injected failure"
                                                    : "replace binary: injected failure";
      EXPECT_EQ(err, want) << step;
      EXPECT_EQ(slurp(dir_ / "velk"), "old cli") << step;
      EXPECT_EQ(slurp(dir_ / "velk-daemon"), "old daemon") << step;
    }
  }
}

TEST_F(UpdateFiles, StagingNeedsAWritableFolder) {
  try {
    StagedFile f((dir_ / "missing" / "velk").string());
    ADD_FAILURE() << "staged in a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write beside " + (dir_ / "missing" / "velk").string() +
                                         ": No such file or directory");
  }
}

std::string mutate(std::mt19937& rng, std::string in) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int m = 0; m < edits && !in.empty(); ++m) in[rng() % in.size()] = static_cast<char>(rng());
  if (rng() % 3 == 0) in.resize(rng() % (in.size() + 1));
  return in;
}

// Hostile archives, gzip data, digests and versions end in an error, never in a crash, a hang
// or a program written from a broken archive.
TEST_F(UpdateFiles, FuzzDecoders) {
  std::string archive = tgz(
      {tarEntry("package/bin/velk", std::string(3000, 'v')), tarEntry("x/bin/velk-daemon", "d")});
  std::string gz = gzipBytes(std::string(20000, 'q') + "tail");
  std::mt19937 rng(66);
  for (int i = 0; i < 1500; ++i) {
    std::string in = i % 5 == 0 ? std::string(rng() % 300, static_cast<char>(rng()))
                                : mutate(rng, i % 2 ? archive : gz);
    (void)extract(in, {"velk", "velk-daemon"});
    write("f.gz", in);
    try {
      decompressGZ((dir_ / "f.gz").string(), (dir_ / "f").string(), 1 << 20);
    } catch (const Error&) {
      EXPECT_FALSE(fsys::exists(dir_ / "f.tmp"));
    }
    std::string text = in.substr(0, 200);
    (void)parseSHA512File(text);
    (void)sriSHA512(text);
    (void)parseVersion(text);
    try {
      checkSourceAddress("http://" + text);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace velk::cli
