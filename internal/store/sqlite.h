// A small wrapper of our own over the SQLite C API, shaped so that store methods read like the
// SQL they run:
//
//   auto row = db.QueryRow("SELECT id, reward FROM tasks WHERE id = ?", id);
//   for (const sql::Row& r : db.Query("SELECT id FROM tasks WHERE state = ?", state)) ...
//   sql::Tx tx = db.Begin();  tx.Exec("UPDATE ...", a, b);  tx.Commit();
//
// Statements are always prepared and their values bound as parameters (int64, double, text,
// sql::Blob, nullptr/sql::Null, std::optional of those); no call splices values into SQL text.
// `DB` owns a pool of at most two connections, opened on demand under the driver "sqlite3_math"
// with the connection settings of its DSN; every connection carries the SQL function exp.
//
// Thread-safety: `DB` is safe for concurrent use; a call takes a connection from the pool for
// its duration (`Rows` and `Tx` and `Conn` hold theirs until they are destroyed), waiting while
// both are in use, so a thread that already holds both and asks for a third waits forever.
// `Rows`, `Tx` and `Conn` belong to one thread at a time and must not outlive their `DB`.
// Failures throw velk::Error with SQLite's own message ("UNIQUE constraint failed: tasks.id").
//
// A writer that meets the write lock held by a transaction of this pool sleeps until that one
// commits or rolls back; held by another process, it tries again in short steps until the busy
// timeout. Statements are kept per connection and run again without a new parse; pragmas are
// not kept. A connection's synchronous setting is the pool's (see Batch and UnsyncedTx), set
// only where the pool knows it differs: a PRAGMA that sets it would go unseen.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velk::store::sql {

// The driver name under which DB::Open finds SQLite with the exp function.
inline constexpr std::string_view kDriverName = "sqlite3_math";

// SQL NULL as a parameter (nullptr works too).
struct Null {};

// Raw bytes as a parameter; text parameters bind as TEXT, a Blob as BLOB.
struct Blob {
  std::string_view bytes;
  Blob() = default;
  explicit Blob(std::string_view b) : bytes(b) {}
  explicit Blob(std::span<const uint8_t> b)
      : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
};

// One column value as SQLite returned it.
struct BlobValue {
  std::string bytes;
  bool operator==(const BlobValue&) const = default;
};
using Value = std::variant<std::monostate, int64_t, double, std::string, BlobValue>;

// Counts of one Exec.
struct Result {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// One row, copied out of the statement. Reads convert the way SQLite does for the simple cases:
// NULL reads as 0, 0.0 or the empty text; a number read as text is its decimal form.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;
  std::string Blob(int i) const;  // the bytes of a BLOB (or of a TEXT) column
  bool Bool(int i) const { return Int(i) != 0; }
  bool IsNull(int i) const;
  std::optional<int64_t> OptInt(int i) const;
  std::optional<std::string> OptText(int i) const;
  const Value& At(int i) const;
  int Size() const { return static_cast<int>(values_.size()); }

 private:
  std::vector<Value> values_;
};

class Conn;
class DB;

namespace detail {

struct CachedStmt;

// A prepared statement with its bound parameters; kept on its connection for the next run of
// the same text, or finalized, on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), kept_(o.kept_) {
    o.stmt_ = nullptr;
    o.kept_ = nullptr;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  void Bind(int i, Null);
  void Bind(int i, std::nullptr_t) { Bind(i, Null{}); }
  void Bind(int i, std::nullopt_t) { Bind(i, Null{}); }
  void Bind(int i, int64_t v);
  void Bind(int i, double v);
  void Bind(int i, std::string_view v);
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void Bind(int i, sql::Blob v);
  void Bind(int i, const Value& v);
  template <typename T>
  requires(std::is_integral_v<T>) void Bind(int i, T v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, float v) { Bind(i, static_cast<double>(v)); }
  template <typename T>
  void Bind(int i, const std::optional<T>& v) {
    if (v) return Bind(i, *v);
    Bind(i, Null{});
  }

  template <typename... Args>
  void BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    CheckCount(i);
  }
  // Binds texts and blobs without a copy: the caller keeps args alive, unchanged, until Reset.
  template <typename... Args>
  void BindAllBorrowed(const Args&... args) {
    borrow_ = true;
    try {
      BindAll(args...);
    } catch (...) {
      borrow_ = false;
      throw;
    }
    borrow_ = false;
  }

  // Steps once: true when a row is ready.
  bool Step();
  // Makes the statement ready to run again, with no parameters bound.
  void Reset();
  Row CurrentRow() const;
  Result Done() const;

 private:
  void CheckCount(int n) const;
  void Check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStmt* kept_ = nullptr;  // the connection's slot for this text, when stmt_ is the kept one
  bool borrow_ = false;         // texts and blobs bound now are the caller's, not copied
};

// Pool bookkeeping shared by DB and the connections it lends out.
struct Pool;
void Release(Pool* pool, sqlite3* conn) noexcept;
// Has conn's commits not wait for the disk until the pool lends it again (UnsyncedTx).
void SetUnsynced(sqlite3* conn);

}  // namespace detail

