#include "internal/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/store/batch.h"
#include "internal/store/dberror.h"

namespace velk::store::sql {
namespace detail {

namespace {

// Connection settings read from the DSN's query part.
struct Settings {
  std::string journal_mode;  // empty: leave the file's mode alone
  int busy_timeout_ms = 5000;
  std::optional<bool> foreign_keys;
};

Settings ParseSettings(std::string_view query) {
  Settings s;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "_journal_mode") {
      s.journal_mode = std::string(value);
    } else if (key == "_busy_timeout") {
      s.busy_timeout_ms = std::atoi(std::string(value).c_str());
    } else if (key == "_foreign_keys") {
      std::string v = ToLower(value);
      s.foreign_keys = v == "on" || v == "1" || v == "true" || v == "yes";
    }
  }
  return s;
}

std::string ErrMsg(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int sys = db ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_CANTOPEN && sys != 0) msg += std::string(": ") + std::strerror(sys);
  return msg;
}

// exp(x) for decay-weighted sums; NULL in, NULL out, like SQLite's own math functions.
void ExpFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, std::exp(sqlite3_value_double(argv[0])));
}

void ExecPragma(sqlite3* db, std::string_view text) {
  Stmt st(db, text);
  while (st.Step()) {
  }
}

}  // namespace

struct Pool;
constexpr size_t kMaxCachedPerConn = 256;

// A statement kept on its connection, whether a Stmt has it now, and when it was last taken.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool taken = false;
  uint64_t used = 0;
};

// What the pool knows of one of its connections. Only the holder of the connection touches it
// (a connection is lent to one caller at a time), so it needs no lock of its own.
struct ConnState {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Pool* pool = nullptr;
  // The synchronous setting the connection was opened with, and the one it has now: setting it
  // costs a parse every time (SQLite applies the pragma as it prepares it), so it is set only
  // when it changes.
  int base_sync = 2;
  int sync = 2;
  bool writing = false;  // holds the write lock in a transaction begun through this wrapper
  // Statements kept when done with, so that one run again skips SQLite's parse and plan, most
  // of the cost of a short query. One copy per text; a text asked for while its copy is taken
  // (a query inside the loop over its own rows) is prepared anew and finalized after. When
  // full, the one taken longest ago makes room: the statements a daemon runs once at its start
  // (a migration's) would otherwise fill it and keep out the ones it runs on every request.
  std::unordered_map<std::string, CachedStmt, Hash, std::equal_to<>> stmts;
  uint64_t uses = 0;

  // Room for one more statement, unless every kept one is taken.
  bool MakeRoom() {
    if (stmts.size() < kMaxCachedPerConn) return true;
    auto oldest = stmts.end();
    for (auto it = stmts.begin(); it != stmts.end(); ++it) {
      if (!it->second.taken && (oldest == stmts.end() || it->second.used < oldest->second.used)) {
        oldest = it;
      }
    }
    if (oldest == stmts.end()) return false;
    sqlite3_finalize(oldest->second.stmt);
    stmts.erase(oldest);
    return true;
  }
};

namespace {

// Every open connection's state. A thread remembers the last one it looked up, valid while no
// connection has opened or closed since: the lookup on every statement then takes no lock.
struct Registry {
  std::mutex mu;
  std::unordered_map<sqlite3*, ConnState*> conns;
  std::atomic<uint64_t> changes{0};
};

Registry& Conns() {
  static auto* r = new Registry();  // outlives every connection, closed at exit or not
  return *r;
}

struct LastState {
  sqlite3* db = nullptr;
  ConnState* state = nullptr;
  uint64_t changes = 0;
};
thread_local LastState last_state;

void Register(sqlite3* db, ConnState* state) {
  Registry& r = Conns();
  std::lock_guard lock(r.mu);
  r.conns[db] = state;
  r.changes.fetch_add(1, std::memory_order_acq_rel);  // a thread may remember db as no one's
}

}  // namespace

// The state of db, or null for a connection that is not the pool's.
ConnState* StateOf(sqlite3* db) {
  Registry& r = Conns();
  const uint64_t changes = r.changes.load(std::memory_order_acquire);
  if (last_state.db == db && last_state.changes == changes) return last_state.state;
  ConnState* state = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto it = r.conns.find(db);
    if (it != r.conns.end()) state = it->second;
  }
  last_state = LastState{.db = db, .state = state, .changes = changes};
  return state;
}

