// The local node runtimes: one confined process per execution, its output streamed through a
// hash and kept only as far as the answer needs it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/pithcase/exec.h"
#include "internal/pithcase/pithcase.h"

extern char** environ;

namespace velk::pithcase {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kMarker = "\n... [truncated]";
constexpr size_t kStdoutKeep = 32768;
constexpr size_t kStderrKeep = 8192;       // the log evidence may be all stderr
constexpr size_t kStderrInMemory = 65536;  // past this, stderr waits on disk for the hash
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

// Access rights newer than the kernel headers of the build machine.
constexpr uint64_t kAccessTruncate = 1ULL << 14;
constexpr uint64_t kAccessIoctlDev = 1ULL << 15;
constexpr uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr unsigned kCloseRangeCloexec = 1U << 2;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Text that goes into JSON: invalid UTF-8 (a cut inside a character, binary output) replaced.
std::string validUTF8(const std::string& s) {
  std::string d = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(d).get<std::string>();
}

std::string hexOf(const unsigned char* d, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += h[d[i] >> 4];
    out += h[d[i] & 0xf];
  }
  return out;
}

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hexOf(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256Hex(std::string_view s) {
  Hasher h;
  h.Update(s.data(), s.size());
  return h.Hex();
}

// A text of total bytes of which head holds the first ones, cut at n.
std::string cutKnown(const std::string& head, size_t total, size_t n) {
  if (total <= n) return head.substr(0, total);
  return head.substr(0, n) + kMarker;
}

struct FD {
  int fd = -1;
  FD() = default;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int landlockABI() {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? -errno : static_cast<int>(abi);
}

uint64_t handledRights(int abi) {
  uint64_t h = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the rights of the first version
  if (abi >= 2) h |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) h |= kAccessTruncate;
  if (abi >= 5) h |= kAccessIoctlDev;
  return h;
}

uint64_t fileRights(uint64_t handled) {
  return handled & (LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                    LANDLOCK_ACCESS_FS_READ_FILE | kAccessTruncate | kAccessIoctlDev);
}

bool addRule(int ruleset, int fd, uint64_t access) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = access;
  attr.parent_fd = fd;
  return ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0;
}

// Grants access to the file or folder at path (symbolic links are left alone: the target is
// granted through its own place in the tree, or not at all).
void grant(int ruleset, const std::string& path, uint64_t access, uint64_t handled) {
  FD fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || S_ISLNK(st.st_mode)) return;
  uint64_t a = access & handled;
  if (!S_ISDIR(st.st_mode)) a &= fileRights(handled);
  if (a != 0) addRule(ruleset, fd.fd, a);
}

// The ruleset of one node process: read and run everything but the data folder (each
// sibling of each folder on the way down to it is granted, the way itself is not), full access
// to the scratch folder, and writing to the harmless devices. What no rule grants is denied,
// the data folder above all.
int buildRuleset(const std::string& data_dir, const std::string& scratch, int abi,
                 std::string& why) {
  const uint64_t handled = handledRights(abi);
  // The attribute as newer kernels read it; from the sixth version on, the scope also keeps the
  // node from signalling processes outside it (the daemon) and from their abstract sockets.
  struct {
    uint64_t handled_access_fs, handled_access_net, scoped;
  } attr{handled, 0, abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
  const size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  FD rs(static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, size, 0)));
  if (rs.fd < 0) {
    why = std::string("landlock ruleset: ") + std::strerror(errno);
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(data_dir.c_str(), nullptr),
                                                   &std::free);
  if (!real) {
    why = "data folder " + data_dir + ": " + std::strerror(errno);
    return -1;
  }
  const std::string target = real.get();
  std::string at = "/";
  size_t pos = 1;
  while (at != target) {
    size_t end = target.find('/', pos);
    const std::string next = target.substr(pos, end == std::string::npos ? end : end - pos);
    DIR* d = ::opendir(at.c_str());
    if (d) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == next) continue;
        const std::string path = (at == "/" ? "/" : at + "/") + name;
        // Devices are granted one by one below: the raw disks under /dev hold the data
        // folder's bytes too.
        if (path == "/dev" || path.rfind("/dev/", 0) == 0) continue;
        grant(rs.fd, path, kReadRights, handled);
      }
      ::closedir(d);
    }
    at = (at == "/" ? "/" : at + "/") + next;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  FD sd(::open(scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (sd.fd < 0 || !addRule(rs.fd, sd.fd, handled)) {
    why = "scratch folder " + scratch + ": " + std::strerror(errno);
    return -1;
  }
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    grant(rs.fd, dev,
          LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessTruncate, handled);
  }
  return rs.release();
}

