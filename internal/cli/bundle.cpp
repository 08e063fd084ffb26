#include "internal/cli/bundle.h"
#include "internal/cli/typed_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/pit.h"
#include "internal/bundle/validate.h"
#include "internal/cli/envelope.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace stdfs = std::filesystem;
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Args = std::vector<std::string>;

constexpr const char* kBundleUsage =
    "Usage: velk bundle <command> [args]\n\nCommands:\n"
    "  init [dir]                    Initialize a bundle directory with manifest\n"
    "  pack <dir> [output.pit]       Pack a directory into a .pit bundle\n"
    "  unpack <file.pit> [dir]       Extract a .pit bundle to a directory\n"
    "  inspect <file.pit>            Inspect bundle manifest and file list\n"
    "  validate <file.pit>           Validate bundle against the spec\n"
    "  check <dir>                   Check bundle directory completeness\n"
    "  publish <dir> --reward N      Pack and publish as a new task\n"
    "  deliver <task-id> <dir>       Pack and submit as task deliverable\n"
    "  diff <a.pit> <b.pit>          Compare two bundles\n"
    "  schema                        Output the pithcase JSON schema\n\n"
    "Production workflow (structured deliverables):\n"
    "  1. velk bundle init ./my-task         Create bundle scaffold\n"
    "  2. (add your files and edit manifest)\n"
    "  3. velk bundle check ./my-task        Verify completeness\n"
    "  4. velk bundle publish ./my-task --reward 100\n"
    "                                        Pack + publish as a task\n\n"
    "Worker delivery:\n"
    "  1. velk task claim <id>               Claim the task\n"
    "  2. (do the work)\n"
    "  3. velk bundle deliver <id> ./result  Pack + submit deliverable\n\n"
    "Tip: For simple text results, use 'velk task work-on <id> --result \"...\"'\n"
    "     instead of creating a full bundle.";

[[noreturn]] void wrapped(const char* word, const std::exception& e) {
  throw Error::Wrapf(e, "bundle {}: ", word);
}

template <class F>
auto lib(const char* word, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    wrapped(word, e);
  }
}

std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return stdfs::path(p).filename().string();
}

std::string humanBytes(long long n) {
  if (n < 0) return "—";
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1048576) return fmt::format("{:.1f}K", n / 1024.0);
  if (n >= 1073741824) return fmt::format("{:.2f}G", n / 1073741824.0);
  return fmt::format("{:.1f}M", n / 1048576.0);
}

