// The content store's routes of a running daemon, over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"

#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;

std::string putBody(int type, const std::string& payload) {
  return json{{"type", type}, {"payload", mf::Base64Encode(payload)}}.dump();
}

TEST(DaemonCAS, PutListGetAndErrors) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string root = d.Root();
  const std::string did = d.GetJSON("/api/status")["did"];

  // Blocks the daemon writes of its own at start (the credit log's opening entry).
  json stats = d.GetJSON("/api/cas/stats");
  const size_t own = stats["blocks"]["total_blocks"];
  const size_t own2 = d.GetJSON("/api/cas/blocks?type=2&limit=200")["count"];
  const size_t own9 = d.GetJSON("/api/cas/blocks?type=9")["count"];
  EXPECT_LE(own, 1u);
  EXPECT_EQ(stats["quota_mb"], 500);
  EXPECT_EQ(stats["pin_remote"], true);
  EXPECT_TRUE(stats["cas_size_mb"].is_string());

  struct Bad {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Bad>{{"", 400, "invalid JSON"},
                                        {"{", 400, "invalid JSON"},
                                        {R"({"type":"2","payload":""})", 400, "invalid JSON"},
                                        {R"({"type":2,"payload":"***"})", 400, "invalid JSON"},
                                        {putBody(0, "x"), 400, "invalid block type (1-12)"},
                                        {putBody(13, "x"), 400, "invalid block type (1-12)"}}) {
    HTTPReply r = d.Post("/api/cas/put", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body), (json{{"message", c.message}})) << c.body;
  }

  // 52 blocks, types 1 and 2 taking turns, so that the limit rules show.
  std::vector<std::string> cids;
  for (int i = 0; i < 52; i++) {
    HTTPReply r = d.Post("/api/cas/put", putBody(1 + i % 2, "block " + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["status"], "stored");
    cids.push_back(j["cid"]);
  }
  EXPECT_TRUE(cids[0].starts_with("bafy")) << cids[0];

  struct List {
    std::string query;
    size_t want;
  };
  for (const auto& c : std::vector<List>{{"", 50},
                                         {"?limit=500", 50},
                                         {"?limit=0", 50},
                                         {"?limit=200", 52 + own},
                                         {"?limit=3", 3},
                                         {"?type=abc&limit=200", 52 + own},
                                         {"?type=2&limit=200", 26 + own2},
                                         {"?offset=50&limit=200", 2 + own},
                                         {"?offset=x&limit=2", 2},
                                         {"?type=9", own9}}) {
    json j = d.GetJSON("/api/cas/blocks" + c.query);
    ASSERT_TRUE(j["blocks"].is_array()) << c.query;
    EXPECT_EQ(j["blocks"].size(), c.want) << c.query;
    EXPECT_EQ(j["count"], c.want) << c.query;
  }

  json meta = d.GetJSON("/api/cas/blocks/" + cids[5]);
  EXPECT_EQ(meta["cid"], cids[5]);
  EXPECT_EQ(meta["author"], did);
  EXPECT_EQ(meta["block_type"], 2);
  EXPECT_EQ(meta["pinned"], false);

  HTTPReply missing = d.Get("/api/cas/blocks/", root);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body)["message"], "missing CID");
  HTTPReply unknown = d.Get("/api/cas/blocks/bafyunknown", root);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["message"], "block not found in index");

  HTTPReply rebuilt = d.Post("/api/cas/rebuild-index", "");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  json rb = json::parse(rebuilt.body);
  EXPECT_EQ(rb["status"], "rebuilt");
  EXPECT_EQ(rb["stats"]["total_blocks"], 52 + own);
  EXPECT_TRUE(rebuilt.body.starts_with(R"({"stats":)")) << "keys in alphabetical order";

  HTTPReply gc = d.Post("/api/cas/gc", "");
  ASSERT_EQ(gc.status, 200) << gc.body;
  json g = json::parse(gc.body);
  EXPECT_EQ(g["deleted"], 0) << "under quota nothing goes";
  EXPECT_EQ(g["quota_mb"], 500);
  EXPECT_TRUE(g["size_mb"].is_string());

  json quota = d.GetJSON("/api/cas/quota");
  EXPECT_EQ(quota, (json{{"bandwidth_kbps", 1024},
                         {"intelligence_pct", 10},
                         {"pin_remote", true},
                         {"relay_enabled", true},
                         {"storage_mb", 500},
                         {"storage_used_mb", quota["storage_used_mb"]}}));

  HTTPReply recover = d.Post("/api/cas/recover", "");
  EXPECT_EQ(recover.status, 200);
  EXPECT_EQ(json::parse(recover.body), (json{{"status", "index rebuilt from CAS"}}));

  // Wrong methods: the route table answers with Allow; a HEAD that the GET pattern lets
  // through is refused by the handler itself.
  HTTPReply put_stats = HTTPDo(d.port(), "PUT", "/api/cas/stats", root, "x");
  EXPECT_EQ(put_stats.status, 405);
  EXPECT_EQ(put_stats.headers["allow"], "GET, HEAD");
  HTTPReply delete_put = HTTPDo(d.port(), "DELETE", "/api/cas/put", root);
  EXPECT_EQ(delete_put.status, 405);
  EXPECT_EQ(delete_put.headers["allow"], "GET, HEAD, POST") << "GET /api/ matches the path too";
  EXPECT_EQ(d.Get("/api/cas/put", root).status, 404) << "a GET goes to the index handler";
  EXPECT_EQ(HTTPDo(d.port(), "HEAD", "/api/cas/stats", root).status, 405);
  EXPECT_EQ(d.Get("/api/cas/stats").status, 401) << "behind the token check";

  // The endpoint index lists the content store's rows, the documented ones first, then the
  // other registered routes.
  std::vector<std::string> paths;
  for (const auto& r : d.GetJSON("/api/")) {
    if (r["path"].get<std::string>().starts_with("/api/cas/")) {
      paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      EXPECT_EQ(r.contains("fields"), r["path"] == "/api/cas/put");
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /api/cas/stats", "GET /api/cas/blocks", "GET /api/cas/blocks/{cid}",
                       "POST /api/cas/put", "POST /api/cas/rebuild-index", "GET /api/cas/quota",
                       "GET /api/cas/quorum/", "POST /api/cas/gc", "POST /api/cas/recover"}));
}

