// A daemon's books against its credit log, for the cross-process tests that move credits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "test/daemon_proc.h"

namespace velk::testsupport {

// Every account of d's database is where its credit events, read in order, leave it.
inline void expectReplays(const DaemonProc& d, const std::string& node) {
  auto db = store::sql::DB::Open(store::sql::kDriverName,
                                 d.data() + "/velk.db" + std::string(store::kConnectionSettings));
  using Amounts = std::pair<int64_t, int64_t>;
  struct Last {
    Amounts before, after;
  };
  std::map<std::string, Last> last;
  for (const auto& r :
       db->Query("SELECT peer, type, shell_before, shell_after, locked_before, locked_after FROM "
                 "credit_events ORDER BY rowid")) {
    const Amounts before{r.Int(2), r.Int(4)}, after{r.Int(3), r.Int(5)};
    auto it = last.find(r.Text(0));
    if (it != last.end()) {
      // One move may be written as two events (a spend and its lock) with the same balances.
      if (it->second.before == before && it->second.after == after) continue;
      EXPECT_EQ(before, it->second.after)
          << node << ": event " << r.Text(1) << " of " << r.Text(0) << " starts elsewhere";
    } else {
      EXPECT_EQ(before, Amounts(0, 0)) << node << ": first event of " << r.Text(0);
    }
    last[r.Text(0)] = Last{before, after};
  }
  for (const auto& p : db->Query("SELECT did, shell_balance, locked_shell FROM peers")) {
    auto it = last.find(p.Text(0));
    const Amounts want = it == last.end() ? Amounts(0, 0) : it->second.after;
    EXPECT_EQ(Amounts(p.Int(1), p.Int(2)), want)
        << node << ": " << p.Text(0) << " differs from its replayed events";
  }
  db->Close();
}

}  // namespace velk::testsupport
