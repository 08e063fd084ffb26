// `velk update` and `velk fetch-data` as users run them: a copy of the built program (with a
// daemon program beside it) in a scratch folder, updated from a fake release server on loopback
// (test/update/release_server.py) that serves registry documents, tarballs made with tar,
// a latest-release answer and assets with their ".sha512" files, and logs every request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/support/process.h"
#include "test/support/time_scale.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;
using velk::testsupport::ProcResult;
using velk::testsupport::RunProcess;
using velk::testsupport::Scaled;
using velk::testsupport::TempDir;

const std::string kCurrent = "1.1.15";

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string sh(const std::string& script) {
  auto r = RunProcess({"/bin/sh", "-c", script}, {}, {}, 120);
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  return r.out;
}

std::string python() { return fsys::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The fake release server, one per test.
class ReleaseServer {
 public:
  ReleaseServer() : dir_("velk-release-srv") {
    Routes(json::object());
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string py = python(),
                script = std::string(VELK_SOURCE_DIR) + "/test/update/release_server.py";
    std::vector<char*> argv = {py.data(), script.data(), const_cast<char*>(dir_.path().c_str()),
                               nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line;
    EXPECT_FALSE(port_.empty()) << "the release server did not start";
  }
  ~ReleaseServer() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Base() const { return "http://127.0.0.1:" + port_; }
  void Routes(const json& routes) {
    std::string tmp = dir_.Join("routes.json.tmp");
    std::ofstream(tmp) << routes.dump();
    fsys::rename(tmp, dir_.Join("routes.json"));
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.Join("requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ClearLog() { fsys::remove(dir_.Join("requests.log")); }
  // The environment that points every source of a run at this server.
  std::vector<std::string> SourceEnv() const {
    return {"VELK_UPDATE_MIRROR=" + Base() + "/mirror",
            "VELK_UPDATE_REGISTRY=" + Base() + "/registry", "VELK_RELEASES_API=" + Base() + "/api",
            "VELK_RELEASES_DOWNLOAD=" + Base() + "/dl", "VELK_RELEASES_REPO=velmora/velk"};
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// Release files built with tar and openssl, as a release pipeline makes them.
class ReleaseFiles {
 public:
  ReleaseFiles() : dir_("velk-release-files") {}
  // A tarball holding <top>/bin/velk (unless without_cli) and <top>/bin/velk-daemon, small scripts
  // that print the version.
  std::string Tarball(const std::string& version, const std::string& top = "package",
                      bool without_cli = false) {
    std::string name = "t" + std::to_string(n_++);
    fsys::path bin = fsys::path(dir_.path()) / name / top / "bin";
    fsys::create_directories(bin);
    if (!without_cli) script(bin / "velk", version);
    script(bin / "velk-daemon", version);
    sh("cd '" + dir_.Join(name) + "' && tar czf ../" + name + ".tgz " + top);
    return dir_.Join(name + ".tgz");
  }
  // A release asset: the program itself.
  std::string Asset(const std::string& version) {
    std::string path = dir_.Join("a" + std::to_string(n_++));
    script(path, version);
    return path;
  }
  std::string File(const std::string& data) {
    std::string path = dir_.Join("f" + std::to_string(n_++));
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  static std::string Integrity(const std::string& path) {
    return "sha512-" + sh("openssl dgst -sha512 -binary '" + path + "' | base64 -w0");
  }
  static std::string Hex(const std::string& path) {
    std::string out = sh("sha512sum '" + path + "'");
    return out.substr(0, out.find(' '));
  }
  static void script(const fsys::path& path, const std::string& version) {
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    fsys::permissions(path, fsys::perms(0755));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  int n_ = 0;
};

// Registry answers under prefix ("/mirror" or "/registry"): latest, and the platform package's
// integrity and tarball for that version.
void addRegistry(json& routes, const std::string& prefix, const std::string& version,
                 const std::string& tgz, const std::string& integrity) {
  routes[prefix + "/@velmora/velk"] = {{"body", json{{"dist-tags", {{"latest", version}}}}.dump()}};
  routes[prefix + "/@velmora/velk-linux-x64"] = {
      {"body", json{{"versions", {{version, {{"dist", {{"integrity", integrity}}}}}}}}.dump()}};
  if (!tgz.empty()) {
    routes[prefix + "/@velmora/velk-linux-x64/-/velk-linux-x64-" + version + ".tgz"] = {
        {"file", tgz}};
  }
}

void addGitHub(json& routes, const std::string& tag, const std::string& cli,
               const std::string& daemon) {
  routes["/api/repos/velmora/velk/releases/latest"] = {{"body", json{{"tag_name", tag}}.dump()}};
  std::string base = "/dl/velmora/velk/releases/download/" + tag + "/";
  using Asset = std::pair<std::string, std::string>;
  for (const auto& [name, file] :
       {Asset{"velk-linux-amd64", cli}, Asset{"velk-daemon-linux-amd64", daemon}}) {
    routes[base + name] = {{"file", file}};
    routes[base + name + ".sha512"] = {{"body", ReleaseFiles::Hex(file) + "  " + name + "\n"}};
  }
}

// A scratch installation: the built velk (a hard link, so no copy of its size) and a daemon
// program beside it: the built one where the build has one, else a script that prints the
// current version.
class Install {
 public:
  Install() : dir_("velk-update-inst") {
    linkOrCopy(VELK_BIN, velk());
    if (Split()) {
      linkOrCopy(fsys::path(VELK_BIN).parent_path() / "velk-daemon", daemon());
    } else {
      ReleaseFiles::script(daemon(), kCurrent);
    }
    fsys::create_directories(data());
    st_ = statOf(velk());
    daemon_st_ = statOf(daemon());
  }
  // Whether the build keeps its daemon in a program of its own beside velk.
  static bool Split() { return fsys::exists(fsys::path(VELK_BIN).parent_path() / "velk-daemon"); }
  std::string velk() const { return dir_.Join("velk"); }
  std::string daemon() const { return dir_.Join("velk-daemon"); }
  std::string data() const { return dir_.Join("data"); }
  const std::string& dir() const { return dir_.path(); }
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"VELMORA_DATA_DIR=" + data(), "HOME=" + dir_.Join("home"),
                                    "VELK_TEST_UPDATE_HOOK="};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  ProcResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& stdin_data = {}) const {
    std::vector<std::string> argv = {velk()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, stdin_data, Env(env), 180);
  }
  std::string Version(const std::string& program) const {
    return trimmed(RunProcess({program, "--version"}, {}, Env(), 120).out);
  }
  // Files the update may have left: staged ones and backups.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_.path())) {
      std::string name = e.path().filename();
      if (name.starts_with(".velk-update-") || name.ends_with(".old")) out.push_back(name);
    }
    return out;
  }
  // The installed programs are exactly those the installation began with.
  void ExpectUnchanged(const std::string& what) const {
    for (auto [path, was] : {std::pair{velk(), st_}, std::pair{daemon(), daemon_st_}}) {
      struct stat now = statOf(path);
      EXPECT_TRUE(now.st_ino == was.st_ino && now.st_dev == was.st_dev) << what << ": " << path;
    }
    if (!Split()) EXPECT_EQ(slurp(daemon()), "#!/bin/sh\necho " + kCurrent + "\n") << what;
    EXPECT_EQ(Version(velk()), kCurrent) << what;
    EXPECT_EQ(Version(daemon()), kCurrent) << what;
  }

 private:
  static void linkOrCopy(const fsys::path& from, const fsys::path& to) {
    std::error_code ec;
    fsys::create_hard_link(from, to, ec);
    if (ec) fsys::copy_file(from, to);
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  TempDir dir_;
  struct stat st_ {
  }, daemon_st_{};
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t countRequests(const std::vector<std::string>& log, const std::string& suffix) {
  size_t n = 0;
  for (const auto& r : log) n += r.ends_with(suffix) ? 1 : 0;
  return n;
}

// What each combination of source answers makes of an update.
TEST(Update, SourcesInTurn) {
  ReleaseServer srv;
  ReleaseFiles files;
  // "other" differs from "good" in content, as a tampered copy would.
  std::string good = files.Tarball("1.1.16"), other = files.Tarball("9.9.9");
  std::string x_bin = files.Tarball("1.1.16", "x"),
              no_cli = files.Tarball("1.1.16", "package", true);
  std::string old = files.Tarball("1.1.14");
  std::string gh_cli = files.Asset("1.1.16"), gh_daemon = files.Asset("1.1.16");
  const std::string down = "VELK_UPDATE_REGISTRY=http://127.0.0.1:1/registry";
  const std::string mirror_tgz = "/mirror/@velmora/velk-linux-x64/-/velk-linux-x64-1.1.16.tgz";
  const std::string registry_tgz = "/registry/@velmora/velk-linux-x64/-/velk-linux-x64-1.1.16.tgz";

  struct Case {
    std::string name;
    std::function<void(json&)> routes;
    std::vector<std::string> env;
    int rc;
    std::vector<std::string> out;  // parts of standard output
    std::string err;               // standard error, exactly
    bool installed;
    std::function<void(const std::vector<std::string>&)> requests;
  };
  const std::string all_failed_tail =
      "\nError: all update sources failed.\nDownload manually: " + srv.Base() +
      "/dl/velmora/velk/releases\n";
  std::vector<Case> cases = {
      {"mirror up to date",
       [&](json& r) { addRegistry(r, "/mirror", kCurrent, "", "sha512-x"); },
       {},
       0,
       {"Current version: 1.1.15\n=> Checking mirror ...\n   [mirror] latest: 1.1.15\n\n",
        "Already up to date.\n"},
       "",
       false,
       [](const auto& log) { EXPECT_EQ(log, std::vector<std::string>{"/mirror/@velmora/velk"}); }},
      {"mirror and registry agree",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, ReleaseFiles::Integrity(good));
         addRegistry(r, "/registry", "1.1.16", good, ReleaseFiles::Integrity(good));
       },
       {},
       0,
       {"   [mirror] downloading " + srv.Base() + mirror_tgz + " ...\n",
        "Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       [&](const auto& log) { EXPECT_EQ(countRequests(log, registry_tgz), 0u); }},
      {"mirror integrity wrong",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", other, ReleaseFiles::Integrity(good));
         addRegistry(r, "/registry", "1.1.16", good, ReleaseFiles::Integrity(good));
       },
       {},
       0,
       {"   [mirror] integrity mismatch: the tarball is sha512-",
        ", skipping\n=> Checking registry", "Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       [&](const auto& log) { EXPECT_EQ(countRequests(log, registry_tgz), 1u); }},
      {"registry down",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, ReleaseFiles::Integrity(good));
         addGitHub(r, "v1.1.16", gh_cli, gh_daemon);
       },
       {down},
       0,
       {"   [mirror] integrity not confirmed by registry: fetch failed: ",
        "   [registry] fetch failed: ",
        "=> Checking GitHub Releases ...\n   [GitHub] latest: v1.1.16\n",
        "Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       [&](const auto& log) { EXPECT_EQ(countRequests(log, mirror_tgz), 0u); }},
      {"all wrong or down",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", other, ReleaseFiles::Integrity(good));
         addRegistry(r, "/registry", "1.1.16", other, ReleaseFiles::Integrity(good));
         r["/api/repos/velmora/velk/releases/latest"] = {{"status", 503}};
       },
       {},
       1,
       {"   [mirror] integrity mismatch", "   [registry] integrity mismatch"},
       "   [GitHub] HTTP 503\n" + all_failed_tail,
       false,
       nullptr},
      {"older everywhere",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.14", old, ReleaseFiles::Integrity(old));
         addRegistry(r, "/registry", "1.1.14", old, ReleaseFiles::Integrity(old));
         addGitHub(r, "v1.1.14", gh_cli, gh_daemon);
       },
       {},
       0,
       {"   [mirror] latest 1.1.14 is older than 1.1.15, not installed\n",
        "   [registry] latest 1.1.14 is older than 1.1.15, not installed\n",
        "   [GitHub] latest: v1.1.14\n\n", "Already up to date.\n"},
       "",
       false,
       [&](const auto& log) {
         EXPECT_EQ(countRequests(log, ".tgz"), 0u);
         EXPECT_EQ(countRequests(log, "amd64"), 0u);
       }},
      {"program under x/bin",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", x_bin, ReleaseFiles::Integrity(x_bin));
         addRegistry(r, "/registry", "1.1.16", x_bin, ReleaseFiles::Integrity(x_bin));
       },
       {},
       0,
       {"Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       nullptr},
      {"program missing",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", no_cli, ReleaseFiles::Integrity(no_cli));
         addRegistry(r, "/registry", "1.1.16", no_cli, ReleaseFiles::Integrity(no_cli));
       },
       {},
       1,
       {"   [mirror] binary \"package/bin/velk\" not found in tarball, skipping\n",
        "   [registry] binary \"package/bin/velk\" not found in tarball, skipping\n"},
       "   [GitHub] HTTP 404\n" + all_failed_tail,
       false,
       nullptr},
      {"final rename fails",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, ReleaseFiles::Integrity(good));
         addRegistry(r, "/registry", "1.1.16", good, ReleaseFiles::Integrity(good));
         addGitHub(r, "v1.1.16", gh_cli, gh_daemon);
       },
       {"VELK_TEST_UPDATE_HOOK=fail:install velk"},
       1,
       {"   [mirror] replace binary: injected failure, skipping\n",
        "   [registry] replace binary: injected failure, skipping\n"},
       "   [GitHub] replace binary: injected failure\n" + all_failed_tail,
       false,
       nullptr},
      {"no published digests",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, "");
         addRegistry(r, "/registry", "1.1.16", good, "");
         addGitHub(r, "v1.1.16", gh_cli, gh_daemon);
         r.erase("/dl/velmora/velk/releases/download/v1.1.16/velk-daemon-linux-amd64.sha512");
       },
       {},
       1,
       {"   [mirror] no published integrity for @velmora/velk-linux-x64@1.1.16, skipping\n",
        "   [registry] no published integrity for @velmora/velk-linux-x64@1.1.16, skipping\n"},
       "   [GitHub] no published digest for velk-daemon-linux-amd64\n" + all_failed_tail,
       false,
       [&](const auto& log) { EXPECT_EQ(countRequests(log, ".tgz"), 0u); }},
      {"oversized download",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, ReleaseFiles::Integrity(good));
         r[mirror_tgz] = {{"body", "x"}, {"length", 300000000}};
         addRegistry(r, "/registry", "1.1.16", good, ReleaseFiles::Integrity(good));
       },
       {},
       0,
       {"   [mirror] download failed: body larger than 256 MiB, skipping\n",
        "Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       nullptr},
      {"insecure mirror",
       [&](json& r) {
         addRegistry(r, "/mirror", "1.1.16", good, ReleaseFiles::Integrity(good));
         addRegistry(r, "/registry", "1.1.16", good, ReleaseFiles::Integrity(good));
       },
       {"VELK_UPDATE_MIRROR=http://192.0.2.1/mirror"},
       0,
       {"   [mirror] insecure source http://192.0.2.1/mirror, skipping\n",
        "   [registry] downloading ", "Updated: 1.1.15 → 1.1.16\n"},
       "",
       true,
       [&](const auto& log) { EXPECT_EQ(countRequests(log, "/mirror/@velmora/velk"), 0u); }},
  };
  for (const auto& c : cases) {
    Install inst;
    json routes = json::object();
    c.routes(routes);
    srv.Routes(routes);
    srv.ClearLog();
    auto env = srv.SourceEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = inst.Run({"update"}, env);
    EXPECT_EQ(r.exit_code, c.rc) << c.name << "\n" << r.out << r.err;
    for (const auto& part : c.out)
      EXPECT_TRUE(has(r.out, part)) << c.name << ": " << part << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.installed) {
      EXPECT_EQ(inst.Version(inst.velk()), "1.1.16") << c.name;
      EXPECT_EQ(inst.Version(inst.daemon()), "1.1.16") << c.name;
    } else {
      inst.ExpectUnchanged(c.name);
    }
    EXPECT_EQ(inst.Leftovers(), std::vector<std::string>{}) << c.name;
    if (c.requests) c.requests(srv.Requests());
  }
}