// Finalizes the statements kept for db and drops its state, before it closes.
void ForgetStatements(sqlite3* db) noexcept {
  ConnState* state = nullptr;
  {
    Registry& r = Conns();
    std::lock_guard lock(r.mu);
    auto it = r.conns.find(db);
    if (it == r.conns.end()) return;
    state = it->second;
    r.conns.erase(it);
    r.changes.fetch_add(1, std::memory_order_acq_rel);
  }
  for (auto& [text, kept] : state->stmts) sqlite3_finalize(kept.stmt);
  delete state;
}

// Sets the connection's synchronous setting, unless it has it already. Outside a transaction
// only (SQLite refuses the change inside one).
void SetSync(ConnState* state, sqlite3* conn, int level) {
  if (state->sync == level) return;
  static constexpr const char* kSet[] = {"PRAGMA synchronous = 0", "PRAGMA synchronous = 1",
                                         "PRAGMA synchronous = 2", "PRAGMA synchronous = 3"};
  int rc = sqlite3_exec(conn, kSet[std::clamp(level, 0, 3)], nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error(ErrDatabase, ErrMsg(conn, rc));
  state->sync = level;
}

// A Batch open on a thread: its DB and whether a commit of it wrote to the log. Connections
// lent inside it may come back on another thread, hence the mutex.
struct BatchState {
  const DB* db = nullptr;
  std::mutex mu;
  bool dirty = false;
  bool ended = false;
};
thread_local std::shared_ptr<BatchState> open_batch;

// A connection lent out inside a batch with its commits not waiting for the disk: its change
// count when lent, and the batch it reports to (null once that ended).
struct Lowered {
  sqlite3* conn = nullptr;
  int64_t changes = 0;
  std::shared_ptr<BatchState> batch;
};

// Syncs the write-ahead log of conn's database: every frame written before, by any connection,
// is on disk after it, as after a commit with synchronous=FULL.
void SyncLog(sqlite3* conn) {
  sqlite3_file* f = nullptr;
  int rc = sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f);
  if (rc != SQLITE_OK || f == nullptr || f->pMethods == nullptr) {
    // The log opens with the connection's first read; this one has not read yet.
    ExecPragma(conn, "PRAGMA user_version");
    f = nullptr;
    rc = sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f);
  }
  if (rc != SQLITE_OK || f == nullptr || f->pMethods == nullptr) return;  // no log: nothing held
  rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) throw Error(ErrDatabase, "sql: sync the log: " + ErrMsg(conn, rc));
}

// Called by SQLite on the committing thread after a commit in WAL mode, with the pages the log
// holds. Taking this hook turns SQLite's automatic checkpoint off; the pool checkpoints at the
// same size (1000 pages, passively), but on a thread of its own: the commit that crossed the
// size would otherwise copy the log into the database and sync it before its caller went on.
int WalCommitted(void* arg, sqlite3*, const char*, int pages);
void RolledBack(void* arg);
int BusyWait(void* arg, int calls);

struct Pool {
  std::string path;
  Settings settings;
  std::vector<Lowered> lowered;  // under mu
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sqlite3*> idle;
  int open = 0;
  int max_open = 2;
  int max_idle = 2;
  bool closed = false;

  // The write lock as this process sees it: how many of the pool's connections hold it in a
  // transaction, and a count of the times one of them let it go (a commit or a rollback), so
  // that a writer waiting for it wakes then instead of polling.
  std::mutex write_mu;
  std::condition_variable write_cv;
  int writers = 0;          // under write_mu
  uint64_t write_ends = 0;  // under write_mu

  void WriteEnded() {
    {
      std::lock_guard lock(write_mu);
      write_ends++;
    }
    write_cv.notify_all();
  }

  std::mutex checkpoint_mu;
  std::condition_variable checkpoint_cv;
  bool checkpoint_wanted = false, checkpoint_stop = false;  // under checkpoint_mu
  std::thread checkpointer;                                 // started on the first need

  void WantCheckpoint() {
    std::lock_guard lock(checkpoint_mu);
    if (checkpoint_stop) return;
    checkpoint_wanted = true;
    if (!checkpointer.joinable()) checkpointer = std::thread([this] { RunCheckpoints(); });
    checkpoint_cv.notify_one();
  }