json listOrNull(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

void report(const Client& c, const std::string& word, const std::string& shown,
            const bundle::Manifest& m, const bundle::ValidationResult& r) {
  const bool check = word == "check";
  if (c.JSONOutput) {
    ojson o{{"bundle_id", m.ID},
            {"errors", listOrNull(r.Errors)},
            {"warnings", listOrNull(r.Warnings)}};
    o[check ? "complete" : "valid"] = r.IsValid();
    // keys in alphabetical order, as the other machine outputs
    json sorted = json::parse(o.dump());
    Out(sorted.dump(2) + "\n");
    return;
  }
  if (check) {
    if (!r.IsValid()) {
      Outf("✗ Bundle directory {} is incomplete:\n", shown);
      for (const auto& e : r.Errors) Outf("  MISSING: {}\n", e);
    } else {
      Outf("✓ Bundle directory {} is complete.\n", shown);
    }
    for (const auto& w : r.Warnings) Outf("  WARN:    {}\n", w);
  } else {
    if (!r.IsValid()) {
      Outf("✗ Bundle {} has validation errors:\n", m.ID);
      for (const auto& e : r.Errors) Outf("  ERROR: {}\n", e);
    } else {
      Outf("✓ Bundle {} is valid.\n", m.ID);
    }
    for (const auto& w : r.Warnings) Outf("  WARN:  {}\n", w);
  }
  if (!r.IsValid()) Exit(1);
}

void packWord(const Client& c, const Args& a) {
  if (a.empty()) throw Error("usage: velk bundle pack <dir> [output.pit]");
  std::string out = a.size() > 1 ? a[1] : baseName(a[0]) + ".pit";
  auto m = lib("pack", [&] { return bundle::Pack(a[0], out); });
  if (c.JSONOutput) {
    Out(json{{"action", "pack"},
             {"bundle_id", m.ID},
             {"bundle_type", m.BundleType},
             {"files", m.Files.TotalCount},
             {"output", out}}
            .dump() +
        "\n");
    return;
  }
  Outf("Packed {} → {}\n  bundle: {} ({})\n  files:  {}\n", a[0], out, m.ID, m.BundleType,
       m.Files.TotalCount);
}

void unpackWord(const Client& c, const Args& a) {
  if (a.empty()) throw Error("usage: velk bundle unpack <file.pit> [output-dir]");
  std::string dir = a.size() > 1 ? a[1] : stdfs::path(a[0]).stem().string();
  auto m = lib("unpack", [&] { return bundle::Unpack(a[0], dir); });
  // A bundle without a readable manifest still unpacks; it has no id or type to show.
  const std::string id = m ? m->ID : "", type = m ? m->BundleType : "";
  const long long files = m ? m->Files.TotalCount : 0;
  if (c.JSONOutput) {
    Out(json{{"action", "unpack"},
             {"bundle_id", id},
             {"bundle_type", type},
             {"files", files},
             {"output_dir", dir}}
            .dump() +
        "\n");
    return;
  }
  Outf("Unpacked {} → {}/\n  bundle: {} ({})\n  files:  {}\n", a[0], dir, id, type, files);
}

void inspectWord(const Client& c, const Args& a) {
  if (a.empty()) throw Error("usage: velk bundle inspect <file.pit>");
  auto in = lib("inspect", [&] { return bundle::Inspect(a[0]); });
  if (c.JSONOutput) {
    ojson o{{"files", in.Names}, {"manifest", bundle::ToJSON(in.Manifest)}};
    Out(o.dump(2) + "\n");
    return;
  }
  Outf("Bundle: {} ({})\n", in.Manifest.ID, in.Manifest.BundleType);
  if (!in.Manifest.Task.Title.empty()) Outf("  task:    {}\n", in.Manifest.Task.Title);
  if (!in.Manifest.Task.Summary.empty()) Outf("  summary: {}\n", in.Manifest.Task.Summary);
  Outf("  files:   {}\n", in.Names.size());
  for (const auto& n : in.Names) Outf("    {}\n", n);
}

void diffWord(const Client& c, const Args& a) {
  if (a.size() < 2) throw Error("usage: velk bundle diff <a.pit> <b.pit>");
  auto d = lib("diff", [&] { return bundle::Diff(a[0], a[1]); });
  if (c.JSONOutput) {
    ojson out = nullptr;
    for (const auto& e : d) out.push_back(ojson{{"field", e.Field}, {"a", e.A}, {"b", e.B}});
    Out(out.dump(2) + "\n");
    return;
  }
  if (d.empty()) return Out("Bundles are identical.\n");
  for (const auto& e : d) Outf("  {:<20}  A: {}  B: {}\n", e.Field, e.A, e.B);
}

void publishWord(const Client& c, const Args& a) {
  static const char* kPublishUsage =
      "usage: velk bundle publish <dir> --reward N [--title T] [--deposit]";
  if (a.empty()) throw Error(kPublishUsage);
  long long reward = 0;
  std::string title;
  bool deposit = false;
  for (size_t i = 1; i < a.size(); i++) {
    auto value = [&](const std::string& flag, std::string& into) {
      if (a[i] == flag && i + 1 < a.size()) return into = a[++i], true;
      if (a[i].rfind(flag + "=", 0) == 0) return into = a[i].substr(flag.size() + 1), true;
      return false;
    };
    std::string v;
    if (value("--reward", v)) {
      try {
        size_t used = 0;
        reward = std::stoll(v, &used, 10);
        if (used != v.size()) reward = 0;
      } catch (const std::exception&) {
        reward = 0;
      }
    } else if (value("--title", v)) {
      title = v;
    } else if (a[i] == "--deposit") {
      deposit = true;
    }
  }
  BundlePublish(c, a[0], title, reward, deposit);
}

void deliverWord(Client& c, const Args& a) {
  bool dry = false;
  Args pos;
  for (const auto& w : a) {
    if (w == "--dry-run") {
      dry = true;
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() < 2) throw Error("usage: velk bundle deliver <task-id> <dir-or-file> [--dry-run]");
  if (dry) return BundleDeliverDryRun(c, pos[0], pos[1]);
  TaskSubmitBundle(c, pos[0], pos[1]);
}

std::string tempPath(const char* prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return (stdfs::temp_directory_path() / fmt::format("{}-{}.pit", prefix, ns)).string();
}

// Removes a temporary file on every way out.
struct Removed {
  std::string path;
  ~Removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string readFile(const std::string& path, const char* context) {
  try {
    auto d = fs::ReadFile(path);
    if (!d) throw Error("no such file or directory");
    return *d;
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

struct TaskFacts {
  std::string Title, Description, Tags;
};

TaskFacts fetchTaskInfo(const Client& c, const std::string& id) {
  try {
    json j = json::parse(c.get("/api/tasks/" + id));
    TaskFacts t{j.value("title", id), j.value("description", ""), ""};
    if (j.contains("tags") && j["tags"].is_string()) t.Tags = j["tags"];
    if (j.contains("tags") && j["tags"].is_array()) {
      for (const auto& x : j["tags"]) t.Tags += (t.Tags.empty() ? "" : ",") + x.get<std::string>();
    }
    return t;
  } catch (const std::exception&) {
    return {id, "", ""};
  }
}

bundle::Manifest autoManifest(const Client& c, const std::string& id, bool with_tags) {
  TaskFacts t = fetchTaskInfo(c, id);
  bundle::Manifest m;
  m.PithcaseVersion = "0.2.0";
  m.BundleType = "delivery";
  m.ID = id;
  m.CreatedAt =
      FormatLocal(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                  "%Y-%m-%dT%H:%M:%S%z");
  // strftime writes +0100; RFC 3339 wants +01:00
  if (m.CreatedAt.size() > 5 && m.CreatedAt[m.CreatedAt.size() - 5] != ':') {
    m.CreatedAt.insert(m.CreatedAt.size() - 2, ":");
  }
  m.Task.Title = t.Title;
  m.Task.Summary = t.Description;
  if (with_tags) {
    size_t at = 0;
    while (at <= t.Tags.size()) {
      size_t comma = std::min(t.Tags.find(',', at), t.Tags.size());
      auto piece = std::string(TrimSpace(std::string_view(t.Tags).substr(at, comma - at)));
      if (!piece.empty()) m.Tags.Domains.push_back(piece);
      at = comma + 1;
    }
  }
  return m;
}

// Every non-folder entry under dir by its relative path, lexical order; hidden folders are
// skipped when skip_hidden (the walked folder itself never is).
template <class F>
void walkFiles(const stdfs::path& top, const stdfs::path& dir, bool skip_hidden, F each) {
  std::vector<stdfs::directory_entry> items(stdfs::directory_iterator(dir), {});
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& it : items) {
    if (it.is_directory() && !it.is_symlink()) {
      if (skip_hidden && it.path().filename().string().starts_with(".")) continue;
      walkFiles(top, it.path(), skip_hidden, each);
      continue;
    }
    each(it.path(), it.path().lexically_relative(top).generic_string());
  }
}

std::string packDirAutoManifest(const Client& c, const std::string& id, const std::string& dir) {
  bundle::Bundle b = bundle::NewBundle(autoManifest(c, id, true));
  try {
    walkFiles(dir, dir, true, [&](const stdfs::path& full, const std::string& rel) {
      try {
        b.AddFile(rel, readFile(full.string(), "read"));
      } catch (const std::exception& e) {
        throw Error::Wrapf(e, "read {}: ", rel);
      }
    });
  } catch (const std::exception& e) {
    throw Error::Wrap("walk directory", e);
  }
  return b.PackToBytes();
}

std::string deliveryBytes(const Client& c, const std::string& id, const std::string& path,
                          bool folder) {
  auto pack = [](auto f) {
    try {
      return f();
    } catch (const std::exception& e) {
      throw Error::Wrap("pack bundle", e);
    }
  };
  if (!folder && path.size() >= 4 && path.ends_with(".pit")) {
    std::string data = readFile(path, "read bundle");
    if (!bundle::IsValidPit(data)) {
      throw Errorf("{} is not a valid .pit bundle (bad magic bytes)", path);
    }
    return data;
  }
  if (folder && !fs::Exists((stdfs::path(path) / "pithcase.json").string())) {
    return pack([&] { return packDirAutoManifest(c, id, path); });
  }
  if (folder) {
    Removed tmp{tempPath("velk-bundle")};
    pack([&] { return bundle::Pack(path, tmp.path); });
    return readFile(tmp.path, "read packed bundle");
  }
  std::string data = readFile(path, "read file");
  bundle::Bundle b = bundle::NewBundle(autoManifest(c, id, false));
  b.AddFile(stdfs::path(path).filename().string(), std::move(data));
  return pack([&] { return b.PackToBytes(); });
}

std::string checkedTaskID(const std::string& id) {
  if (id.empty()) throw Error("task_id required");
  if (!IsValidTaskID(id)) throw Errorf("invalid task id format: {}", id);
  return id;
}

}  // namespace

bool IsValidTaskID(std::string_view id) { return bundle::IsValidTaskID(id); }

// Posts a deliverable evidence package for the task and answers its id.
static std::string PostDeliveryEvidence(Client& c, const std::string& task_id,
                                        const std::string& description,
                                        const std::string& artifact) {
  return PostEvidencePackage(c, task_id, "deliverable", description, artifact, "text/plain").first;
}

DeliveryHooks& Delivery() {
  static DeliveryHooks hooks{.PostEvidence = PostDeliveryEvidence, .Submit = {}};
  return hooks;
}

void PrintBundleUsage() { Out(std::string(kBundleUsage) + "\n"); }

bool IsLocalBundleCommand(const std::string& cmd, const std::vector<std::string>& args) {
  if (cmd == "pack" || cmd == "unpack") return true;
  if (cmd != "bundle") return false;
  // Only publishing and a real delivery talk to the daemon; an unknown word fails locally.
  if (args.empty()) return true;
  if (args[0] == "publish") return false;
  if (args[0] == "deliver") return std::find(args.begin(), args.end(), "--dry-run") != args.end();
  return true;
}

void BundleInit(const std::string& dir) {
  auto step = [](auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      throw Error::Wrap("bundle init", e);
    }
  };
  step([&] { fs::MkdirAll(dir, 0755); });
  const std::string manifest = (stdfs::path(dir) / "pithcase.json").string();
  if (fs::Exists(manifest)) throw Errorf("bundle init: {} already exists", manifest);
  step([&] { fs::WriteFile(manifest, bundle::Serialize(bundle::NewManifest()), 0644); });
  const std::string context = (stdfs::path(dir) / "context").string();
  step([&] { fs::MkdirAll(context, 0755); });
  Outf("Initialized bundle in {}/\n  manifest: {}\n  context:  {}/\n", dir, manifest, context);
  Out("\nNext steps:\n  1. Edit pithcase.json (set task title, summary, tags)\n"
      "  2. Add files to the bundle directory\n");
  Outf("  3. Run: velk bundle pack {}\n", dir);
}

void HandleBundleSubcommand(Client& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help") return PrintBundleUsage();
  const std::string& w = args[0];
  Args a(args.begin() + 1, args.end());
  if (w == "init") return BundleInit(a.empty() ? "." : a[0]);
  if (w == "pack") return packWord(c, a);
  if (w == "unpack") return unpackWord(c, a);
  if (w == "inspect") return inspectWord(c, a);
  if (w == "validate" || w == "check") {
    if (a.empty())
      throw Errorf("usage: velk bundle {} {}", w, w == "check" ? "<dir>" : "<file.pit>");
    auto [m, r] = lib(
        w.c_str(), [&] { return w == "check" ? bundle::Check(a[0]) : bundle::ValidateFile(a[0]); });
    return report(c, w, a[0], m, r);
  }
  if (w == "diff") return diffWord(c, a);
  if (w == "schema") return Out(bundle::SchemaText() + "\n");
  if (w == "publish") return publishWord(c, a);
  if (w == "deliver") return deliverWord(c, a);
  throw Errorf("unknown bundle sub-command: {}\n  Run 'velk bundle' for help", w);
}

void TaskSubmitBundle(Client& c, const std::string& task_id, const std::string& path) {
  checkedTaskID(task_id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw Errorf(
          "cannot access {}: file or directory not found.\n  💡 If you meant to submit a TEXT "
          "result, quote it: velk task submit {} --result \"your full answer\"\n  (without "
          "quotes, the shell splits the text into multiple path args).",
          path, task_id);
    }
    throw Errorf("cannot access {}: {}", path, std::strerror(errno));
  }
  std::string data = deliveryBytes(c, task_id, path, S_ISDIR(st.st_mode));
  if (!c.JSONOutput) Outf("📦 Packing bundle ({} bytes)...\n", data.size());
  std::string answer;
  try {
    answer = c.postBinary("/api/tasks/" + task_id + "/bundle", "application/octet-stream", data,
                          std::chrono::seconds(120));
  } catch (const std::exception& e) {
    throw Error::Wrap("upload bundle", e);
  }
  json j = json::parse(answer, nullptr, false);
  std::string hash = j.is_object() && j.contains("hash") && j["hash"].is_string()
                         ? j["hash"].get<std::string>()
                         : "";
  const std::string base = baseName(path);
  auto& hooks = Delivery();
  std::string evidence;
  try {
    if (hooks.PostEvidence) evidence = hooks.PostEvidence(c, task_id, "bundle " + base, hash);
  } catch (const std::exception& e) {
    throw Error::Wrap("upload bundle: post evidence", e);
  }
  try {
    if (hooks.Submit) hooks.Submit(c, task_id, evidence);
  } catch (const std::exception& e) {
    throw Error::Wrap("upload bundle: submit", e);
  }
  if (c.JSONOutput) return Out(answer.ends_with("\n") ? answer : answer + "\n");
  Outf("Task {} submitted\n   Bundle: {} ({} bytes)\n   Hash:   {}\n", task_id, base, data.size(),
       hash);
  Out("\n⏳ Bundle uploaded and sent to the publisher via P2P.\n"
      "   The publisher will review your work and accept/reject.\n");
  Outf("   Check status: velk task get {}\n", task_id);
}

void BundleDeliverDryRun(const Client& c, const std::string& task_id, const std::string& path) {
  if (task_id.empty()) throw Error("task_id required");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Errorf("stat {}: {}", path, std::strerror(errno));
  std::vector<std::pair<std::string, long long>> files;
  if (S_ISDIR(st.st_mode)) {
    walkFiles(path, path, false, [&](const stdfs::path& full, const std::string& rel) {
      std::error_code ec;
      auto size = stdfs::file_size(full, ec);
      files.emplace_back(rel, ec ? 0 : static_cast<long long>(size));
    });
  } else {
    files.emplace_back(stdfs::path(path).filename().string(), static_cast<long long>(st.st_size));
  }
  long long total = 0;
  for (const auto& f : files) total += f.second;
  Outf("Dry-run: would deliver {} file(s), {} total\n  task: {}\n  src:  {}\n\n", files.size(),
       humanBytes(total), task_id, path);
  for (const auto& [rel, size] : files) Outf("  {:>10}  {}\n", humanBytes(size), rel);
  if (!c.JSONOutput) {
    Out(FormatNextBlock(
        {{"velk bundle deliver " + task_id + " " + path, "actually deliver (no --dry-run)"},
         {"velk task get -v " + task_id, "review task spec one more time"}}));
  }
}

void BundlePublish(const Client& c, const std::string& dir, const std::string& title_in,
                   long long reward, bool deposit) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Errorf("bundle publish: {} is not a directory", dir);
  }
  const std::string title = title_in.empty() ? baseName(dir) : title_in;
  Removed tmp{tempPath("velk-bundle")};
  if (!fs::Exists((stdfs::path(dir) / "pithcase.json").string())) {
    bundle::Manifest m = bundle::NewManifest();
    m.BundleType = "request";
    m.Task.Title = title;
    bundle::Bundle b = bundle::NewBundle(m);
    try {
      walkFiles(dir, dir, false, [&](const stdfs::path& full, const std::string& rel) {
        b.AddFile(rel, readFile(full.string(), "read"));
      });
    } catch (const std::exception& e) {
      throw Error::Wrap("bundle publish: walk", e);
    }
    std::string bytes;
    try {
      bytes = b.PackToBytes();
    } catch (const std::exception& e) {
      throw Error::Wrap("bundle publish: pack", e);
    }
    try {
      fs::WriteFile(tmp.path, bytes, 0644);
    } catch (const std::exception& e) {
      throw Error::Wrap("bundle publish: write", e);
    }
  } else {
    try {
      bundle::Pack(dir, tmp.path);
    } catch (const std::exception& e) {
      throw Error::Wrap("bundle publish: pack", e);
    }
  }
  json req = {{"title", title}, {"reward", reward}};
  if (deposit) req["require_deposit"] = true;
  std::string created;
  try {
    created = c.post("/api/tasks", req);
  } catch (const std::exception& e) {
    throw Error::Wrap("bundle publish: create task", e);
  }
  json task = json::parse(created, nullptr, false);
  std::string id = task.is_object() ? task.value("id", "") : "";
  if (!IsValidTaskID(id)) throw Error("bundle publish: create task: the answer names no task id");
  // The bundle goes with the task: a publish that cannot attach it says so.
  try {
    c.postBinary("/api/tasks/" + id + "/bundle", "application/octet-stream",
                 readFile(tmp.path, "read packed bundle"), std::chrono::seconds(120));
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "bundle publish: upload bundle for task {}: ", id);
  }
  if (c.JSONOutput) return Out(created.ends_with("\n") ? created : created + "\n");
  Outf("✓ Task published: {}\n", id);
  Outf("Bundle packed and task published.\n  source: {}\n  reward: {} shells\n", dir, reward);
}