// `velk upgrade` is the same command; a build without a daemon program beside it replaces the
// command line alone, from the code host when the registries have nothing.
TEST(Update, UpgradeWithoutDaemonProgram) {
  if (Install::Split()) GTEST_SKIP() << "this build's command line needs its daemon program";
  ReleaseServer srv;
  ReleaseFiles files;
  json routes = json::object();
  addGitHub(routes, "v1.1.16", files.Asset("1.1.16"), files.File("no daemon asset wanted"));
  routes.erase("/dl/velmora/velk/releases/download/v1.1.16/velk-daemon-linux-amd64");
  srv.Routes(routes);
  Install inst;
  fsys::remove(inst.daemon());
  auto r = inst.Run({"upgrade"}, srv.SourceEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "   [mirror] HTTP 404, skipping\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   [GitHub] downloading " + srv.Base() +
                             "/dl/velmora/velk/releases/download/v1.1.16/velk-linux-amd64 ...\n"))
      << r.out;
  EXPECT_EQ(inst.Version(inst.velk()), "1.1.16");
  EXPECT_FALSE(fsys::exists(inst.daemon()));
  EXPECT_EQ(countRequests(srv.Requests(), "velk-daemon-linux-amd64"), 0u);
}

// A program folder that cannot take new files is reported before any source is asked.
TEST(Update, ReadOnlyProgramFolder) {
  ReleaseServer srv;
  Install inst;
  // Root writes anywhere; a read-only mount of the folder, in a mount namespace of the run's
  // own, refuses even root.
  std::string script = "mount --bind '" + inst.dir() + "' '" + inst.dir() +
                       "' && mount -o remount,bind,ro '" + inst.dir() + "' && exec '" +
                       inst.velk() + "' update";
  auto env = inst.Env(srv.SourceEnv());
  auto r = RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, {}, env, 120);
  if (has(r.err, "unshare: ") || has(r.err, "mount: ")) {
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "error: cannot write beside " + fsys::canonical(inst.velk()).string() +
                       ": Read-only file system\n");
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{});
  inst.ExpectUnchanged("read-only");
}

