// Random texts from outside (path ids, prefixes, verdicts, hashes, nonces, outcomes, evidence)
// fed to every dispute operation that takes them: each must succeed or throw an error, never
// crash, and no refused call may create or destroy credits. The seed is fixed so that a failure
// reproduces.
#include <gtest/gtest.h>

#include <random>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/disputes/disputes.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::disputes {
namespace {

using credits::testing::TempDB;

std::string randomText(std::mt19937& rng) {
  static const std::string alphabet =
      "abcdef0123456789-%_\\'\";*?/ .\x01\xff\xc3\xa9split_favor-disputant";
  std::uniform_int_distribution<size_t> len(0, 40), pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
  return s;
}

TEST(DisputeFuzz, OutsideTextsNeverCrashOrMoveCredits) {
  TempDB db;
  credits::Accounts acc{*db.st};
  tasks::TaskStore ts{*db.st};
  DisputeStore ds{*db.st};
  for (const char* did : {"did:key:p", "did:key:c", "did:key:a"}) {
    acc.EnsurePeer(did);
    db.st->DB().Exec("UPDATE peers SET shell_balance = 100000 WHERE did = ?", did);
  }
  tasks::Task t = ts.CreateTask(tasks::CreateTaskParams{
      .Publisher = "did:key:p", .Title = "t", .Tier = "micro", .Mode = "simple", .Reward = 500});
  ts.ClaimTask(t.ID, "did:key:c");
  ts.SubmitTaskWithRun(t.ID, "did:key:c", 0, "r");
  ts.RejectTask(t.ID, "did:key:p", "no");
  ts.DisputeTask(t.ID, "did:key:c");
  Dispute d = ds.FileDispute(t.ID, "did:key:c", "");
  ds.AddPanelMember(d.DisputeID, "did:key:a");
  db.st->DB().Exec("UPDATE disputes SET state = 'deliberating' WHERE dispute_id = ?", d.DisputeID);
  auto total = [&] {
    return db.st->DB().QueryRow("SELECT SUM(shell_balance + locked_shell) FROM peers")->Int(0);
  };
  const int64_t sum = total();
  std::mt19937 rng(20261215);
  for (int i = 0; i < 400; ++i) {
    const std::string a = randomText(rng), b = randomText(rng), c = randomText(rng);
    const std::vector<std::function<void()>> calls = {
        [&] { ds.ResolveDisputeID(a); },
        [&] { ds.ResolveAppealID(a); },
        [&] { ds.GetDispute(a); },
        [&] { ds.ListDisputes(a, b); },
        [&] { ds.CommitVerdict(d.DisputeID, a, b); },
        [&] { ds.RevealVerdict(d.DisputeID, "did:key:a", a, b, c); },
        [&] { ds.SubmitEvidence(a, "did:key:c", b, i % 4, c); },
        [&] { ds.FileAppeal(a, "did:key:c", b, c); },
        [&] { ds.SettleAppeal(a, b, "did:key:x"); },
        [&] { ds.AdvanceDisputeState(d.DisputeID, a); },
        [&] { ds.CheckArbitratorEligibility(a, b); },
        [&] { ds.ArbitrateByTally(d.DisputeID, a, 0.5); },
    };
    for (const auto& call : calls) {
      try {
        call();
      } catch (const std::exception&) {
      }
    }
    ASSERT_EQ(total(), sum) << "iteration " << i;
  }
}

}  // namespace
}  // namespace velk::disputes