// python3 on the daemon's search path. Version-manager shims are passed over: they re-run
// through the owner's HOME, which a node process does not have.
std::optional<std::string> findPython() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t c = rest.find(':');
    std::string dir(rest.substr(0, c));
    if (dir.empty()) dir = ".";
    const bool shim = dir.size() >= 6 && dir.compare(dir.size() - 6, 6, "/shims") == 0;
    std::string cand = dir + "/python3";
    if (!shim && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return std::nullopt;
}

bool allowedEnvName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  for (const char* n : {"PATH", "HOME", "LANG", "SHELL", "IFS", "ENV", "BASH_ENV"}) {
    if (name == n) return false;
  }
  for (const char* p : {"LD_", "DYLD_", "PYTHON", "PERL", "RUBY", "NODE_", "BASH_FUNC"}) {
    if (name.rfind(p, 0) == 0) return false;
  }
  return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What one process left behind.
struct Captured {
  Hasher hash;  // stdout, then stderr once the process ended
  std::string out_head, err_head, err_mem;
  size_t out_n = 0, err_n = 0;
  FD err_spool;
  std::string spool_dir;
  bool spool_failed = false;

  void onStdout(const char* p, size_t n) {
    hash.Update(p, n);
    if (out_head.size() < kStdoutKeep + 1) {
      out_head.append(p, std::min(n, kStdoutKeep + 1 - out_head.size()));
    }
    out_n += n;
  }
  void onStderr(const char* p, size_t n) {
    if (err_head.size() < kStderrKeep + 1) {
      err_head.append(p, std::min(n, kStderrKeep + 1 - err_head.size()));
    }
    err_n += n;
    if (err_spool.fd < 0 && err_mem.size() + n <= kStderrInMemory) {
      err_mem.append(p, n);
      return;
    }
    if (err_spool.fd < 0 && !spool_failed) {
      err_spool.reset(::open(spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (err_spool.fd < 0) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string tmpl = spool_dir + "/.stderr-XXXXXX";
        err_spool.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
        if (err_spool.fd >= 0) ::unlink(tmpl.c_str());
      }
      if (err_spool.fd < 0) {
        spool_failed = true;
      } else {
        writeSpool(err_mem.data(), err_mem.size());
        err_mem = std::string();
      }
    }
    writeSpool(p, n);
  }
  void writeSpool(const char* p, size_t n) {
    while (n > 0 && err_spool.fd >= 0) {
      ssize_t w = ::write(err_spool.fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        spool_failed = true;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  // The hash of stdout followed by stderr; empty when stderr could not be kept whole.
  std::string finish() {
    if (err_spool.fd < 0) {
      hash.Update(err_mem.data(), err_mem.size());
      return spool_failed ? "" : hash.Hex();
    }
    ::lseek(err_spool.fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t r;
    while ((r = ::read(err_spool.fd, buf, sizeof buf)) > 0)
      hash.Update(buf, static_cast<size_t>(r));
    return spool_failed ? "" : hash.Hex();
  }
};

struct Outcome {
  std::string error;  // empty on exit status 0
};

// Where Landlock is missing: a private mount and PID namespace in which a tmpfs covers the data
// folder and only the scratch folder is mounted back into it, with a /proc of the namespace's own
// processes, and no capability left to undo any of it. Everything is prepared before the fork.
struct MountPlan {
  std::string data;               // the data folder, canonical
  std::vector<std::string> dirs;  // folders to make inside the tmpfs, down to the scratch folder
  std::string scratch;            // where the scratch folder is mounted back
};

std::optional<MountPlan> planMounts(const LocalRun& run, std::string& why) {
  std::unique_ptr<char, decltype(&std::free)> data(::realpath(run.DataDir.c_str(), nullptr),
                                                   &std::free);
  std::unique_ptr<char, decltype(&std::free)> scratch(::realpath(run.Scratch.c_str(), nullptr),
                                                      &std::free);
  if (!data || !scratch) {
    why = "data or scratch folder: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  MountPlan plan{.data = data.get(), .scratch = scratch.get()};
  if (plan.scratch.rfind(plan.data + "/", 0) != 0) {
    why = "the scratch folder is not inside the data folder";
    return std::nullopt;
  }
  if (plan.data.rfind("/dev/", 0) == 0) {
    why = "a data folder under /dev cannot be covered apart from the devices";
    return std::nullopt;
  }
  for (size_t at = plan.data.size() + 1; at <= plan.scratch.size(); ++at) {
    if (at == plan.scratch.size() || plan.scratch[at] == '/') {
      plan.dirs.push_back(plan.scratch.substr(0, at));
    }
  }
  return plan;
}

// The child's steps in the namespace; 0, or the errno of the step that failed. Runs between fork
// and exec: system calls only.
// The descriptor number the scratch folder is held under while the tmpfs covers it.
constexpr int kScratchFD = 1023;
constexpr const char* kScratchLink = "/proc/self/fd/1023";
// The harmless devices, held while a tmpfs covers /dev (and the raw disks in it) and then
// mounted back one by one.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                    "/dev/urandom"};
constexpr int kDeviceFD = 1010;
constexpr const char* kDeviceLinks[] = {"/proc/self/fd/1010", "/proc/self/fd/1011",
                                        "/proc/self/fd/1012", "/proc/self/fd/1013",
                                        "/proc/self/fd/1014"};

int enterMountNamespace(const MountPlan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // with the process that waits for it
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The root file system is made read-only below, in this namespace only.
  if (::mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  // Opened here, inside the namespace: a bind mount takes its source only from there.
  const int scratch_fd = ::open(plan.scratch.c_str(), O_PATH | O_DIRECTORY);
  if (scratch_fd < 0 || ::dup2(scratch_fd, kScratchFD) < 0) return errno;
  ::close(scratch_fd);
  if (::mount("tmpfs", plan.data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") !=
      0) {
    return errno;
  }
  for (const auto& d : plan.dirs) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  if (::mount(kScratchLink, plan.scratch.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
  ::close(kScratchFD);
  for (int i = 0; i < 5; ++i) {
    const int fd = ::open(kDevices[i], O_PATH);
    if (fd < 0 || ::dup2(fd, kDeviceFD + i) < 0) return errno;
    ::close(fd);
  }
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=0755") != 0) {
    return errno;
  }
  for (int i = 0; i < 5; ++i) {
    const int fd = ::open(kDevices[i], O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    if (::mount(kDeviceLinks[i], kDevices[i], nullptr, MS_BIND, nullptr) != 0) return errno;
    ::close(kDeviceFD + i);
  }
  if (::symlink("/proc/self/fd", "/dev/fd") != 0 ||
      ::symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
      ::symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
      ::symlink("/proc/self/fd/2", "/dev/stderr") != 0) {
    return errno;
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return errno;
  }
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return errno;
  }
  for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &hdr, none) != 0) return errno;
  return 0;
}

// Starts argv confined and waits for it, within limit; the streams go into cap.
Outcome runConfined(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& input, const LocalRun& run, std::chrono::seconds limit,
                    Captured& cap) {
  const int abi = run.NoLandlock ? -ENOSYS : landlockABI();
  std::string why;
  FD ruleset;
  std::optional<MountPlan> plan;
  if (abi >= 1) {
    ruleset.reset(buildRuleset(run.DataDir, run.Scratch, abi, why));
    if (ruleset.fd < 0) return {"sandbox unavailable: " + why};
  } else if (run.NoMountNamespace) {
    return {"sandbox unavailable: landlock is not enabled on this kernel"};
  } else {
    plan = planMounts(run, why);
    if (!plan) return {"sandbox unavailable: " + why};
  }

  int out[2], err[2], fail[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno)};
  FD out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno)};
  FD err_r(err[0]), err_w(err[1]);
  if (::pipe2(fail, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno)};
  FD fail_r(fail[0]), fail_w(fail[1]);
  FD in_parent, in_child;
  if (input.empty() || input == "{}") {
    in_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  } else {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      return {std::string("socketpair: ") + std::strerror(errno)};
    }
    in_parent.reset(in[0]);
    in_child.reset(in[1]);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const char* scratch = run.Scratch.c_str();

  // The daemon's signal mask and ignored signals are its own, not the node's.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return {std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    // The child: async-signal-safe calls only, up to the exec.
    ::setpgid(0, 0);
    // A node process does not outlive a daemon that dies without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
      ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::dup2(in_child.fd, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // What the parent reads on failure: the step (1: the sandbox, 2: the exec) and its errno.
    int fail[2] = {0, 0};
    if (plan) {
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        fail[0] = 1;
        fail[1] = errno;
      } else {
        // The namespace's first process runs the node; this one waits and passes on its end.
        const pid_t inner = ::fork();
        if (inner < 0) {
          fail[0] = 1;
          fail[1] = errno;
        } else if (inner > 0) {
          ::close(fail_w.fd);
          ::close(0);
          ::close(1);
          ::close(2);
          int st = 0;
          while (::waitpid(inner, &st, 0) < 0 && errno == EINTR) {
          }
          if (WIFSIGNALED(st)) {
            ::sigaction(WTERMSIG(st), &dfl, nullptr);
            ::kill(::getpid(), WTERMSIG(st));
          }
          ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 127);
        } else if (int e = enterMountNamespace(*plan); e) {
          fail[0] = 1;
          fail[1] = e;
        }
      }
    }
    if (fail[0] == 0) {
      if (::chdir(scratch) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          (!plan && ::syscall(__NR_landlock_restrict_self, ruleset.fd, 0) != 0)) {
        fail[0] = 1;
        fail[1] = errno;
      } else {
        ::execve(cargv[0], cargv.data(), cenv.data());
        fail[0] = 2;
        fail[1] = errno;
      }
    }
    ssize_t w = ::write(fail_w.fd, fail, sizeof fail);
    (void)w;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before any kill
  out_w.reset();
  err_w.reset();
  fail_w.reset();
  in_child.reset();
  ruleset.reset();
  int child_fail[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(fail_r.fd, child_fail, sizeof child_fail);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (child_fail[0] == 1) {
      return {std::string("sandbox unavailable: ") +
              (plan ? "landlock is not enabled on this kernel, and a private mount namespace "
                      "could not be made: "
                    : "") +
              std::strerror(child_fail[1])};
    }
    return {"fork/exec " + argv[0] + ": " + std::strerror(child_fail[1])};
  }

  FD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  setNonBlocking(out_r.fd);
  setNonBlocking(err_r.fd);
  if (in_parent.fd >= 0) setNonBlocking(in_parent.fd);
  size_t in_at = 0;
  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> drain_until;
  std::string stop;  // why the group was killed
  bool exited = false;
  int status = 0;
  auto killGroup = [&](const std::string& reason) {
    if (stop.empty()) stop = reason;
    ::kill(-pid, SIGKILL);
  };
  char buf[65536];
  while (true) {
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) break;
    if (!exited) {
      if (now >= deadline) {
        killGroup("signal: killed");
      } else if (run.Cancelled && run.Cancelled()) {
        killGroup("cancelled");
      } else if (cap.out_n + cap.err_n > run.MaxOutput) {
        killGroup("output limit exceeded");
      }
    }
    pollfd p[4];
    int np = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.fd >= 0) p[i_out = np++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) p[i_err = np++] = {err_r.fd, POLLIN, 0};
    if (in_parent.fd >= 0 && stop.empty()) p[i_in = np++] = {in_parent.fd, POLLOUT, 0};
    if (pidfd.fd >= 0 && !exited) p[i_pid = np++] = {pidfd.fd, POLLIN, 0};
    auto wait = std::chrono::milliseconds(pidfd.fd >= 0 ? 100 : 20);
    if (!exited && deadline > now) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    }
    int pr = ::poll(p, static_cast<nfds_t>(np), static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) break;
    auto readFrom = [&](int idx, FD& fd, bool is_out) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      // A bounded number of reads per turn, so that the limits are checked while a process
      // writes without pause.
      for (int k = 0; k < 16; ++k) {
        ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r > 0) {
          if (is_out) {
            cap.onStdout(buf, static_cast<size_t>(r));
          } else {
            cap.onStderr(buf, static_cast<size_t>(r));
          }
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        fd.reset();
        return;
      }
    };
    readFrom(i_out, out_r, true);
    readFrom(i_err, err_r, false);
    if (i_in >= 0 && (p[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(in_parent.fd, input.data() + in_at, input.size() - in_at, MSG_NOSIGNAL);
      if (w > 0) in_at += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_at >= input.size()) {
        ::shutdown(in_parent.fd, SHUT_WR);
        in_parent.reset();
      }
    }
    const bool pid_ready = i_pid >= 0 && (p[i_pid].revents & POLLIN);
    if (!exited && (pid_ready || pidfd.fd < 0)) {
      pid_t w = ::waitpid(pid, &status, pidfd.fd >= 0 ? 0 : WNOHANG);
      if (w == pid) {
        exited = true;
        // What the process left running in its group goes with it.
        ::kill(-pid, SIGKILL);
        drain_until = Clock::now() + kDrainAfterExit;
      }
    }
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!stop.empty()) return {stop};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return {"exit status " + std::to_string(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return {std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig))};
  }
  return {"process ended abnormally"};
}