// The result rows of one query, read once from front to back. Holds its connection (or borrows
// the one of its Tx/Conn) until destroyed. Iterate with range-for or Next().
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  // The next row, or nullopt at the end. A stepping failure throws.
  std::optional<Row> Next();

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    const Row& operator*() const { return *row_; }
    const Row* operator->() const { return &*row_; }
    iterator& operator++() {
      row_ = rows_->Next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !row_; }

   private:
    friend class Rows;
    Rows* rows_ = nullptr;
    std::optional<Row> row_;
  };
  iterator begin();
  std::default_sentinel_t end() { return {}; }

 private:
  friend class Conn;
  friend class DB;
  Rows(detail::Stmt stmt, detail::Pool* pool, sqlite3* owned);

  std::optional<detail::Stmt> stmt_;
  detail::Pool* pool_;  // set when this Rows owns the connection it runs on
  sqlite3* owned_;
  bool done_ = false;
};

class Tx;

// A statement prepared once and run many times (the rows of one batch) on the connection of the
// Conn or Tx that made it; it must not outlive that connection. Each run reads its texts and
// blobs where they are, without a copy: a batch's rows were copied twice per value before.
class Prepared {
 public:
  template <typename... Args>
  Result Exec(const Args&... args) {
    st_.Reset();
    // The values outlive every step of this call, and the reset after it unbinds them; a step
    // that throws leaves them bound until the next call's reset, which reads none of them.
    st_.BindAllBorrowed(args...);
    while (st_.Step()) {
    }
    Result r = st_.Done();
    st_.Reset();
    return r;
  }

 private:
  friend class Conn;
  explicit Prepared(detail::Stmt st) : st_(std::move(st)) {}
  detail::Stmt st_;
};

// One connection taken from the pool for a sequence of statements that must share it (pragmas
// that must bracket a transaction, a migration). Returned to the pool on destruction.
class Conn {
 public:
  Conn(Conn&& o) noexcept : pool_(o.pool_), db_(o.db_) { o.db_ = nullptr; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  template <typename... Args>
  Result Exec(std::string_view sql, const Args&... args) {
    detail::Stmt st(db_, sql);
    st.BindAll(args...);
    while (st.Step()) {
    }
    return st.Done();
  }
  template <typename... Args>
  Rows Query(std::string_view sql, const Args&... args) {
    detail::Stmt st(db_, sql);
    st.BindAll(args...);
    return Rows(std::move(st), nullptr, nullptr);
  }
  template <typename... Args>
  std::optional<Row> QueryRow(std::string_view sql, const Args&... args) {
    detail::Stmt st(db_, sql);
    st.BindAll(args...);
    if (!st.Step()) return std::nullopt;
    return st.CurrentRow();
  }

  Prepared Prepare(std::string_view sql) { return Prepared(detail::Stmt(db_, sql)); }

  // BEGIN on this connection; the Tx borrows it and must not outlive it.
  Tx Begin();

  sqlite3* Raw() const { return db_; }

 private:
  friend class DB;
  Conn(detail::Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  detail::Pool* pool_;
  sqlite3* db_;
};

// A transaction: every way out but Commit rolls it back. Owns its connection when it came from
// DB::Begin, borrows it when it came from Conn::Begin.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  template <typename... Args>
  Result Exec(std::string_view sql, const Args&... args) {
    return conn().Exec(sql, args...);
  }
  template <typename... Args>
  Rows Query(std::string_view sql, const Args&... args) {
    return conn().Query(sql, args...);
  }
  template <typename... Args>
  std::optional<Row> QueryRow(std::string_view sql, const Args&... args) {
    return conn().QueryRow(sql, args...);
  }
  Prepared Prepare(std::string_view sql) { return conn().Prepare(sql); }

  // COMMIT; a failure throws SQLite's error and the transaction is rolled back.
  void Commit();
  // ROLLBACK now; also done by the destructor. Not an error when already finished.
  void Rollback() noexcept;
  // False once committed or rolled back, also when SQLite itself ended the transaction after
  // an error (a full disk, an I/O error), after which statements would run outside it.
  bool Active();

 private:
  friend class Conn;
  friend class DB;
  Tx(std::optional<Conn> owned, Conn* borrowed);
  Conn& conn() { return owned_ ? *owned_ : *borrowed_; }

  std::optional<Conn> owned_;
  Conn* borrowed_ = nullptr;
  bool active_ = true;
};

// The database handle: a DSN and a pool of at most two connections.
class DB {
 public:
  // Creates the handle for the named driver; touches no file. Throws for an unknown driver.
  // dsn is the path followed by "?" and settings "_journal_mode=WAL&_busy_timeout=30000&
  // _foreign_keys=on" (each optional).
  static std::unique_ptr<DB> Open(std::string_view driver, std::string dsn);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens a connection if none is open yet (creating the file) and checks it.
  void Ping();
  // Closes every idle connection and refuses new calls; connections still lent out close when
  // returned. Idempotent.
  void Close() noexcept;

  // The pool limits; at most 2 open connections whatever is asked.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);

  template <typename... Args>
  Result Exec(std::string_view sql, const Args&... args) {
    return Acquire().Exec(sql, args...);
  }
  template <typename... Args>
  Rows Query(std::string_view sql, const Args&... args) {
    Conn c = Acquire();
    detail::Stmt st(c.db_, sql);
    st.BindAll(args...);
    sqlite3* raw = c.db_;
    c.db_ = nullptr;  // the Rows returns it to the pool
    return Rows(std::move(st), pool_.get(), raw);
  }
  template <typename... Args>
  std::optional<Row> QueryRow(std::string_view sql, const Args&... args) {
    return Acquire().QueryRow(sql, args...);
  }
  Tx Begin();

  // One connection of the pool for the caller's exclusive use until the Conn is destroyed.
  Conn Acquire();

  // The path part of the DSN.
  const std::string& Path() const;

 private:
  DB();
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace velk::store::sql