  void StopCheckpoints() {
    std::thread t;
    {
      std::lock_guard lock(checkpoint_mu);
      checkpoint_stop = true;
      t = std::move(checkpointer);
    }
    checkpoint_cv.notify_one();
    if (t.joinable()) t.join();
  }

  void RunCheckpoints() {
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mu);
        checkpoint_cv.wait(lock, [&] { return checkpoint_wanted || checkpoint_stop; });
        if (checkpoint_stop) return;
        checkpoint_wanted = false;
      }
      sqlite3* c = nullptr;
      try {
        c = Take();
      } catch (const std::exception&) {
        return;  // closed
      }
      sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      Release(this, c);
    }
  }

  // A connection of the pool, idle or new, waiting while both are lent out; throws once closed.
  sqlite3* Take() {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) throw Error("sql: database is closed");
      if (!idle.empty()) {
        sqlite3* c = idle.back();
        idle.pop_back();
        return c;
      }
      if (open < max_open) break;
      cv.wait(lock);
    }
    open++;
    lock.unlock();
    try {
      return Connect();
    } catch (...) {
      lock.lock();
      open--;
      cv.notify_one();
      throw;
    }
  }

  // A new connection with the settings applied and exp registered; throws and leaves nothing
  // open on failure.
  sqlite3* Connect() {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = ErrMsg(db, rc);
      sqlite3_close(db);
      throw Error(ErrDatabase, msg);
    }
    auto* state = new ConnState();
    state->pool = this;
    Register(db, state);
    try {
      if (settings.busy_timeout_ms > 0) sqlite3_busy_handler(db, BusyWait, this);
      sqlite3_wal_hook(db, WalCommitted, this);
      sqlite3_rollback_hook(db, RolledBack, this);
      if (settings.foreign_keys) {
        ExecPragma(
            db, *settings.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      }
      if (!settings.journal_mode.empty()) {
        ExecPragma(db, "PRAGMA journal_mode = " + ToLower(settings.journal_mode));
      }
      {
        Stmt st(db, "PRAGMA synchronous");
        if (st.Step()) state->base_sync = state->sync = static_cast<int>(st.CurrentRow().Int(0));
      }
      rc = sqlite3_create_function_v2(db, "exp", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      ExpFunction, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) throw Error(ErrMsg(db, rc));
    } catch (...) {
      ForgetStatements(db);
      sqlite3_close(db);
      throw;
    }
    return db;
  }
};

// Waits for the write lock until the busy timeout has passed since the first call. While a
// connection of this pool holds it in a transaction, the wait is for that transaction's end,
// which wakes the waiter at once. Otherwise the holder is another process (or a single statement
// of ours): the first call retries at once, then the waits are short steps, 50 µs doubling to
// 1 ms, each also ended by a commit of the pool's. SQLite's own handler sleeps 1, 2, 5, 10 ms
// and more, so a writer waiting on another's commit of a millisecond would sleep eight. One
// wait runs on one thread from its first call (calls == 0) to its end, so the thread keeps its
// start.
int BusyWait(void* arg, int calls) {
  using Clock = std::chrono::steady_clock;
  auto* pool = static_cast<Pool*>(arg);
  thread_local Clock::time_point started;
  thread_local uint64_t seen = 0;
  const auto now = Clock::now();
  std::unique_lock lock(pool->write_mu);
  if (calls == 0) {
    started = now;
    seen = pool->write_ends;
  }
  const auto deadline = started + std::chrono::milliseconds(pool->settings.busy_timeout_ms);
  if (now >= deadline) return 0;
  const auto ended = [&] { return pool->write_ends != seen; };
  if (pool->writers > 0) {
    // Every commit and rollback of the pool's wakes this one, also one that SQLite made on its
    // own after an error; the bound is only for a release of the lock that none of those saw.
    pool->write_cv.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)), ended);
  } else if (calls > 0) {
    pool->write_cv.wait_until(
        lock, std::min(deadline, now + std::chrono::microseconds(calls < 6 ? 25 << calls : 1000)),
        ended);
  }
  seen = pool->write_ends;
  return 1;
}