ExecResponse refusal(std::string error) {
  ExecResponse r;
  r.Error = std::move(error);
  return r;
}

}  // namespace

std::string CutText(const std::string& text, size_t n) { return cutKnown(text, text.size(), n); }

SandboxEnv buildSandboxEnv(const std::map<std::string, std::string>& env, const std::string& home) {
  SandboxEnv out;
  const char* path = std::getenv("PATH");
  out.Vars = {std::string("PATH=") + (path ? path : ""), "HOME=" + home, "LANG=en_US.UTF-8"};
  for (const auto& [name, value] : env) {
    if (!allowedEnvName(name)) {
      out.Error = fmt::format(
          "env name {} is not allowed: names are upper-case letters, digits and \"_\", and "
          "PATH, HOME, LANG, SHELL, IFS, ENV, BASH_ENV and the LD_, DYLD_, PYTHON, PERL, RUBY, "
          "NODE_ and BASH_FUNC names are the node's own",
          json(name).dump(-1, ' ', false, json::error_handler_t::replace));
      return out;
    }
    if (value.find('\0') != std::string::npos) {
      out.Error = fmt::format("env value of {} holds a NUL byte", name);
      return out;
    }
    out.Vars.push_back(name + "=" + value);
  }
  return out;
}

std::optional<std::string> SandboxUnavailable(bool no_landlock, bool no_mount_namespace) {
  if (!no_landlock && landlockABI() >= 1) return std::nullopt;
  if (!no_mount_namespace && ::geteuid() == 0) return std::nullopt;
  if (no_mount_namespace) return "sandbox unavailable: landlock is not enabled on this kernel";
  return "sandbox unavailable: landlock is not enabled on this kernel, and a private mount "
         "namespace needs the daemon to run as root";
}

