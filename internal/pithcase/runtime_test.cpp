// The local runtimes and their confinement, with real processes: what a node's answer holds,
// the refusals, the time and output bounds, and that a node process reaches nothing of the
// data folder but its own scratch folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/base/fs.h"
#include "internal/pithcase/exec.h"
#include "internal/pithcase/pithcase.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string hexSHA(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += h[c >> 4];
    out += h[c & 0xf];
  }
  return out;
}

// A data folder with the secrets a daemon keeps, and one node's scratch folder inside it.
struct Node {
  testsupport::TempDir dir{"velk-pithcase"};
  std::string data = dir.Join("data");
  std::string scratch = data + "/pithcase/scratch/run/node";
  Node() {
    std::filesystem::create_directories(scratch);
    std::filesystem::create_directories(data + "/velk");
    fs::WriteFile(data + "/api_token", "root-secret\n", 0600);
    fs::WriteFile(data + "/velk/identity.json", "{\"private_key\":\"secret\"}", 0600);
    fs::WriteFile(scratch + "/seed.txt", "seed", 0600);
  }
  ExecResponse run(const std::string& intent, std::string runtime = "cli", std::string input = "{}",
                   int64_t timeout = 0, std::map<std::string, std::string> env = {},
                   bool no_landlock = false, bool no_mount_namespace = false) {
    ExecRequest req{.NodeID = "n", .Intent = intent, .Input = std::move(input)};
    req.Context.Runtime = std::move(runtime);
    req.Context.Timeout = timeout;
    req.Context.Env = std::move(env);
    return executeNodeLocal(req, LocalRun{.DataDir = data,
                                          .Scratch = scratch,
                                          .NoLandlock = no_landlock,
                                          .NoMountNamespace = no_mount_namespace});
  }
};

json outputOf(const ExecResponse& r) { return json::parse(r.Output); }

bool processWithArg(const std::string& arg) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(arg) != std::string::npos) found = true;
  }
  if (d) closedir(d);
  return found;
}

TEST(Runtimes, AnswersAndRefusals) {
  if (auto why = SandboxUnavailable()) GTEST_SKIP() << *why;
  Node n;
  ExecResponse hi = n.run("echo hi");
  ASSERT_TRUE(hi.Success) << hi.Error;
  EXPECT_EQ(hi.Cost, 1);
  EXPECT_EQ(outputOf(hi)["stdout"], "hi\n");
  EXPECT_EQ(outputOf(hi)["stderr"], "");
  EXPECT_EQ(outputOf(hi)["status"], "completed");
  ASSERT_EQ(hi.Evidence.size(), 1u);
  EXPECT_EQ(hi.Evidence[0].Type, "execution_log");
  EXPECT_EQ(hi.Evidence[0].Hash, hexSHA("hi\n"));
  EXPECT_EQ(hi.Capsule.EnvHash, hexSHA("{}").substr(0, 16));
  EXPECT_EQ(hi.Capsule.ReplayModes, std::vector<std::string>{"trace"});
  EXPECT_EQ(hi.Capsule.ToolVersions.at("velk"), "1.1.15");

  ExecResponse three = n.run("echo oops >&2; exit 3");
  EXPECT_FALSE(three.Success);
  EXPECT_EQ(three.Cost, 0);
  EXPECT_EQ(three.Evidence.size(), 2u);
  EXPECT_EQ(three.Error, "execution failed: exit status 3\nstderr: oops\n");
  EXPECT_TRUE(three.Output.empty());

  ExecResponse py = n.run("import sys; print(sys.stdin.read() + '!')", "python", R"({"x":1})");
  ASSERT_TRUE(py.Success) << py.Error;
  EXPECT_EQ(outputOf(py)["stdout"], "{\"x\":1}!\n");
  EXPECT_EQ(outputOf(n.run("cat"))["stdout"], "") << "\"{}\" is no input";

  struct Case {
    std::string runtime, error;
  };
  for (const auto& c : std::vector<Case>{
           {"Python",
            "unsupported runtime \"Python\"; supported: cli, python, remote (via peer_id)"},
           {"remote",
            "unsupported runtime \"remote\"; supported: cli, python, remote (via peer_id)"},
           {"browser", "runtime \"browser\" requires a remote peer with browser capabilities"},
           {"enclave",
            "runtime \"enclave\" requires a remote peer; local enclave execution not supported"},
           {"", "execution_context.runtime is empty; specify cli, python, or remote"},
       }) {
    ExecResponse r = n.run("touch ran.txt", c.runtime);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_TRUE(r.Evidence.empty());
    EXPECT_TRUE(ToJSON(r.Capsule).empty());
    EXPECT_FALSE(fs::Exists(n.scratch + "/ran.txt")) << c.runtime;
  }
}