TEST(DaemonCAS, UploadQuotaIsCheckedOnlyWithAQuota) {
  TempDir dir;
  DaemonProc small(dir, true, json{{"quota", {{"storage_mb", 1}}}}, "small");
  DaemonProc none(dir, true, json{{"quota", {{"storage_mb", 0}}}}, "none");
  const std::string big(700 * 1024, 'x');  // under 1 MiB: the payload itself counts 0 MB
  for (DaemonProc* d : {&small, &none}) {
    for (int i = 0; i < 2; i++) ASSERT_EQ(d->Post("/api/cas/put", putBody(3, big)).status, 200);
  }
  HTTPReply refused = small.Post("/api/cas/put", putBody(3, "tiny"));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(json::parse(refused.body),
            (json{{"message", "CAS storage quota exceeded: 1 MB used of 1 MB"},
                  {"suggestion", "Free space with /api/cas/gc or increase quota in config.json"}}));
  EXPECT_EQ(none.Post("/api/cas/put", putBody(3, "tiny")).status, 200) << "0 means no quota";
  EXPECT_EQ(small.GetJSON("/api/cas/blocks?type=3")["count"], 2)
      << "the refused block was not kept";
}

// Puts n blocks and returns their CIDs.
std::vector<std::string> putBlocks(DaemonProc& d, int n, const std::string& tag) {
  std::vector<std::string> cids;
  for (int i = 0; i < n; i++) {
    HTTPReply r = d.Post("/api/cas/put", putBody(1, tag + std::to_string(i)));
    EXPECT_EQ(r.status, 200) << r.body;
    cids.push_back(json::parse(r.body)["cid"]);
  }
  return cids;
}

