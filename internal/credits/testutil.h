// A store in a fresh temporary folder for the credit tests, on tmpfs when the machine has one:
// every movement is one committed transaction, and the tests make many.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/store/store.h"

namespace velk::credits::testing {

class TempDB {
 public:
  TempDB() {
    std::filesystem::path base = access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "velk-credits-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    st = store::New(dir_ + "/velk.db");
  }
  ~TempDB() {
    st.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<store::Store> st;

 private:
  std::string dir_;
};

}  // namespace velk::credits::testing
