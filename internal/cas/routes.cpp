#include "internal/cas/routes.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/cas/api.h"
#include "internal/cas/quorum.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"

namespace velk::cas {
namespace {

using namespace std::chrono_literals;
using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;

constexpr auto kGCLimit = 5min;

void reply(Response& res, const cas::Reply& r) { res.JSON(r.Status, r.Body); }

void notInitialized(Response& res) { res.Error(503, "CAS not initialized"); }

// The CAS handlers answer only their own method: a HEAD that the GET pattern let through gets
// the same plain answer as any other method would.
bool onlyMethod(const Request& req, Response& res, std::string_view method) {
  if (req.Method == method) return true;
  res.Text(405, "method not allowed\n");
  return false;
}

QuotaSettings quotaOf(const config::Config& cfg) {
  const auto& q = cfg.Quota;
  return QuotaSettings{.StorageMB = q.StorageMB,
                       .BandwidthKbps = q.BandwidthKbps,
                       .IntelligencePct = q.IntelligencePct,
                       .RelayEnabled = q.RelayEnabled,
                       .PinRemote = q.PinRemote};
}

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

class routes : public daemon::Feature {
 public:
  std::string_view Name() const override { return "cas"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kNameStore, [this](Services& s) {
      if (!s.CAS) return;
      api_ = std::make_unique<API>(s.CAS.get(), s.CASIndex.get(), s.CASWriter.get(),
                                   quotaOf(s.Config), s.Identity.DID);
    });
    r.Route("GET /api/cas/stats", [this](const Services&, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "GET")) return;
      if (!api_) return notInitialized(a);
      reply(a, api_->Stats());
    });
    r.Route("GET /api/cas/blocks", [this](const Services&, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "GET")) return;
      if (!api_) return notInitialized(a);
      reply(a,
            api_->Blocks(view(q.Query("type")), view(q.Query("limit")), view(q.Query("offset"))));
    });
    r.Route("GET /api/cas/blocks/", [this](const Services&, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "GET")) return;
      constexpr std::string_view kPrefix = "/api/cas/blocks/";
      std::string_view cid = std::string_view(q.Path).substr(kPrefix.size());
      if (cid.empty()) return a.Error(400, "missing CID");
      if (!api_) return notInitialized(a);
      reply(a, api_->Block(cid));
    });
    r.Route("POST /api/cas/put", [this](const Services&, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "POST")) return;
      if (!api_) return a.Error(503, "CAS writer not initialized");
      reply(a, api_->Put(q.Body));
    });
    r.Route("POST /api/cas/rebuild-index", [this](const Services&, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "POST")) return;
      if (!api_) return notInitialized(a);
      reply(a, api_->RebuildIndex());
    });
    r.Route("GET /api/cas/quota", [this](const Services& s, const Request& q, Response& a) {
      if (!onlyMethod(q, a, "GET")) return;
      if (!api_) return reply(a, API(nullptr, nullptr, nullptr, quotaOf(s.Config), "").Quota());
      reply(a, api_->Quota());
    });
    r.AsyncRoute("GET /api/cas/quorum/", [this](const Services& s, const Request& q, Reply done) {
      quorum(s, q, std::move(done));
    });
    r.AsyncRoute("POST /api/cas/gc", [this](const Services& s, const Request&, Reply done) {
      collect(s, std::move(done));
    });
    r.Route("POST /api/cas/recover", [this](const Services& s, const Request&, Response& a) {
      if (!api_ || !s.Store) return a.Error(503, "CAS or store not initialized");
      // Without an ontology on this node only the index is rebuilt.
      const auto* ontology = s.Find<OntologyRecovery>();
      reply(a, api_->Recover(ontology ? ontology->Apply : PatchApplier{}));
    });

    r.Index({"GET", "/api/cas/stats", "Content store statistics: blocks, disk use, quota", {}});
    r.Index({"GET",
             "/api/cas/blocks",
             "List indexed blocks, newest first (query: type, limit 1-200, offset)",
             {}});
    r.Index({"GET", "/api/cas/blocks/{cid}", "Index entry of one block by CID", {}});
    r.Index(
        {"POST",
         "/api/cas/put",
         "Store a block signed by this node",
         {{.Name = "type", .Type = "integer", .Required = true, .Description = "Block type (1-12)"},
          {.Name = "payload",
           .Type = "string",
           .Required = true,
           .Description = "Block payload, base64"}}});
    r.Index({"POST", "/api/cas/rebuild-index", "Rebuild the block index from the store", {}});
    r.Index({"GET", "/api/cas/quota", "Quota settings and storage in use", {}});
    r.Index({"GET",
             "/api/cas/quorum/{cid}",
             "Quorum read of a block from k peers (query: k, 1-7, default 3); heals the local copy",
             {}});
  }

 private:
  // A quorum read waits on the network for up to 15 seconds: it runs on the pool for long work.
  void quorum(const Services& s, const Request& q, Reply done) {
    auto fail = [&done](int status, const std::string& msg) {
      Response a;
      a.Error(status, msg);
      done(std::move(a));
    };
    if (q.Method != "GET") {
      Response a;
      a.Text(405, "method not allowed\n");
      return done(std::move(a));
    }
    constexpr std::string_view kPrefix = "/api/cas/quorum/";
    std::string cid_text(std::string_view(q.Path).substr(kPrefix.size()));
    if (cid_text.empty()) return fail(400, "missing CID");
    BlockFetcher* fetcher = s.Find<BlockFetcher>();
    if (!s.CAS || fetcher == nullptr || !s.RunBlocking)
      return fail(503, "CAS or Exchange not initialized");
    mf::Cid cid;
    try {
      cid = mf::Cid::Parse(cid_text);
    } catch (const std::exception&) {
      return fail(400, "invalid CID");
    }
    int k = 0;
    if (auto v = q.Query("k")) {
      try {
        k = std::stoi(*v);
      } catch (const std::exception&) {
        k = 0;
      }
    }
    if (k <= 0) k = 3;
    if (k >= 8) k = 7;
    Store* blocks = s.CAS.get();
    s.RunBlocking([blocks, fetcher, cid, cid_text, k, done = std::move(done)]() mutable {
      QuorumResult r = QuorumRead(*blocks, *fetcher, cid, k);
      Response a;
      if (!r.Err.empty()) {
        a.Error(404, r.Err);
        return done(std::move(a));
      }
      nlohmann::ordered_json body = {{"cid", cid_text},  {"votes", r.Votes},
                                     {"total", r.Total}, {"trusted", r.Trusted},
                                     {"quorum_k", k},    {"has_block", r.Block.has_value()}};
      if (r.QuorumCID) body["quorum_cid"] = r.QuorumCID->ToString();
      a.JSON(200, body);
      done(std::move(a));
    });
  }

  // A collection walks the whole store: it runs on the daemon's pool for long work, and stops
  // when the daemon stops or after five minutes, whichever comes first.
  void collect(const Services& s, Reply done) {
    if (!api_ || !s.RunBlocking) {
      Response a;
      notInitialized(a);
      return done(std::move(a));
    }
    API* api = api_.get();
    auto stopping = s.Stopping;
    s.RunBlocking([api, stopping, done = std::move(done)] {
      std::stop_source stop;
      std::mutex mu;
      std::condition_variable_any cv;
      const auto deadline = std::chrono::steady_clock::now() + kGCLimit;
      std::jthread watch([&](std::stop_token finished) {
        std::unique_lock lock(mu);
        while (!finished.stop_requested()) {
          if ((stopping && stopping()) || std::chrono::steady_clock::now() >= deadline) {
            stop.request_stop();
            return;
          }
          cv.wait_for(lock, finished, 100ms, [] { return false; });
        }
      });
      cas::Reply r = api->GC(stop.get_token());
      watch.request_stop();
      watch.join();
      Response a;
      reply(a, r);
      done(std::move(a));
    });
  }

  std::unique_ptr<API> api_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewRoutes() { return std::make_unique<routes>(); }

}  // namespace velk::cas