ExecResponse executeNodeLocal(const ExecRequest& req, const LocalRun& run) {
  const auto wall_start = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const std::string& rt = req.Context.Runtime;
  const auto quoted = [](const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  if (rt.empty()) {
    return refusal("execution_context.runtime is empty; specify cli, python, or remote");
  }
  if (rt == "browser") {
    return refusal(
        fmt::format("runtime {} requires a remote peer with browser capabilities", quoted(rt)));
  }
  if (rt == "enclave") {
    return refusal(fmt::format(
        "runtime {} requires a remote peer; local enclave execution not supported", quoted(rt)));
  }
  if (rt != "cli" && rt != "python") {
    return refusal(fmt::format(
        "unsupported runtime {}; supported: cli, python, remote (via peer_id)", quoted(rt)));
  }
  if (req.Intent.find('\0') != std::string::npos) return refusal("intent holds a NUL byte");
  SandboxEnv env = buildSandboxEnv(req.Context.Env, run.Scratch);
  if (!env.Error.empty()) return refusal(env.Error);
  if (auto why = SandboxUnavailable(run.NoLandlock, run.NoMountNamespace)) return refusal(*why);

  int64_t seconds = req.Context.Timeout > 0 ? req.Context.Timeout : kDefaultTimeoutSeconds;
  seconds = std::min(seconds, kMaxLocalTimeoutSeconds);
  std::vector<std::string> argv;
  Captured cap;
  const std::string scratch_parent = run.Scratch.substr(0, run.Scratch.rfind('/'));
  cap.spool_dir = scratch_parent.empty() ? "/" : scratch_parent;
  Outcome o;
  if (rt == "cli") {
    argv = {"/bin/sh", "-c", req.Intent};
  } else if (auto py = findPython()) {
    argv = {*py, "-c", req.Intent};
  } else {
    o.error = "exec: \"python3\": executable file not found in $PATH";
  }
  if (!argv.empty()) {
    o = runConfined(argv, env.Vars, req.Input, run, std::chrono::seconds(seconds), cap);
  }
  if (o.error.rfind("sandbox unavailable: ", 0) == 0) return refusal(o.error);
  const auto wall_end = std::chrono::system_clock::now();
  const auto elapsed = Clock::now() - start;

  std::string log_hash = cap.finish();
  // The log evidence: stdout followed by stderr, cut at 8192 bytes.
  std::string combined = cap.out_head.substr(0, std::min(cap.out_n, cap.out_head.size()));
  if (combined.size() < kStderrKeep + 1) combined += cap.err_head;
  std::string log_data = validUTF8(cutKnown(combined, cap.out_n + cap.err_n, 8192));
  const std::string stderr_all = cap.err_head;

  ExecResponse r;
  r.Evidence.push_back({.Type = "execution_log",
                        .Hash = log_hash,
                        .Data = std::move(log_data),
                        .Timestamp = FormatRFC3339(wall_start)});
  r.Capsule.InputSnapshot = req.Input;
  r.Capsule.EnvHash = sha256Hex(req.Input).substr(0, 16);  // the first 8 bytes
  r.Capsule.ReplayModes = {"trace"};
  if (!run.Version.empty()) r.Capsule.ToolVersions["velk"] = run.Version;

  if (!o.error.empty()) {
    r.Evidence.push_back({.Type = "error",
                          .Hash = sha256Hex(o.error),
                          .Data = o.error,
                          .Timestamp = FormatRFC3339(wall_end)});
    r.Error = validUTF8(fmt::format("execution failed: {}\nstderr: {}", o.error,
                                    cutKnown(stderr_all, cap.err_n, 2048)));
    return r;
  }
  json out;
  out["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out["intent"] = req.Intent;
  out["runtime"] = rt;
  out["status"] = "completed";
  out["stderr"] = cutKnown(stderr_all, cap.err_n, 4096);
  out["stdout"] = cutKnown(cap.out_head, cap.out_n, kStdoutKeep);
  r.Success = true;
  r.Output = out.dump(-1, ' ', false, json::error_handler_t::replace);
  r.Cost = 1;
  return r;
}

ojson ToJSON(const ExecRequest& r) {
  bundle::ExecutionNode n{.Context = r.Context, .Output = r.Output};
  ojson node = bundle::ToJSON(bundle::ExecutionDAG{.Nodes = {n}})["nodes"][0];
  ojson o;
  o["run_id"] = r.RunID;
  o["node_id"] = r.NodeID;
  o["intent"] = r.Intent;
  o["input_json"] = r.Input;
  o["execution_context"] = node["execution_context"];
  o["output_contract"] = node["output_contract"];
  o["sender"] = r.Sender;
  return o;
}

ExecRequest ExecRequestFromJSON(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "request must be an object", nullptr);
  ExecRequest r;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  text("run_id", r.RunID);
  text("node_id", r.NodeID);
  text("intent", r.Intent);
  text("input_json", r.Input);
  text("sender", r.Sender);
  json node = json::object();
  if (auto it = j.find("execution_context"); it != j.end()) node["execution_context"] = *it;
  if (auto it = j.find("output_contract"); it != j.end()) node["output_contract"] = *it;
  json graph{{"nodes", json::array({node})}};
  bundle::ExecutionDAG dag = bundle::DAGFromJSON(graph);
  r.Context = dag.Nodes.at(0).Context;
  r.Output = dag.Nodes.at(0).Output;
  return r;
}

ojson ToJSON(const ExecResponse& r) {
  ojson o;
  o["success"] = r.Success;
  if (!r.Output.empty()) o["output_json"] = r.Output;
  if (!r.Evidence.empty()) {
    ojson ev = ojson::array();
    for (const auto& e : r.Evidence) ev.push_back(ToJSON(e));
    o["evidence"] = std::move(ev);
  }
  o["capsule"] = ToJSON(r.Capsule);
  if (!r.Error.empty()) o["error"] = r.Error;
  if (r.Cost != 0) o["cost"] = r.Cost;
  return o;
}

ExecResponse ExecResponseFromJSON(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "response must be an object", nullptr);
  ExecResponse r;
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) it->get_to(r.Success);
  if (auto it = j.find("output_json"); it != j.end() && !it->is_null()) it->get_to(r.Output);
  if (auto it = j.find("evidence"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw json::type_error::create(302, "evidence must be a list", nullptr);
    for (const auto& e : *it) r.Evidence.push_back(EvidenceFromJSON(e));
  }
  if (auto it = j.find("capsule"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw json::type_error::create(302, "capsule must be an object", nullptr);
    r.Capsule = CapsuleFromJSON(*it);
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) it->get_to(r.Error);
  if (auto it = j.find("cost"); it != j.end() && !it->is_null()) it->get_to(r.Cost);
  return r;
}

}  // namespace velk::pithcase
