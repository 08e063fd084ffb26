#include "internal/bundle/validate.h"

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/bundle/pit.h"
#include "test/support/process.h"

namespace velk::bundle {
namespace {

using testsupport::TempDir;
using V = std::vector<std::string>;

TEST(Validate, Table) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    V errors, warnings;
  };
  const V kReqWarn = {"task.summary is empty", "No skills_required tags — matching will be broad"};
  for (const auto& c : std::vector<Case>{
           {"new with title", [](Manifest& m) { m.Task.Title = "t"; }, {}, kReqWarn},
           {"delivery without title", [](Manifest& m) { m.BundleType = "delivery"; }, {}, {}},
           {"empty",
            [](Manifest& m) { m = Manifest{}; },
            {"Missing required field: pithcase_version", "Missing required field: bundle_type",
             "Missing required field: id"},
            {}},
           {"bad type",
            [](Manifest& m) { m.BundleType = "gift"; },
            {"Invalid bundle_type: 'gift' (must be request|delivery|template|checkpoint|partial)"},
            {}},
           {"request without title", [](Manifest& m) {}, {"task.title is required"}, kReqWarn},
           {"credentials",
            [](Manifest& m) {
              m.BundleType = "delivery";
              m.Credentials = Credentials{
                  .Encryption = "none",
                  .Scopes = {{.Name = "db"}, {.Name = "x", .ExpiresAt = "2030-01-01T00:00:00Z"}}};
            },
            {},
            {"Credentials are unencrypted — not recommended for production",
             "Credential 'db' has no expiration"}},
           {"budget 0.45",
            [](Manifest& m) {
              m.BundleType = "delivery";
              m.Harness->ContextBudgetHint = 0.45;
            },
            {},
            {}},
           {"budget 0.55",
            [](Manifest& m) {
              m.BundleType = "delivery";
              m.Harness->ContextBudgetHint = 0.55;
            },
            {},
            {"Context budget hint 0.55 exceeds recommended 0.4 (40% rule)"}},
       }) {
    Manifest m = NewManifest();
    c.edit(m);
    auto r = Validate(m);
    EXPECT_EQ(r.Errors, c.errors) << c.name;
    EXPECT_EQ(r.Warnings, c.warnings) << c.name;
    EXPECT_EQ(r.IsValid(), c.errors.empty());
  }
}

TEST(Check, FreshFolderIsIncomplete) {
  TempDir t;
  fs::MkdirAll(t.Join("d"), 0755);
  fs::WriteFile(t.Join("d/pithcase.json"), Serialize(NewManifest()), 0644);
  auto [m, r] = Check(t.Join("d"));
  EXPECT_EQ(r.Errors,
            (V{"task.title is empty — agent won't know what to do",
               "context.requirements: referenced but missing (context/requirements.md)"}));
  EXPECT_EQ(m.Completeness->Status, "incomplete");
  EXPECT_EQ(m.Completeness->Missing, r.Errors);
  Manifest filled = NewManifest();
  filled.Task.Title = "t";
  filled.Task.Summary = "s";
  filled.Tags.SkillsRequired = {"go"};
  fs::WriteFile(t.Join("d/pithcase.json"), Serialize(filled), 0644);
  fs::MkdirAll(t.Join("d/context"), 0755);
  fs::WriteFile(t.Join("d/context/requirements.md"), "r", 0644);
  auto [m2, r2] = Check(t.Join("d"));
  EXPECT_TRUE(r2.Errors.empty());
  EXPECT_EQ(m2.Completeness->Status, "ready");
  EXPECT_EQ(r2.Warnings, (V{"No acceptance criteria — agent can't self-verify completion",
                            "No harness constraints — agent has no guardrails"}));
}

TEST(Diff, FolderAgainstItsPackAndItself) {
  TempDir t;
  fs::MkdirAll(t.Join("d"), 0755);
  Manifest m = NewManifest();
  m.Task.Title = "t";
  fs::WriteFile(t.Join("d/pithcase.json"), Serialize(m), 0644);
  fs::WriteFile(t.Join("d/a.txt"), "a", 0644);
  Pack(t.Join("d"), t.Join("d.pit"));
  EXPECT_TRUE(Diff(t.Join("d"), t.Join("d")).empty());
  auto d = Diff(t.Join("d"), t.Join("d.pit"));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].Field, "files.total_count");
  EXPECT_EQ(d[0].B, "2");
  EXPECT_EQ(d[1].Field, "files.total_size_bytes");
  EXPECT_EQ(d[2].Field, "file");
  EXPECT_EQ(d[2].A, "(added)");
  try {
    Diff(t.Join("nope"), t.Join("d"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("loading A (" + t.Join("nope") + "): ", 0), 0u);
  }
  EXPECT_NE(SchemaText().find("\"title\": \"Pithcase Manifest\""), std::string::npos);
}

}  // namespace
}  // namespace velk::bundle
