// Replacing the installed programs with new files, all or nothing, and finishing a replacement
// that a crash or a kill cut short. Owns the files it creates beside the programs: staged new
// programs (".velk-update-" and a random part) and the previous programs kept under their path
// followed by ".old" while they are swapped.
//
// The command line and, where the daemon is a program of its own, the daemon program beside it
// are one installation: they are swapped together, the daemon program first and the command
// line last, so that a command line of the new version always finds the daemon program of the
// new version beside it. A command line of the old version that finds the daemon program
// already swapped (the process was killed between the two steps) puts the old one back when it
// starts (FinishInterruptedUpdate).
//
// Nothing here touches the network; it needs no daemon. Functions are not safe for concurrent
// use on one installation except through UpdateLock, which every changing step holds.
#pragma once

#include <string>
#include <vector>

namespace velk::cli {

// The programs of one installation.
struct InstalledPrograms {
  std::string Dir;         // their folder, symbolic links resolved
  std::string CLIPath;     // the command line (this executable, or "velk" beside the daemon)
  std::string DaemonPath;  // the daemon program beside it; empty when there is none
};

// The running installation. Throws velk::Error "locate current binary: …" or
// "resolve symlink: …".
InstalledPrograms LocateInstalledPrograms();

// The exclusive right to change the programs of a folder, held while the object lives (a lock
// on the folder itself, so nothing is left behind, and released by the system when the process
// dies).
class UpdateLock {
 public:
  // Throws velk::Error "another update of <dir> is running" when another process holds it.
  explicit UpdateLock(const std::string& dir);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

 private:
  int fd_ = -1;
};

// A new program being written beside the program it will replace. The file is removed when the
// object goes away, unless it was installed.
class StagedFile {
 public:
  // Creates the file in the target's folder, readable and writable by its owner alone. Throws
  // velk::Error "cannot write beside <target>: <reason>".
  explicit StagedFile(const std::string& target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Writes all of data; throws velk::Error "write binary: …".
  void Write(const char* data, size_t n);
  // Flushes the file to disk, gives it mode 0755 (and, when run as root, the owner of the file it
  // replaces), and closes it. Throws velk::Error "chmod: …".
  void Finish();
  // The file has been renamed onto its target: nothing is left to remove.
  void Installed() { installed_ = true; }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool installed_ = false;
};

// Puts each staged file in the place of its target, in the order given (the daemon program
// first, the command line last). The previous programs are kept as "<target>.old" until every
// file is in place; a failure at any step puts the previous programs back and throws
// velk::Error "backup current binary: …" or "replace binary: …". On success no ".old" file
// remains.
void ReplacePrograms(const std::vector<StagedFile*>& files);

// Removes staged files that an update cut short left in dir. Call only while holding its
// UpdateLock.
void RemoveStaleStagedFiles(const std::string& dir) noexcept;

// Run at the start of every command: when ".old" files show that a replacement was cut short
// and no update holds the folder, puts the previous programs back unless the command line
// itself had already been replaced, and removes what the replacement left. Costs two file
// look-ups when there is nothing to do; never fails.
void FinishInterruptedUpdate() noexcept;

}  // namespace velk::cli
