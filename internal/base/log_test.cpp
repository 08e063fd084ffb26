// The log's bounds: repeated lines of one kind are counted past a burst, and standard output
// that is the log file rotates by size.
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velk::log {
namespace {

TEST(LogKind, WordsWithDigitsAreOneKind) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"[p2p] refused 12D3KooWabc from 10.0.0.1:4001",
            "[p2p] refused 12D3KooWxyz from "
            "10.0.0.2:4002",
            true},
           {"[dm] drop gossip: sender did:key:z6Mk1 did not sign it",
            "[dm] drop gossip: sender did:key:z6Mk2 did not sign it", true},
           {"[p2p] refused peer", "[p2p] accepted peer", false},
       }) {
    EXPECT_EQ(KindOf(c.a) == KindOf(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_LE(KindOf(std::string(1000, 'a')).size(), 64u);
}

TEST(LogRepeats, ABurstIsWrittenTheRestCounted) {
  std::vector<std::string> got;
  SetSink([&](std::string_view line, bool) { got.emplace_back(line); });
  LimitRepeats(std::chrono::seconds(3600), 3);
  for (int i = 0; i < 100; i++) Linef("[p2p] refused connection {} from 10.0.0.{}", i, i % 250);
  Line("[p2p] another kind");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "[p2p] another kind");
  // A new interval (here: the limit set again) first says what the last one left out.
  LimitRepeats(std::chrono::seconds(0));
  got.clear();
  LimitRepeats(std::chrono::seconds(1), 2);
  for (int i = 0; i < 5; i++) Linef("[x] line {}", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  FlushRepeats();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "[log] 3 lines like this were left out in 1 s: [x] line #");
  LimitRepeats(std::chrono::seconds(0));
  SetSink(nullptr);
}

TEST(LogRotate, StandardOutputThatIsTheFileRotatesBySize) {
  char tmpl[] = "/tmp/velk-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/daemon.log";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  RotateAt(path, 100 << 10, 2);
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000; i++) Line(line);  // about 1 MB: several rotations
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  RotateAt("", 0, 0);
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  for (const std::string p : {path, path + ".1", path + ".2"}) {
    EXPECT_LT(fs::file_size(p), (100u << 10) + (64u << 10) + 2000u) << p;
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace velk::log
