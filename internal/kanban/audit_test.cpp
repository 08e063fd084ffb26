// The completion audit: done-when items in the result or as files of the run's working folder,
// must-not-do items, and the claimed children.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/kanban/audit.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAuditPub = "did:key:zAuditPublisher";

struct AuditFixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  fs::path work, outside;

  AuditFixture() {
    db.st->DB().Exec("INSERT INTO peers (did) VALUES (?)", kAuditPub);
    std::string t1 = (fs::temp_directory_path() / "velk-audit-XXXXXX").string();
    std::string t2 = t1;
    work = mkdtemp(t1.data());
    outside = mkdtemp(t2.data());
    fs::create_directories(work / "out");
    fs::create_directories(work / "empty");
    std::ofstream(work / "out" / "report.md") << "done";
    std::ofstream(work / "notes.txt") << "n";
    std::ofstream(outside / "secret.md") << "not this run's";
    fs::create_symlink(outside, work / "escape");
    fs::create_symlink(outside / "secret.md", work / "out" / "linked.md");
  }
  ~AuditFixture() {
    fs::remove_all(work);
    fs::remove_all(outside);
  }
  // A card with this spec whose last run worked in the folder.
  std::string card(TaskSpec spec, const std::string& workdir) {
    Card c = m.CreateCard(
        CreateCardReq{.BoardID = "board_default", .Publisher = kAuditPub, .Spec = std::move(spec)});
    if (!workdir.empty()) {
      db.st->DB().Exec(
          "INSERT INTO task_runs (task_id, claimant, status, started_at, workdir) VALUES (?, ?, "
          "'completed', 1, ?)",
          c.ID, kAuditPub, workdir);
    }
    return c.ID;
  }
};

TaskSpec doneWhen(std::vector<std::string> items, std::vector<std::string> must_not = {}) {
  return TaskSpec{.Goal = "g", .MustNotDo = std::move(must_not), .DoneWhen = std::move(items)};
}

TEST(Audit, DoneWhenItemsFoundInTheResultOrAsFilesOfTheRunOnly) {
  AuditFixture f;
  const std::string w = f.work.string(), o = f.outside.string();
  struct Case {
    std::string item, result;
    bool missing;
  };
  for (const auto& c : std::vector<Case>{
           {"Tests Pass", "all TESTS PASS now", false},
           {"Tests pass", "nothing", true},
           {"write " + w + "/out/report.md.", "", false},
           {"both " + w + "/out/report.md and " + w + "/notes.txt", "", false},
           {"both " + w + "/out/report.md and " + w + "/missing.txt", "", true},
           {"any " + w + "/out/*", "", false},
           {"any " + w + "/empty/*", "", true},
           {"docs " + w + "/out/*.md", "", false},
           {"docs " + w + "/out/*.pdf", "", true},
           {"root /*.md", "", true},
           {"the system folder /etc exists", "", true},
           {"outside " + o + "/secret.md", "", true},
           {"climb " + w + "/../" + f.outside.filename().string() + "/secret.md", "", true},
           {"through a link " + w + "/escape/secret.md", "", true},
           {"a linked file " + w + "/out/linked.md", "", true},
           {"a folder through a link " + w + "/escape/*", "", true},
       }) {
    std::string id = f.card(doneWhen({c.item}), w);
    AuditResult a = AuditCompletion(f.m.DB(), id, c.result, {});
    EXPECT_TRUE(a.Pass) << c.item;
    EXPECT_EQ(a.MissingDoneWhen,
              c.missing ? std::vector<std::string>{c.item} : std::vector<std::string>{})
        << c.item;
    EXPECT_EQ(a.Warnings.size(), c.missing ? 1u : 0u) << c.item;
  }
  // Without a run (no working folder) no path counts.
  std::string none = f.card(doneWhen({"write " + w + "/out/report.md"}), "");
  EXPECT_EQ(AuditCompletion(f.m.DB(), none, "", {}).MissingDoneWhen.size(), 1u);
}

TEST(Audit, MustNotDoWarnsAndClaimedChildrenDecide) {
  AuditFixture f;
  std::string id = f.card(doneWhen({}, {"Force Push", "rm"}), "");
  AuditResult a = AuditCompletion(f.m.DB(), id, "did a FORCE PUSH", {});
  EXPECT_TRUE(a.Pass);
  EXPECT_EQ(a.HitMustNotDo, std::vector<std::string>{"Force Push"});
  EXPECT_EQ(a.Warnings,
            std::vector<std::string>{
                "1 must_not_do strings appear in result (soft warning; could be negational)"});

  Card other = f.m.CreateCard({.BoardID = "board_default", .Publisher = kAuditPub, .Title = "o"});
  Card mine = f.m.CreateCard(
      {.BoardID = "board_default", .Publisher = kAuditPub, .Title = "c", .ParentTaskID = id});
  Card theirs = f.m.CreateCard(
      {.BoardID = "board_default", .Publisher = kAuditPub, .Title = "t", .ParentTaskID = other.ID});
  Card going = f.m.CreateCard(
      {.BoardID = "board_default", .Publisher = kAuditPub, .Title = "g", .ParentTaskID = id});
  f.m.DB().Exec("UPDATE tasks SET state = 'claimed' WHERE id = ?", going.ID);
  AuditResult b =
      AuditCompletion(f.m.DB(), id, "ok", {theirs.ID, mine.ID, going.ID, "t_ffffffffffff"});
  EXPECT_FALSE(b.Pass);
  EXPECT_EQ(b.FailedFanout,
            (std::vector<std::string>{
                theirs.ID + " (parent_task_id=\"" + other.ID + "\", expected \"" + id + "\")",
                mine.ID + " (state=\"created\", not in-flight or accepted)",
                "t_ffffffffffff (does not exist)"}));
  nlohmann::json j = b;
  EXPECT_FALSE(j.contains("missing_done_when"));
  EXPECT_EQ(j["pass"], false);
}

TEST(Audit, EmptySpecPassesAndUnknownCardIsNotFound) {
  AuditFixture f;
  Card bare = f.m.CreateCard({.BoardID = "board_default", .Publisher = kAuditPub, .Title = "b"});
  f.m.DB().Exec("UPDATE tasks SET spec_json = '{}' WHERE id = ?", bare.ID);
  AuditResult a = AuditCompletion(f.m.DB(), bare.ID, "anything", {});
  EXPECT_TRUE(a.Pass);
  EXPECT_EQ(nlohmann::json(a).dump(), R"({"pass":true})");
  try {
    AuditCompletion(f.m.DB(), "t_000000000000", "", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
}

TEST(Audit, OneStarMatch) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"*.md", "a.md", true},
                                         {"*.md", "a.txt", false},
                                         {"ab*ba", "aba", true},  // prefix and suffix overlap
                                         {"a*b*c", "axb*c", true},
                                         {"a*b*c", "axbyc", false},
                                         {"exact", "exact", true},
                                         {"exact", "exactly", false}}) {
    EXPECT_EQ(simpleGlobMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace velk::kanban