// An update run with the test hook that announces each step of the swap and waits for a line on
// standard input before it.
class PausedUpdate {
 public:
  PausedUpdate(const Install& inst, const std::vector<std::string>& env) {
    int in[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The run's own entries over this process's environment.
    std::map<std::string, std::string> merged;
    auto put = [&](const std::string& kv) { merged[kv.substr(0, kv.find('='))] = kv; };
    for (char** e = environ; *e != nullptr; e++) put(*e);
    for (const auto& kv : inst.Env(env)) put(kv);
    put("VELK_TEST_UPDATE_HOOK=pause");
    for (auto& [k, v] : merged) env_.push_back(v);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string velk = inst.velk(), word = "update";
    std::vector<char*> argv = {velk.data(), word.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, velk.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }
  ~PausedUpdate() {
    if (pid_ > 0) Kill();
    if (in_ >= 0) ::close(in_);
    ::close(err_);
  }
  // The next step announced on standard error; empty when the run ended first.
  std::string NextStep() {
    const std::string mark = "update step: ";
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.starts_with(mark)) return line.substr(mark.size());
        rest_ += line + "\n";
        continue;
      }
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(Scaled(std::chrono::seconds(120)).count())) <= 0)
        return "";
      char chunk[4096];
      ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Go() { EXPECT_EQ(::write(in_, "\n", 1), 1); }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Finish() {
    ::close(in_);
    in_ = -1;
    while (!NextStep().empty()) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& OtherLines() const { return rest_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  std::string buf_, rest_;
  std::vector<std::string> env_;
};

json goodRelease(ReleaseFiles& files) {
  json routes = json::object();
  std::string tgz = files.Tarball("1.1.16");
  addRegistry(routes, "/mirror", "1.1.16", tgz, ReleaseFiles::Integrity(tgz));
  addRegistry(routes, "/registry", "1.1.16", tgz, ReleaseFiles::Integrity(tgz));
  return routes;
}

// A kill at any step of the swap leaves a command line that works and a daemon program of the
// same version beside it.
TEST(Update, KilledAtEveryStepOfTheSwap) {
  ReleaseServer srv;
  ReleaseFiles files;
  srv.Routes(goodRelease(files));
  const std::vector<std::string> steps = {"backup velk-daemon", "backup velk",
                                          "install velk-daemon", "install velk", "clean up"};
  for (const auto& kill_at : steps) {
    Install inst;
    {
      PausedUpdate run(inst, srv.SourceEnv());
      for (const auto& step : steps) {
        ASSERT_EQ(run.NextStep(), step) << run.OtherLines();
        if (step == kill_at) break;
        run.Go();
      }
      run.Kill();
    }
    std::string cli = inst.Version(inst.velk());
    std::string daemon = inst.Version(inst.daemon());
    EXPECT_TRUE(cli == "1.1.15" || cli == "1.1.16") << kill_at << ": " << cli;
    EXPECT_EQ(daemon, cli) << kill_at;
    if (cli != kCurrent) continue;
    // The old command line has put everything back; the next update runs through and leaves
    // nothing of the one that was cut short.
    inst.ExpectUnchanged(kill_at);
    for (const auto& f : inst.Leftovers())
      EXPECT_FALSE(f.ends_with(".old")) << kill_at << ": " << f;
    auto r = inst.Run({"update"}, srv.SourceEnv());
    EXPECT_EQ(r.exit_code, 0) << kill_at << "\n" << r.out << r.err;
    EXPECT_EQ(inst.Version(inst.velk()), "1.1.16") << kill_at;
    EXPECT_EQ(inst.Version(inst.daemon()), "1.1.16") << kill_at;
    EXPECT_EQ(inst.Leftovers(), std::vector<std::string>{}) << kill_at;
  }
}

// Two updates of one installation never interleave: the second is refused while the first runs.
TEST(Update, SecondUpdateIsRefused) {
  ReleaseServer srv;
  ReleaseFiles files;
  srv.Routes(goodRelease(files));
  Install inst;
  PausedUpdate first(inst, srv.SourceEnv());
  ASSERT_EQ(first.NextStep(), "backup velk-daemon");
  auto second = inst.Run({"update"}, srv.SourceEnv());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "error: another update of " + fsys::canonical(inst.dir()).string() + " is running\n");
  for (int i = 0; i < 4; i++) first.Go();
  EXPECT_EQ(first.Finish(), 0) << first.OtherLines();
  EXPECT_EQ(inst.Version(inst.velk()), "1.1.16");
  EXPECT_EQ(inst.Version(inst.daemon()), "1.1.16");
  EXPECT_EQ(inst.Leftovers(), std::vector<std::string>{});
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A daemon that runs during an update keeps its program; the update says so and how to start
// the new one.
TEST(Update, RunningDaemonKeepsTheOldVersion) {
  ReleaseServer srv;
  ReleaseFiles files;
  srv.Routes(goodRelease(files));
  Install inst;
  std::ofstream(inst.data() + "/config.json") << json{
      {"api_port", unusedPort()},
      {"bootstrap_peers", json::array()},
      {"listen_addrs", {"/ip4/127.0.0.1/tcp/0"}},
      {"mdns_enabled", false}}.dump();
  std::map<std::string, std::string> merged;
  auto put = [&](const std::string& kv) { merged[kv.substr(0, kv.find('='))] = kv; };
  for (char** e = environ; *e != nullptr; e++) put(*e);
  for (const auto& kv : inst.Env()) put(kv);
  std::vector<std::string> env;
  for (auto& [k, v] : merged) env.push_back(v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string velk = inst.velk(), word = "daemon", log = inst.dir() + "/daemon.out";
  std::vector<char*> argv = {velk.data(), word.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t daemon = -1;
  ASSERT_EQ(::posix_spawn(&daemon, velk.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  bool up = velk::testsupport::WaitUntil(
      [&] { return trimmed(slurp(inst.data() + "/daemon.pid")) == std::to_string(daemon); },
      std::chrono::seconds(120));
  EXPECT_TRUE(up) << slurp(log);
  auto r = inst.Run({"update"}, srv.SourceEnv());
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Updated: 1.1.15 → 1.1.16\n  The running daemon (pid " +
                             std::to_string(daemon) +
                             ") still runs 1.1.15; `velk restart` starts 1.1.16.\n"))
      << r.out;
}

// On a terminal the download shows how far it got on one line, which it clears again; in a
// pipe (every run above) no such line appears.
TEST(Update, ProgressOnATerminal) {
  ReleaseServer srv;
  ReleaseFiles files;
  srv.Routes(goodRelease(files));
  Install inst;
  std::map<std::string, std::string> merged;
  auto put = [&](const std::string& kv) { merged[kv.substr(0, kv.find('='))] = kv; };
  for (char** e = environ; *e != nullptr; e++) put(*e);
  for (const auto& kv : inst.Env(srv.SourceEnv())) put(kv);
  std::vector<std::string> env;
  for (auto& [k, v] : merged) env.push_back(v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string velk = inst.velk(), word = "update";
  std::vector<char*> argv = {velk.data(), word.data(), nullptr};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(velk.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(Scaled(std::chrono::seconds(120)).count())) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the run has closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_TRUE(has(out, " received\033[K")) << out;
  EXPECT_TRUE(has(out, "\r\033[K")) << out;
  EXPECT_TRUE(has(out, "Updated: 1.1.15 → 1.1.16")) << out;
}

// ---- fetch-data ----

const std::string kTemplates =
    "/dl/velmora/velk/releases/download/v1.1.15/bootstrap_templates.json.gz";
const std::string kAnchors = "/dl/velmora/velk/releases/download/v1.1.15/bootstrap_anchors.json.gz";

void addData(json& routes, const std::string& path, const std::string& file,
             const std::string& digest_of) {
  routes[path] = {{"file", file}};
  routes[path + ".sha512"] = {{"body", ReleaseFiles::Hex(digest_of) + "\n"}};
}

std::string gzipped(ReleaseFiles& files, const std::string& data) {
  std::string raw = files.File(data);
  sh("gzip -k -n '" + raw + "'");
  return raw + ".gz";
}

// One asset's line: its name padded to 45 characters, then the outcome.
std::string assetLine(const std::string& name, const std::string& outcome) {
  return "  " + name + std::string(45 - name.size(), ' ') + " " + outcome;
}
const std::string kTemplatesName = "Bootstrap templates (FindAgent corpus)";
const std::string kAnchorsName = "Bootstrap anchors (URI metadata)";

std::vector<std::string> dataFiles(const Install& inst) {
  std::vector<std::string> out;
  fsys::path dir = fsys::path(inst.data()) / "data";
  if (!fsys::exists(dir)) return out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FetchData, DownloadsOnceThenWorksOffline) {
  ReleaseServer srv;
  ReleaseFiles files;
  std::string templates = R"({"templates":[1,2,3]})", anchors = std::string(3000, 'a');
  std::string tgz = gzipped(files, templates), agz = gzipped(files, anchors);
  json routes = json::object();
  addData(routes, kTemplates, tgz, tgz);
  addData(routes, kAnchors, agz, agz);
  srv.Routes(routes);
  Install inst;
  auto r = inst.Run({"fetch-data"}, srv.SourceEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string dir = inst.data() + "/data";
  EXPECT_EQ(r.out, "Data directory: " + dir + "\nFetching 2 asset(s) from release v1.1.15 …\n\n" +
                       assetLine(kTemplatesName, "ok (21 B)\n") +
                       assetLine(kAnchorsName, "ok (2.9 KB)\n") + "\nDone: 2/2 assets ready.\n");
  EXPECT_EQ(slurp(dir + "/bootstrap_templates.json"), templates);
  EXPECT_EQ(slurp(dir + "/bootstrap_anchors.json"), anchors);
  EXPECT_EQ(dataFiles(inst),
            (std::vector<std::string>{"bootstrap_anchors.json", "bootstrap_templates.json"}));
  srv.Stop();
  r = inst.Run({"fetch-data"}, srv.SourceEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, assetLine(kTemplatesName, "exists (21 B)\n"))) << r.out;
  EXPECT_TRUE(has(r.out, assetLine(kAnchorsName, "exists (2.9 KB)\n"))) << r.out;
  EXPECT_TRUE(has(r.out, "\nDone: 2/2 assets ready.\n")) << r.out;
}

// Whatever goes wrong with the templates, the anchors still arrive, nothing broken is kept, and
// the run ends with the hints and status 1.
TEST(FetchData, FailuresKeepNothingBroken) {
  ReleaseServer srv;
  ReleaseFiles files;
  std::string agz = gzipped(files, "anchors");
  std::string good = gzipped(files, "templates");
  // Whole deflate data under a wrong checksum: the stream itself says it is corrupt.
  std::string bytes = slurp(good);
  bytes[bytes.size() - 6] = static_cast<char>(bytes[bytes.size() - 6] ^ 0xff);
  std::string corrupt = files.File(bytes);
  std::string zeros = files.path() + "/zeros.gz";
  sh("head -c 629145600 /dev/zero | gzip -1 > '" + zeros + "'");
  struct Case {
    std::string name;
    std::function<void(json&)> templates;
    std::string line;
    std::vector<std::string> kept;
  } cases[] = {
      {"404", [](json&) {}, "FAILED: HTTP 404\n", {}},
      {"no digest",
       [&](json& r) {
         r[kTemplates] = {{"file", good}};
       },
       "FAILED: no published digest\n",
       {}},
      {"digest mismatch",
       [&](json& r) { addData(r, kTemplates, good, agz); },
       "FAILED: digest mismatch\n",
       {}},
      {"corrupt gzip",
       [&](json& r) { addData(r, kTemplates, corrupt, corrupt); },
       "FAILED decompress: gzip: ",
       {"bootstrap_templates.json.gz"}},
      {"600 MiB of zeros",
       [&](json& r) { addData(r, kTemplates, zeros, zeros); },
       "FAILED decompress: unpacked data exceeds 524288000 bytes\n",
       {}},
  };
  for (const auto& c : cases) {
    json routes = json::object();
    addData(routes, kAnchors, agz, agz);
    c.templates(routes);
    srv.Routes(routes);
    Install inst;
    auto r = inst.Run({"fetch-data"}, srv.SourceEnv());
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(has(r.out, assetLine(kTemplatesName, c.line))) << c.name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, assetLine(kAnchorsName, "ok (7 B)\n"))) << c.name << "\n" << r.out;
    EXPECT_TRUE(
        has(r.out,
            "\nDone: 1/2 assets ready.\n"
            "Missing assets can be retried with: velk fetch-data\n"
            "The daemon runs fine without them — FindAgent just won't have pre-seeded data.\n"))
        << c.name << "\n"
        << r.out;
    auto want = c.kept;
    want.push_back("bootstrap_anchors.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dataFiles(inst), want) << c.name;
  }
}

}  // namespace
