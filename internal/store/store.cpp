#include "internal/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/check.h"

namespace velk::store {

namespace {

// Reads the write version of an existing SQLite file's header: 1 for a rollback journal, 2 for
// the write-ahead log, 0 when the file is absent, empty or not a database.
int HeaderJournalVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return 0;
  if (std::string_view(header, 16) != std::string_view("SQLite format 3\0", 16)) return 0;
  return static_cast<unsigned char>(header[18]);
}

// Creates an absent database file with mode 0600 so that it, and the -wal and -shm files that
// SQLite gives the same mode, are never readable by others. True when this call created it.
bool CreatePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // exists already, or the folder is missing: the open reports it
  ::close(fd);
  return true;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Store::Store(std::unique_ptr<sql::DB> db) : db_(std::move(db)) {}

Store::~Store() { Close(); }

void Store::Close() {
  if (db_) db_->Close();
}

std::unique_ptr<Store> New(const std::string& path) {
  // A damaged file is refused before anything writes to it: a migration or the first request
  // would otherwise meet the damage later, or spread it. A file that is no database at all is
  // left to the open below, which says so.
  CheckReport check = CheckDatabase(path, /*full=*/false, std::chrono::seconds(10));
  if (check.Finished && !check.Problems.empty() && !check.NotADatabase) {
    throw Error(ErrDatabaseDamaged, DamageAdvice(path, check));
  }
  if (!check.Finished) log::Linef("[store] WARN: the quick check of {} did not finish", path);
  std::unique_ptr<sql::DB> db;
  try {
    db = sql::DB::Open(sql::kDriverName, path + std::string(kConnectionSettings));
  } catch (const std::exception& e) {
    throw Error::Wrap("store open", e);
  }
  db->SetMaxOpenConns(2);
  db->SetMaxIdleConns(2);

  int journal_before = HeaderJournalVersion(path);
  bool created = CreatePrivate(path);
  try {
    db->Ping();
  } catch (const std::exception& e) {
    db->Close();
    if (created) ::unlink(path.c_str());
    throw Error::Wrap("store ping", e);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);

  std::unique_ptr<Store> store(new Store(std::move(db)));
  try {
    store->migrate();
  } catch (const std::exception& e) {
    // The migration is rolled back; a file that used a rollback journal before gets it back.
    if (journal_before == 1) {
      try {
        store->db_->Exec("PRAGMA journal_mode = DELETE");
      } catch (const std::exception&) {
      }
    }
    store->Close();
    throw Error::Wrap("store migrate", e);
  }
  return store;
}

std::string Store::ResolveID(std::string_view table, std::string_view column,
                             std::string_view prefix, std::string_view kind) const {
  if (prefix.size() == 36) return std::string(prefix);
  if (prefix.size() < 2) throw Errorf("{} ID prefix too short (min 2 chars)", kind);

  std::shared_lock lock(mu_);
  // The prefix is matched literally: its own "%", "_" and "\" are escaped.
  std::string query =
      fmt::format("SELECT {} FROM {} WHERE {} LIKE ? ESCAPE '\\' LIMIT 2", column, table, column);
  std::optional<sql::Rows> rows;
  try {
    rows.emplace(db_->Query(query, EscapeLike(prefix) + "%"));
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "resolve {} prefix: ", kind);
  }
  std::vector<std::string> ids;
  for (const sql::Row& row : *rows) ids.push_back(row.Text(0));
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) throw Errorf("{} not found", kind);
  throw Errorf("ambiguous {} ID prefix {} (matches {})", kind, Quote(prefix), ids.size());
}

}  // namespace velk::store