// Called with the connection just taken out of the pool: inside a batch of the thread on this
// DB its commits stop waiting for the disk, and otherwise it gets the setting it was opened with
// back, wherever a batch or an unsynced transaction left it.
void Lend(Pool* pool, sqlite3* conn, const std::shared_ptr<BatchState>* batch) {
  ConnState* state = StateOf(conn);
  if (state == nullptr) return;
  if (batch == nullptr || state->base_sync <= 1) {
    SetSync(state, conn, state->base_sync);
    return;
  }
  SetSync(state, conn, 1);
  std::lock_guard lock(pool->mu);
  pool->lowered.push_back(
      Lowered{.conn = conn, .changes = sqlite3_total_changes64(conn), .batch = *batch});
}

// Has the batch a connection was lent in sync the log for what it committed (or syncs it now,
// when the batch has ended). The setting itself stays until the connection is lent again.
void Raise(Pool* pool, sqlite3* conn) noexcept {
  Lowered l;
  {
    std::lock_guard lock(pool->mu);
    auto it = std::find_if(pool->lowered.begin(), pool->lowered.end(),
                           [&](const Lowered& x) { return x.conn == conn; });
    if (it == pool->lowered.end()) return;
    l = std::move(*it);
    pool->lowered.erase(it);
  }
  if (sqlite3_total_changes64(conn) == l.changes) return;
  {
    std::lock_guard lock(l.batch->mu);
    if (!l.batch->ended) {
      l.batch->dirty = true;
      return;
    }
  }
  try {
    SyncLog(conn);
  } catch (...) {
    // Nothing to tell: the caller has let go of the connection. The next synced commit of any
    // connection makes these writes durable too.
  }
}

int WalCommitted(void* arg, sqlite3*, const char*, int pages) {
  auto* pool = static_cast<Pool*>(arg);
  pool->WriteEnded();
  if (pages >= 1000) pool->WantCheckpoint();
  return SQLITE_OK;
}

void RolledBack(void* arg) { static_cast<Pool*>(arg)->WriteEnded(); }

// The connection holds the write lock now, in a transaction begun here.
void BeganWrite(sqlite3* conn) {
  ConnState* state = StateOf(conn);
  if (state == nullptr || state->writing) return;
  std::lock_guard lock(state->pool->write_mu);
  state->pool->writers++;
  state->writing = true;
}

// The transaction begun on conn has ended (committed or rolled back): its waiters go on.
void EndedWrite(sqlite3* conn) noexcept {
  ConnState* state = StateOf(conn);
  if (state == nullptr || !state->writing) return;
  {
    std::lock_guard lock(state->pool->write_mu);
    state->pool->writers--;
    state->pool->write_ends++;
    state->writing = false;
  }
  state->pool->write_cv.notify_all();
}