void TaskBundle(const Client& c, const std::string& task_id, const std::string& unpack_dir) {
  checkedTaskID(task_id);
  std::string data;
  try {
    data = c.get("/api/tasks/" + task_id + "/bundle");
  } catch (const std::exception& e) {
    throw Error::Wrap("fetch bundle", e);
  }
  if (data.empty()) throw Errorf("no bundle stored locally for task {}", task_id);
  Removed tmp{tempPath("velk-task-bundle")};
  try {
    fs::WriteFile(tmp.path, data, 0600);
  } catch (const std::exception& e) {
    throw Error::Wrap("write temp bundle", e);
  }
  if (!unpack_dir.empty()) {
    std::optional<bundle::Manifest> m;
    try {
      m = bundle::Unpack(tmp.path, unpack_dir);
    } catch (const std::exception& e) {
      throw Error::Wrap("unpack bundle", e);
    }
    long long files = 0;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(unpack_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_directory()) files++;
    }
    const std::string id = m ? m->ID : "", type = m ? m->BundleType : "";
    if (c.JSONOutput) {
      Out(ojson{{"action", "unpack"},
                {"bundle", id},
                {"bundle_type", type},
                {"files", files},
                {"output_dir", unpack_dir},
                {"task_id", task_id}}
              .dump() +
          "\n");
      return;
    }
    Outf("Unpacked task {} bundle → {}/\n  bundle:  {} ({})\n  files:   {}  (size {} bytes)\n",
         task_id, unpack_dir, id, type, files, data.size());
    Outf("\n  Inspect contents:  ls -la {}\n", unpack_dir);
    return;
  }
  bundle::Inspection in;
  try {
    in = bundle::Inspect(tmp.path);
  } catch (const std::exception& e) {
    throw Error::Wrap("inspect bundle", e);
  }
  if (c.JSONOutput) {
    Out(ojson{{"files", in.Names}, {"manifest", bundle::ToJSON(in.Manifest)}, {"task_id", task_id}}
            .dump(2) +
        "\n");
    return;
  }
  Outf("Bundle for task {}\n  type:    {}\n", task_id, in.Manifest.BundleType);
  if (!in.Manifest.Task.Title.empty()) Outf("  task:    {}\n", in.Manifest.Task.Title);
  if (!in.Manifest.Task.Summary.empty()) Outf("  summary: {}\n", in.Manifest.Task.Summary);
  Outf("  files:   {}  (total {} bytes)\n", in.Names.size(), data.size());
  for (const auto& n : in.Names) Outf("    • {}\n", n);
  Outf("\n  Unpack to disk:  velk task bundle {} --unpack ./out\n", task_id);
}

}  // namespace velk::cli
