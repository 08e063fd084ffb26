// A test's view of the disk waits of SQLite: the default VFS wrapped so that every file's syncs
// are counted, while an object of CountedVFS lives.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace velk::store::sql {
namespace {

// The default VFS with every file's syncs counted: how often a commit waits for the disk.
namespace counted {
std::atomic<int> syncs{0};
sqlite3_vfs* real_vfs = nullptr;

// Syncs of the database file itself (a checkpoint), all and this thread's.
std::atomic<int> db_syncs{0};
thread_local int db_syncs_here = 0;

struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool main_db;
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

int Close(sqlite3_file* f) {
  int rc = Real(f)->pMethods ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK;
  sqlite3_free(Real(f));
  return rc;
}
int Sync(sqlite3_file* f, int flags) {
  syncs++;
  if (reinterpret_cast<CountedFile*>(f)->main_db) {
    db_syncs++;
    db_syncs_here++;
  }
  return Real(f)->pMethods->xSync(Real(f), flags);
}
// Every other method passes straight through.
template <auto M, typename... A>
int Pass(sqlite3_file* f, A... a) {
  return (Real(f)->pMethods->*M)(Real(f), a...);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }

const sqlite3_io_methods kCountedMethods = {
    3,
    Close,
    Pass<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    Pass<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>,
    Pass<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    Sync,
    Pass<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    Pass<&sqlite3_io_methods::xLock, int>,
    Pass<&sqlite3_io_methods::xUnlock, int>,
    Pass<&sqlite3_io_methods::xCheckReservedLock, int*>,
    Pass<&sqlite3_io_methods::xFileControl, int, void*>,
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    Pass<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
    Pass<&sqlite3_io_methods::xShmLock, int, int, int>,
    ShmBarrier,
    Pass<&sqlite3_io_methods::xShmUnmap, int>,
    Pass<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
    Pass<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountedFile*>(f);
  cf->base.pMethods = nullptr;
  cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
  if (!cf->real) return SQLITE_NOMEM;
  int rc = real_vfs->xOpen(real_vfs, name, cf->real, flags, out);
  if (rc != SQLITE_OK) {
    sqlite3_free(cf->real);
    return rc;
  }
  cf->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  cf->base.pMethods = &kCountedMethods;
  return SQLITE_OK;
}

}  // namespace counted
using counted::db_syncs;
using counted::db_syncs_here;
using counted::syncs;

// Installs the counting VFS as the default for the life of the object.
class CountedVFS {
 public:
  CountedVFS() {
    counted::real_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *counted::real_vfs;
    vfs_.zName = "counted";
    vfs_.szOsFile = sizeof(counted::CountedFile);
    vfs_.pNext = nullptr;
    vfs_.xOpen = counted::Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~CountedVFS() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(counted::real_vfs, 1);
  }

 private:
  sqlite3_vfs vfs_;
};

}  // namespace
}  // namespace velk::store::sql
