#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/error.h"

namespace velk::fs {
namespace {

Error SysError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SysError("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw SysError("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw SysError("open", path);
  try {
    WriteAll(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw SysError("close", path);
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw SysError("open", tmp);
  ::fchmod(fd, mode);  // an old leftover .tmp may carry a wider mode
  try {
    WriteAll(fd, data, tmp);
    if (::fsync(fd) != 0) throw SysError("sync", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw SysError("close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = SysError("rename", tmp);
    ::unlink(tmp.c_str());
    throw err;
  }
}

void MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
    throw SysError("mkdir", path);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") MkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw SysError("mkdir", path);
}

bool Exists(const std::string& path) noexcept {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string Dir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string SafeJoin(std::string_view base, std::string_view rel) {
  if (rel.empty()) throw Error("path is empty");
  if (rel.front() == '/') throw Errorf("path {:?} is absolute", std::string(rel));
  if (rel.find('\0') != std::string_view::npos) throw Error("path contains a NUL byte");
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") {
      throw Errorf("path {:?} leaves its folder", std::string(rel));
    }
    start = end + 1;
  }
  return Join(base, rel);
}

}  // namespace velk::fs
