// A store in a fresh temporary folder for tests and benchmarks, on tmpfs when the machine has
// one: tests that commit many transactions stay fast. The folder goes with the object.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/store/store.h"

namespace velk::store::testing {

class TempDB {
 public:
  TempDB() {
    std::filesystem::path base = access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "velk-db-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    st = store::New(dir_ + "/velk.db");
  }
  ~TempDB() {
    st.reset();
    std::filesystem::remove_all(dir_);
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;
  std::unique_ptr<store::Store> st;

 private:
  std::string dir_;
};

}  // namespace velk::store::testing