// ROLLBACK of conn's open transaction, if SQLite has not ended it itself.
void RollbackOpen(sqlite3* conn) noexcept {
  if (!sqlite3_get_autocommit(conn)) {
    try {
      Stmt st(conn, "ROLLBACK");
      st.Step();
    } catch (...) {
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  EndedWrite(conn);
}

void Release(Pool* pool, sqlite3* conn) noexcept {
  // A connection goes back clean: a transaction left open by a caller is undone here.
  RollbackOpen(conn);
  Raise(pool, conn);
  std::lock_guard lock(pool->mu);
  if (pool->closed || static_cast<int>(pool->idle.size()) >= pool->max_idle) {
    ForgetStatements(conn);
    sqlite3_close_v2(conn);
    pool->open--;
  } else {
    pool->idle.push_back(conn);
  }
  pool->cv.notify_one();
}

void SetUnsynced(sqlite3* conn) {
  ConnState* state = StateOf(conn);
  if (state != nullptr && state->sync > 1) SetSync(state, conn, 1);
}

namespace {

// A pragma is not kept: SQLite applies a setting as it prepares the statement and puts a value
// read into the statement then, so a kept one would set nothing or read a stale value.
bool IsPragma(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
  constexpr std::string_view kPragma = "pragma";
  if (sql.size() - i < kPragma.size()) return false;
  for (size_t k = 0; k < kPragma.size(); k++) {
    if (std::tolower(static_cast<unsigned char>(sql[i + k])) != kPragma[k]) return false;
  }
  return true;
}

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  ConnState* state = IsPragma(sql) ? nullptr : StateOf(db);
  auto it = state ? state->stmts.find(sql) : decltype(state->stmts)::iterator();
  if (state && it != state->stmts.end() && !it->second.taken) {
    it->second.taken = true;
    it->second.used = ++state->uses;
    stmt_ = it->second.stmt;
    kept_ = &it->second;
    return;
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
  if (stmt_ == nullptr) throw Error("sql: empty statement");
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw Error("sql: more than one statement in one call");
    }
  }
  if (state && it == state->stmts.end() && state->MakeRoom()) {
    kept_ = &state->stmts.try_emplace(std::string(sql), CachedStmt{stmt_, true, ++state->uses})
                 .first->second;
  }
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (kept_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Kept reset: it holds no read of the database and no bound values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  kept_->taken = false;
}

void Stmt::Check(int rc) const {
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
}

void Stmt::Bind(int i, Null) { Check(sqlite3_bind_null(stmt_, i)); }
void Stmt::Bind(int i, int64_t v) { Check(sqlite3_bind_int64(stmt_, i, v)); }
void Stmt::Bind(int i, double v) { Check(sqlite3_bind_double(stmt_, i, v)); }
void Stmt::Bind(int i, std::string_view v) {
  Check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(),
                            borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::Bind(int i, sql::Blob v) {
  // A zero-length blob must still bind as a BLOB, not as NULL.
  static const char kEmpty = 0;
  const char* data = v.bytes.data() ? v.bytes.data() : &kEmpty;
  Check(sqlite3_bind_blob64(stmt_, i, data, v.bytes.size(),
                            borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}
void Stmt::Bind(int i, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          Bind(i, Null{});
        } else if constexpr (std::is_same_v<T, BlobValue>) {
          Bind(i, sql::Blob(std::string_view(x.bytes)));
        } else {
          Bind(i, x);
        }
      },
      v);
}

void Stmt::CheckCount(int n) const {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (want != n) throw Errorf("sql: expected {} arguments, got {}", want, n);
}

bool Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A broken constraint is the statement's values at fault; anything else is the database's.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw Error(sqlite3_errmsg(db_));
  throw Error(ErrDatabase, sqlite3_errmsg(db_));
}

void Stmt::Reset() {
  // The code sqlite3_reset returns is the last step's, already reported by Step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Row Stmt::CurrentRow() const {
  int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        values.emplace_back(BlobValue{std::string(p ? p : "", sqlite3_column_bytes(stmt_, i))});
        break;
      }
      default:
        values.emplace_back(std::monostate{});
    }
  }
  return Row(std::move(values));
}

Result Stmt::Done() const {
  return Result{.RowsAffected = sqlite3_changes64(db_),
                .LastInsertID = sqlite3_last_insert_rowid(db_)};
}

}  // namespace detail

// ---- Row ----