// Restarts the daemon (killed, as a crash ends it) and returns what it logged in this start.
std::string restart(DaemonProc& d, const std::function<void()>& damage = {}) {
  d.Kill();
  if (damage) damage();
  const size_t before = d.Log().size();
  d.Spawn(true);
  return d.Log().substr(before);
}

// The content store's two halves can come apart: the block store's write-ahead log lost, or
// the index's database emptied. The daemon says so at start with the numbers and rebuilds the
// index, so that what it reports is what it holds; it never drops a damaged log in silence.
TEST(DaemonCAS, DamageFoundAtStartIsReportedAndTheIndexRebuilt) {
  TempDir dir;
  DaemonProc d(dir);
  const size_t own = d.GetJSON("/api/cas/stats")["blocks"]["total_blocks"];
  const auto n = [own](size_t k) { return std::to_string(k + own); };
  const std::vector<std::string> kept = putBlocks(d, 3, "flushed ");
  // A restart replays the log into the store's tables, out of the reach of the next damage.
  std::string log = restart(d);
  EXPECT_NE(log.find("[cas] block index matches the block store: " + n(3) + " blocks"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[cas] WARN"), std::string::npos) << log;
  const std::vector<std::string> lost = putBlocks(d, 4, "in the log ");
  EXPECT_EQ(d.GetJSON("/api/cas/stats")["blocks"]["total_blocks"], 7 + own);

  const std::string blocks = fs::Join(d.data(), "cas/blocks");
  std::map<std::string, size_t> logs;  // the write-ahead logs damaged, with their sizes
  log = restart(d, [&] {
    for (const auto& f : std::filesystem::directory_iterator(blocks)) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".log") || name == "LOG" || f.file_size() == 0) continue;
      logs[name] = f.file_size();
      fs::WriteFile(f.path().string(), std::string(logs[name], 'G'), 0644);
    }
  });
  ASSERT_FALSE(logs.empty()) << "no write-ahead log to damage";
  EXPECT_NE(log.find("[cas] WARN: block store " + blocks + " is damaged: Corruption: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[cas] WARN: block index and block store disagree: the index lists " + n(7) +
                     " blocks, the store holds " + n(3) + ";"),
            std::string::npos)
      << log;
  json stats = d.GetJSON("/api/cas/stats");
  EXPECT_EQ(stats["blocks"]["total_blocks"], 3 + own) << stats;
  for (const auto& c : kept) EXPECT_EQ(d.Get("/api/cas/blocks/" + c, d.Root()).status, 200);
  for (const auto& c : lost) EXPECT_EQ(d.Get("/api/cas/blocks/" + c, d.Root()).status, 404);
  // The damaged logs are kept beside the store.
  size_t copies = 0;
  for (const auto& f : std::filesystem::directory_iterator(fs::Join(d.data(), "cas"))) {
    if (!f.path().filename().string().starts_with("blocks.damaged-")) continue;
    for (const auto& [name, size] : logs) {
      EXPECT_EQ(Slurp((f.path() / name).string()), std::string(size, 'G')) << name;
      copies++;
    }
  }
  EXPECT_EQ(copies, logs.size());

  // The index's database emptied while the blocks remain.
  putBlocks(d, 2, "more ");
  log = restart(d, [&] {
    const std::string db = fs::Join(d.data(), "velk.db");
    std::filesystem::resize_file(db, 0);
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
  });
  EXPECT_NE(log.find("[cas] WARN: block index and block store disagree: the index lists 0 "
                     "blocks, the store holds " +
                     n(5) + ";"),
            std::string::npos)
      << log;
  // With its database gone the node opens its own account again, with a new opening entry.
  EXPECT_EQ(d.GetJSON("/api/cas/stats")["blocks"]["total_blocks"], 5 + 2 * own);
  for (const auto& c : kept) EXPECT_EQ(d.Get("/api/cas/blocks/" + c, d.Root()).status, 200);
}

}  // namespace
}  // namespace velk::testsupport