TEST(Runtimes, TimeLimitKillsTheWholeGroup) {
  if (auto why = SandboxUnavailable()) GTEST_SKIP() << *why;
  Node n;
  const auto start = std::chrono::steady_clock::now();
  ExecResponse r = n.run("sleep 10.4242 & sleep 10.4242", "cli", "{}", 2);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error.rfind("execution failed: signal: killed", 0), 0u) << r.Error;
  EXPECT_LT(took, 8s) << "killed at its limit, not after the sleeps";
  EXPECT_TRUE(testsupport::WaitUntil([] { return !processWithArg("10.4242"); }, 3s))
      << "a sleep of the node outlived its limit";
}

TEST(Runtimes, OutputIsCutAndHashedWhole) {
  if (auto why = SandboxUnavailable()) GTEST_SKIP() << *why;
  Node n;
  ExecResponse r = n.run("head -c 40000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(r.Success) << r.Error;
  const std::string marker = "\n... [truncated]";
  EXPECT_EQ(outputOf(r)["stdout"], std::string(32768, 'a') + marker);
  EXPECT_EQ(r.Evidence[0].Data, std::string(8192, 'a') + marker);
  EXPECT_EQ(r.Evidence[0].Hash, hexSHA(std::string(40000, 'a')));
  // stdout then stderr, past the part kept in memory
  ExecResponse both = n.run("printf out; head -c 100000 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(both.Success) << both.Error;
  EXPECT_EQ(both.Evidence[0].Hash, hexSHA("out" + std::string(100000, 'e')));
  EXPECT_EQ(outputOf(both)["stderr"], std::string(4096, 'e') + marker);
}

TEST(Runtimes, EndlessOutputFailsWithoutGrowingMemory) {
  if (auto why = SandboxUnavailable()) GTEST_SKIP() << *why;
  Node n;
  auto rss = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const long before = rss();
  ExecResponse r = n.run("yes", "cli", "{}", 60);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error.rfind("execution failed: output limit exceeded", 0), 0u) << r.Error;
  EXPECT_LT(rss() - before, 16 * 1024) << "kB held after 64 MiB of output";
}

TEST(Runtimes, ConfinementTable) {
  if (auto why = SandboxUnavailable(false, /*no_mount_namespace=*/true)) GTEST_SKIP() << *why;
  Node n;
  struct Case {
    std::string name, intent;
    bool ok;
    std::string stdout_has;
  };
  for (const auto& c : std::vector<Case>{
           {"read api_token", "cat " + n.data + "/api_token", false, ""},
           {"read identity", "cat " + n.data + "/velk/identity.json", false, ""},
           {"list data folder", "ls " + n.data, false, ""},
           {"write data folder", "echo x > " + n.data + "/planted", false, ""},
           {"truncate the token", "truncate -s 0 " + n.data + "/api_token", false, ""},
           {"home is the scratch folder", "ls ~ && pwd && echo $HOME", true,
            "seed.txt\n" + n.scratch + "\n" + n.scratch + "\n"},
           {"write scratch", "echo x > out.txt && cat out.txt", true, "x\n"},
           {"system files stay readable", "head -c 4 /bin/sh | tail -c 3", true, "ELF"},
           // Kernels before Landlock's sixth version do not scope signals.
           {"the daemon cannot be signalled",
            "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null || echo no", true,
            ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >=
                    6
                ? "no\n"
                : ""},
           {"no raw disk",
            "for d in /sys/block/*; do head -c 1 /dev/${d##*/} >/dev/null 2>&1 && echo read; done; "
            "head -c 2 /dev/zero | wc -c",
            true, "2\n"},
       }) {
    SCOPED_TRACE(c.name);
    ExecResponse r = n.run(c.intent);
    EXPECT_EQ(r.Success, c.ok) << r.Error;
    if (c.ok) {
      EXPECT_EQ(outputOf(r)["stdout"], c.stdout_has);
    }
  }
  EXPECT_FALSE(fs::Exists(n.data + "/planted"));
  EXPECT_EQ(*fs::ReadFile(n.data + "/api_token"), "root-secret\n");

  struct EnvCase {
    std::string name;
    bool ok;
  };
  for (const auto& c : std::vector<EnvCase>{{"FOO", true},
                                            {"LD_PRELOAD", false},
                                            {"ld_preload", false},
                                            {"PATH", false},
                                            {"BASH_ENV", false},
                                            {"PYTHONSTARTUP", false},
                                            {"BASH_FUNC_x%%", false},
                                            {"HOME", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(n.scratch + "/ran.txt");
    ExecResponse r = n.run("touch ran.txt; echo $FOO", "cli", "{}", 0, {{c.name, "1"}});
    EXPECT_EQ(r.Success, c.ok) << r.Error;
    EXPECT_EQ(fs::Exists(n.scratch + "/ran.txt"), c.ok) << "refused names run nothing";
    if (c.ok) {
      EXPECT_EQ(outputOf(r)["stdout"], "1\n");
    } else {
      EXPECT_EQ(r.Error.rfind("env name ", 0), 0u) << r.Error;
      EXPECT_TRUE(r.Evidence.empty());
    }
  }
  // Only PATH, HOME and LANG of the daemon's environment reach the node.
  ::setenv("VELK_SECRET_FOR_TEST", "leak", 1);
  ExecResponse env = n.run("env | sort");
  ::unsetenv("VELK_SECRET_FOR_TEST");
  ASSERT_TRUE(env.Success) << env.Error;
  const std::string vars = outputOf(env)["stdout"];
  EXPECT_EQ(vars.find("VELK_SECRET_FOR_TEST"), std::string::npos) << vars;
  EXPECT_NE(vars.find("LANG=en_US.UTF-8\n"), std::string::npos) << vars;
}

TEST(Runtimes, WithoutAnySandboxNothingRuns) {
  Node n;
  ExecResponse r = n.run("touch ran.txt", "cli", "{}", 0, {}, /*no_landlock=*/true,
                         /*no_mount_namespace=*/true);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error.rfind("sandbox unavailable: ", 0), 0u) << r.Error;
  EXPECT_FALSE(fs::Exists(n.scratch + "/ran.txt"));
}

// Where the kernel has no Landlock, a private mount and PID namespace covers the data folder.
TEST(Runtimes, MountNamespaceConfinesWhereLandlockIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "private mount namespaces need root here";
  Node n;
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name, intent;
    bool ok;
    std::string stdout_is;  // checked when ok
  };
  for (const auto& c : std::vector<Case>{
           {"read api_token", "cat " + n.data + "/api_token", false, ""},
           {"read identity", "cat " + n.data + "/velk/identity.json", false, ""},
           {"the data folder holds only the way to the scratch folder", "ls " + n.data, true,
            "pithcase\n"},
           {"unmounting needs a capability it has not",
            "umount " + n.data + " 2>/dev/null; cat " + n.data + "/api_token", false, ""},
           {"the daemon's processes are out of sight", "test ! -e /proc/" + self + " && echo no",
            true, "no\n"},
           {"home is the scratch folder", "ls ~ && pwd", true, "seed.txt\n" + n.scratch + "\n"},
           {"write scratch", "echo x > out.txt && cat out.txt", true, "x\n"},
           {"no raw disk",
            "ls /dev | tr '\\n' ' '; for d in /sys/block/*; do head -c 1 /dev/${d##*/} "
            ">/dev/null 2>&1 && echo read; done; head -c 2 /dev/zero | wc -c",
            true, "fd full null random stderr stdin stdout urandom zero 2\n"},
           {"the system is read-only", "touch /etc/velk-node-was-here", false, ""},
           {"write into the covered data folder", "echo x > " + n.data + "/planted", true, ""},
       }) {
    SCOPED_TRACE(c.name);
    ExecResponse r = n.run(c.intent, "cli", "{}", 0, {}, /*no_landlock=*/true);
    EXPECT_EQ(r.Success, c.ok) << r.Error;
    if (c.ok) {
      EXPECT_EQ(outputOf(r)["stdout"], c.stdout_is);
    }
  }
  EXPECT_FALSE(fs::Exists(n.data + "/planted")) << "the write went to the covering tmpfs";
  EXPECT_EQ(*fs::ReadFile(n.data + "/api_token"), "root-secret\n");
  EXPECT_EQ(*fs::ReadFile(n.scratch + "/out.txt"), "x\n") << "the scratch folder is the real one";
  ExecResponse three = n.run("echo oops >&2; exit 3", "cli", "{}", 0, {}, true);
  EXPECT_EQ(three.Error, "execution failed: exit status 3\nstderr: oops\n");
  ExecResponse slow = n.run("sleep 10.5151 & sleep 10.5151", "cli", "{}", 2, {}, true);
  EXPECT_EQ(slow.Error.rfind("execution failed: signal: killed", 0), 0u) << slow.Error;
  EXPECT_TRUE(testsupport::WaitUntil([] { return !processWithArg("10.5151"); }, 3s));
}

TEST(ExecMessages, DecodersSurviveHostileInput) {
  // Bounded fuzz over the peer messages' and the manifest's decoders: each answers or throws, never
  // crashes.
  std::mt19937 rng(65);
  const std::vector<std::string> seeds = {
      ToJSON(ExecRequest{.NodeID = "a", .Intent = "echo", .Input = "{}"}).dump(),
      ToJSON(ExecResponse{.Success = true, .Output = "{}", .Cost = 1}).dump(),
      R"({"execution_context":{"runtime":7,"env":{"A":[1]}},"cost":"x","evidence":[1]})",
      R"({"capsule":[],"evidence":{},"success":"yes"})",
      R"({"id":"m","nodes":[{"id":"a","intent":"i","execution_context":{"runtime":"cli"}}],)"
      R"("edges":[{"from":"a","to":"a","data_map":{"x":"y"}}],"layers":[["a"]],"budget":3})"};
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 4);
          break;
        default:
          s.insert(at, 1, "{}[]\":,0a"[rng() % 9]);
          break;
      }
    }
    json j = json::parse(s, nullptr, false);
    if (j.is_discarded()) continue;
    try {
      ExecRequestFromJSON(j);
    } catch (const std::exception&) {
    }
    try {
      ExecResponseFromJSON(j);
    } catch (const std::exception&) {
    }
    try {  // the manifest decoder and its check, as a request body or a task's copy meets them
      PithcaseManifest m = ManifestFromJSON(j);
      m.Validate();
    } catch (const std::exception&) {
    }
  }
  ExecRequest back = ExecRequestFromJSON(
      json::parse(ToJSON(ExecRequest{.NodeID = "a",
                                     .Intent = "i",
                                     .Context = {.Runtime = "cli", .Timeout = 5},
                                     .Sender = "p"})
                      .dump()));
  EXPECT_EQ(back.Context.Timeout, 5);
  EXPECT_EQ(back.Sender, "p");
}

}  // namespace
}  // namespace velk::pithcase