namespace {

int64_t ToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

const Value& Row::At(int i) const {
  if (i < 0 || i >= Size()) throw Errorf("sql: column index {} out of range [0,{})", i, Size());
  return values_[i];
}

int64_t Row::Int(int i) const {
  const Value& v = At(i);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return ToInt(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  if (auto p = std::get_if<BlobValue>(&v)) return std::strtoll(p->bytes.c_str(), nullptr, 10);
  return 0;
}

double Row::Double(int i) const {
  const Value& v = At(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  if (auto p = std::get_if<BlobValue>(&v)) return std::strtod(p->bytes.c_str(), nullptr);
  return 0;
}

std::string Row::Text(int i) const {
  const Value& v = At(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<BlobValue>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  return "";
}

std::string Row::Blob(int i) const { return Text(i); }

bool Row::IsNull(int i) const { return std::holds_alternative<std::monostate>(At(i)); }

std::optional<int64_t> Row::OptInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<std::string> Row::OptText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

// ---- Rows ----

Rows::Rows(detail::Stmt stmt, detail::Pool* pool, sqlite3* owned)
    : stmt_(std::move(stmt)), pool_(pool), owned_(owned) {}

Rows::Rows(Rows&& o) noexcept
    : stmt_(std::move(o.stmt_)), pool_(o.pool_), owned_(o.owned_), done_(o.done_) {
  o.stmt_.reset();
  o.owned_ = nullptr;
  o.done_ = true;
}

Rows::~Rows() {
  // Finalize before the connection goes back, so no statement of ours stays open on it.
  stmt_.reset();
  if (owned_) detail::Release(pool_, owned_);
}

std::optional<Row> Rows::Next() {
  if (done_ || !stmt_) return std::nullopt;
  auto finish = [this] {
    done_ = true;
    stmt_.reset();
    if (owned_) detail::Release(pool_, owned_);
    owned_ = nullptr;
  };
  try {
    if (stmt_->Step()) return stmt_->CurrentRow();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return std::nullopt;
}

Rows::iterator Rows::begin() {
  iterator it;
  it.rows_ = this;
  it.row_ = Next();
  return it;
}

// ---- Conn and Tx ----

Conn::~Conn() {
  if (db_ && pool_) detail::Release(pool_, db_);
}

// Transactions take the write lock when they begin: a deferred one that read first could not
// upgrade once another connection had committed, and would fail at once instead of waiting.
Tx Conn::Begin() {
  Exec("BEGIN IMMEDIATE");
  detail::BeganWrite(db_);
  return Tx(std::nullopt, this);
}

Tx::Tx(std::optional<Conn> owned, Conn* borrowed) : owned_(std::move(owned)), borrowed_(borrowed) {}

Tx::Tx(Tx&& o) noexcept : owned_(std::move(o.owned_)), borrowed_(o.borrowed_), active_(o.active_) {
  o.owned_.reset();
  o.active_ = false;
}

Tx::~Tx() { Rollback(); }

void Tx::Commit() {
  if (!active_) throw Error("sql: transaction has already been committed or rolled back");
  try {
    conn().Exec("COMMIT");
  } catch (...) {
    Rollback();
    throw;
  }
  active_ = false;
  detail::EndedWrite(conn().Raw());
}

void Tx::Rollback() noexcept {
  if (!active_) return;
  active_ = false;
  // SQLite may already have ended the transaction itself after some errors.
  detail::RollbackOpen(conn().Raw());
}

bool Tx::Active() { return active_ && !sqlite3_get_autocommit(conn().Raw()); }

// ---- DB ----

DB::DB() : pool_(std::make_shared<detail::Pool>()) {}

DB::~DB() { Close(); }

std::unique_ptr<DB> DB::Open(std::string_view driver, std::string dsn) {
  if (driver != kDriverName) {
    throw Errorf("sql: unknown driver {} (forgotten import?)", Quote(driver));
  }
  std::unique_ptr<DB> db(new DB());
  // The settings follow the last "?", so a path may itself hold one.
  size_t q = dsn.rfind('?');
  db->pool_->path = dsn.substr(0, q);
  if (q != std::string::npos) db->pool_->settings = detail::ParseSettings(dsn.substr(q + 1));
  return db;
}

const std::string& DB::Path() const { return pool_->path; }

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(pool_->mu);
  pool_->max_open = std::clamp(n, 1, 2);
}

void DB::SetMaxIdleConns(int n) {
  std::lock_guard lock(pool_->mu);
  pool_->max_idle = std::clamp(n, 0, 2);
}

Conn DB::Acquire() {
  Conn c(pool_.get(), pool_->Take());
  const bool in_batch = detail::open_batch && detail::open_batch->db == this;
  // On failure c goes back as it was.
  detail::Lend(pool_.get(), c.db_, in_batch ? &detail::open_batch : nullptr);
  return c;
}

void DB::Ping() { Acquire(); }

Tx DB::Begin() {
  Conn c = Acquire();
  c.Exec("BEGIN IMMEDIATE");
  detail::BeganWrite(c.db_);
  return Tx(std::move(c), nullptr);
}

// ---- Batch ----

Batch::Batch(DB& db) : db_(db) {
  if (detail::open_batch) return;  // joins the open one, or stands aside for another DB's
  state_ = std::make_shared<detail::BatchState>();
  state_->db = &db;
  detail::open_batch = state_;
}

Batch::~Batch() {
  try {
    End();
  } catch (...) {
  }
}

void Batch::End() {
  if (!state_) return;
  const std::shared_ptr<detail::BatchState> state = std::move(state_);
  detail::open_batch.reset();
  {
    // Connections of the batch still lent out sync for themselves when they come back.
    std::lock_guard lock(state->mu);
    state->ended = true;
    if (!state->dirty) return;
  }
  Conn c = db_.Acquire();
  detail::SyncLog(c.Raw());
}

void DB::Close() noexcept {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return;
    pool_->closed = true;
    for (sqlite3* c : pool_->idle) {
      detail::ForgetStatements(c);
      sqlite3_close_v2(c);
    }
    pool_->open -= static_cast<int>(pool_->idle.size());
    pool_->idle.clear();
    pool_->cv.notify_all();
  }
  pool_->StopCheckpoints();
}

}  // namespace velk::store::sql
