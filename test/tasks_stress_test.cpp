// The task API under load: 64 clients over real HTTP against a publisher's daemon and a
// claimant's daemon for 10 s, publishing and cancelling on the one, racing for the claims on the
// other. Afterwards each node's ledger replays to its balances, every lock is backed by a task
// that holds it, no task was claimed twice or ended in a state its moves cannot reach, and no
// request was answered with a server error.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "test/daemon_proc.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Rows of a query on the node's database, read beside the running daemon; every column as text.
std::vector<std::vector<std::string>> rows(const DaemonProc& d, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((d.data() + "/velk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open the store of " << d.data();
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); i++) {
      const unsigned char* v = sqlite3_column_text(st, i);
      row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

using Amounts = std::pair<int64_t, int64_t>;  // free, locked

// Replays every account's credit events in the order they were written: each starts from the
// balances the one before left, free + locked moves by the event's amount or not at all, and the
// last one ends at the account's balances.
void expectLedgerReplays(const DaemonProc& d, const std::string& node) {
  struct Last {
    Amounts before, after;
    std::string ref;
  };
  std::map<std::string, Amounts> replayed;
  std::map<std::string, Last> last;
  int64_t n = 0;
  for (const auto& e : rows(d,
                            "SELECT peer, type, amount, shell_before, shell_after, locked_before, "
                            "locked_after, IFNULL(ref_id, '') FROM credit_events ORDER BY rowid")) {
    const int64_t amount = std::stoll(e[2]);
    const Amounts before(std::stoll(e[3]), std::stoll(e[5])),
        after(std::stoll(e[4]), std::stoll(e[6]));
    n++;
    // One move may be written as two events (a spend and its lock) with the same balances.
    auto l = last.find(e[0]);
    if (l != last.end() && l->second.before == before && l->second.after == after &&
        l->second.ref == e[7]) {
      continue;
    }
    Amounts& now = replayed[e[0]];
    EXPECT_EQ(before, now) << node << " event " << n << " (" << e[1] << ") of " << e[0]
                           << " starts elsewhere";
    const int64_t moved = (after.first + after.second) - (before.first + before.second);
    EXPECT_TRUE(moved == 0 || moved == amount || moved == -amount)
        << node << " event " << n << " (" << e[1] << ") moves " << moved << " for " << amount;
    now = after;
    last[e[0]] = Last{before, after, e[7]};
  }
  for (const auto& p : rows(d, "SELECT did, shell_balance, locked_shell FROM peers")) {
    auto it = replayed.find(p[0]);
    const auto want = it == replayed.end() ? Amounts(0, 0) : it->second;
    EXPECT_EQ(Amounts(std::stoll(p[1]), std::stoll(p[2])), want)
        << node << ": balances of " << p[0] << " differ from its replayed events";
  }
}

int64_t sumOf(const DaemonProc& d, const std::string& sql) {
  auto r = rows(d, sql);
  return r.empty() || r[0][0].empty() ? 0 : std::stoll(r[0][0]);
}

struct Tally {
  std::mutex mu;
  // published, newest last, with the time of the answer
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ids;
  std::map<std::string, int> claims;       // task -> claims answered 200
  std::map<int, int> statuses;             // status -> answers
  std::vector<std::string> server_errors;  // 5xx or failed exchanges
  std::map<std::string, int> messages;     // refusals by route, status and message

  void note(const std::string& what, const HTTPReply& r) {
    std::lock_guard lock(mu);
    statuses[r.status]++;
    if (r.status >= 400) {
      auto j = json::parse(r.body, nullptr, false);
      messages[what.substr(0, what.find(' ')) + " " + std::to_string(r.status) + " " +
               (j.is_object() ? j.value("message", "") : r.body.substr(0, 60))]++;
    }
    if (r.status == 0 || r.status >= 500) {
      server_errors.push_back(what + " -> " + std::to_string(r.status) + " " + r.body);
    }
  }
  // One of the newest tasks published at least age ago, or empty.
  std::string recent(std::mt19937& rng, size_t window, std::chrono::milliseconds age) {
    std::lock_guard lock(mu);
    size_t old = ids.size();
    const auto cut = std::chrono::steady_clock::now() - age;
    while (old > 0 && ids[old - 1].second > cut) old--;
    if (old == 0) return "";
    const size_t n = std::min(window, old);
    return ids[old - 1 - std::uniform_int_distribution<size_t>(0, n - 1)(rng)].first;
  }
};

TEST(TasksStress, SixtyFourClientsLeaveLedgersTasksAndClaimsConsistent) {
  // Claims start with a lease that the run and its checks fit in, and the timers tick every
  // second, so that the lease reaper meets every claim once nobody heartbeats.
  const int lease = ScaledSeconds(45);
  setenv("VELK_TASK_TIMER_TICK", "1s", 1);
  setenv("VELK_TASK_CLAIM_LEASE", (std::to_string(lease) + "s").c_str(), 1);
  Pair p;
  unsetenv("VELK_TASK_TIMER_TICK");
  unsetenv("VELK_TASK_CLAIM_LEASE");
  DaemonProc &a = p.a, &b = p.b;
  Tally tally;
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto publisher = [&](int client) {
    std::mt19937 rng(client);
    for (int n = 0; std::chrono::steady_clock::now() < end; n++) {
      json body = {{"title", "stress " + std::to_string(client) + "." + std::to_string(n)},
                   {"reward", 100 * (1 + n % 3)},
                   {"require_deposit", n % 3 == 0}};
      HTTPReply r = a.Post("/api/tasks", body.dump());
      tally.note("publish", r);
      if (r.status == 201) {
        std::lock_guard lock(tally.mu);
        tally.ids.emplace_back(json::parse(r.body)["id"], std::chrono::steady_clock::now());
      }
      if (rng() % 2 == 0) {
        std::string id = tally.recent(rng, 30, 0ms);
        if (!id.empty()) tally.note("cancel " + id, a.Post("/api/tasks/" + id + "/cancel", ""));
      }
    }
  };
  auto claimant = [&](int client) {
    std::mt19937 rng(client);
    while (std::chrono::steady_clock::now() < end) {
      std::string id = tally.recent(rng, 30, 1s);
      if (id.empty()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      HTTPReply r = b.Post("/api/tasks/" + id + "/claim", "");
      tally.note("claim " + id, r);
      if (r.status == 200) {
        std::lock_guard lock(tally.mu);
        tally.claims[id]++;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; i++) {
    clients.emplace_back(i < 32 ? std::function<void(int)>(publisher) : claimant, i);
  }
  for (auto& t : clients) t.join();
  // Let the last claims and cancellations travel.
  Settle(8s);

  std::string seen;
  for (const auto& [status, n] : tally.statuses)
    seen += std::to_string(status) + ":" + std::to_string(n) + " ";
  for (const auto& [m, n] : tally.messages) seen += "\n  " + std::to_string(n) + " x " + m;
  EXPECT_TRUE(tally.server_errors.empty())
      << tally.server_errors.size() << " server errors, first " << tally.server_errors[0];
  ASSERT_GT(tally.ids.size(), 20u) << seen;
  ASSERT_GT(tally.claims.size(), 5u) << seen;
  std::cout << "answers by status: " << seen << "; published " << tally.ids.size() << ", claimed "
            << tally.claims.size() << "\n";

  // No claim counted twice, by the answers or by the claimant's own log of its moves.
  for (const auto& [id, n] : tally.claims) EXPECT_EQ(n, 1) << "task " << id << " claimed " << n;
  for (const auto& r : rows(b,
                            "SELECT task_id, COUNT(*) FROM task_events WHERE kind = 'claimed' "
                            "GROUP BY task_id HAVING COUNT(*) > 1")) {
    ADD_FAILURE() << "task " << r[0] << " has " << r[1] << " claim events";
  }

  expectLedgerReplays(a, "publisher");
  expectLedgerReplays(b, "claimant");

  // Each task is in a state its moves reach, with the parties that state needs.
  const std::set<std::string> reachable = {"created", "claimed", "cancelled"};
  for (const DaemonProc* d : {&a, &b}) {
    for (const auto& t : rows(*d, "SELECT id, state, IFNULL(claimant, '') FROM tasks")) {
      EXPECT_TRUE(reachable.count(t[1])) << t[0] << " is " << t[1];
      if (t[1] == "claimed") EXPECT_EQ(t[2], p.db) << t[0];
      if (t[1] == "created") EXPECT_EQ(t[2], "") << t[0];
    }
  }
  // A claim answered 200 is held on both nodes, or it crossed a cancellation: the publisher's
  // node cancelled before the claim reached it, and the claimant's node then drops the claim and
  // takes its deposit back, whether the cancellation came on the topic or as the publisher's
  // answer to the claim. None waits for its lease to end. No claim appears without a 200.
  std::map<std::string, std::string> on_a, on_b;
  for (const auto& t : rows(a, "SELECT id, state FROM tasks")) on_a[t[0]] = t[1];
  for (const auto& t : rows(b, "SELECT id, state FROM tasks")) on_b[t[0]] = t[1];
  int crossed = 0;
  for (const auto& [id, n] : tally.claims) {
    EXPECT_TRUE((on_a[id] == "claimed" && on_b[id] == "claimed") ||
                (on_a[id] == "cancelled" && on_b[id] == "cancelled"))
        << id << " is " << on_a[id] << " on the publisher's node, " << on_b[id]
        << " on the claimant's";
    crossed += on_a[id] == "cancelled";
  }
  size_t answered = 0;
  const std::string log_a = a.Log();
  for (size_t at = 0; (at = log_a.find("cancellation sent to", at)) != std::string::npos; at++) {
    answered++;
  }
  std::cout << crossed << " claims crossed a cancellation on the publisher's node; it answered "
            << answered << " claim messages with its cancellation\n";
  for (const auto& [id, state] : on_b) {
    if (state == "claimed") EXPECT_EQ(tally.claims.count(id), 1u) << id;
  }

  // Every lock is backed: the publisher's by the escrow of its open tasks, the claimant's by the
  // deposits of its claims.
  EXPECT_EQ(account(a, p.da)["locked_shell"],
            sumOf(a,
                  "SELECT SUM(escrow_amount) FROM tasks WHERE state IN ('created', "
                  "'claimed') AND publisher = '" +
                      p.da + "'"));
  EXPECT_EQ(account(b, p.db)["locked_shell"],
            sumOf(b,
                  "SELECT SUM(deposit_amount) FROM tasks WHERE state = 'claimed' AND "
                  "claimant = '" +
                      p.db + "'"));

  // Nobody heartbeats: every claim's lease ends, the claimant's node gives the claim up and
  // takes its deposit back, the publisher's node returns the task to the market, each move with
  // its credit events, and no task is left claimed on either node.
  const std::string claimed = "SELECT COUNT(*) FROM tasks WHERE state = 'claimed'";
  EXPECT_TRUE(WaitUntil([&] { return sumOf(a, claimed) == 0 && sumOf(b, claimed) == 0; },
                        std::chrono::seconds(lease) + 90s))
      << sumOf(a, claimed) << " claimed on the publisher's node, " << sumOf(b, claimed)
      << " on the claimant's";
  EXPECT_GT(a.CountLog("[lease-reaper] task ") + b.CountLog("[lease-reaper] task "), 0)
      << a.Log() << b.Log();
  expectLedgerReplays(a, "publisher after the leases");
  expectLedgerReplays(b, "claimant after the leases");
  EXPECT_EQ(account(b, p.db)["locked_shell"], 0);
  EXPECT_EQ(account(a, p.da)["locked_shell"],
            sumOf(a,
                  "SELECT SUM(escrow_amount) FROM tasks WHERE state = 'created' AND publisher = '" +
                      p.da + "'"));
}

}  // namespace
}  // namespace velk::testsupport
