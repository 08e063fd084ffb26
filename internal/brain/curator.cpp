#include "internal/brain/curator.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/brain/brainstore.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"

namespace velk::brain::curator {
namespace {

std::string curatorLowerTrim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string curatorHex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Report& r) {
  return nlohmann::ordered_json{{"StartedAt", FormatRFC3339Nano(Time::FromSystem(r.StartedAt))},
                                {"FinishedAt", FormatRFC3339Nano(Time::FromSystem(r.FinishedAt))},
                                {"RowsScanned", r.RowsScanned},
                                {"ClustersFound", r.ClustersFound},
                                {"UmbrellasCreated", r.UmbrellasCreated},
                                {"MembersArchived", r.MembersArchived},
                                {"Errors", r.Errors.empty() ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json(r.Errors)}};
}

std::string prefixKey(const PlasmaConclusion& c) {
  const std::string domain = curatorLowerTrim(c.Domain);
  if (domain.empty()) return "";
  std::istringstream words(curatorLowerTrim(c.Subject));
  std::string w, head;
  for (int i = 0; i < 3 && words >> w; ++i) head += (i ? " " : "") + w;
  return domain + "|" + head;
}

std::vector<Cluster> Identify(const std::vector<std::shared_ptr<PlasmaConclusion>>& conclusions,
                              int min_cluster_size) {
  if (min_cluster_size <= 0) min_cluster_size = kDefaultMinClusterSize;
  std::map<std::string, std::vector<std::shared_ptr<PlasmaConclusion>>> groups;
  for (const auto& c : conclusions) {
    if (!c || !c->SupersededBy.empty()) continue;
    std::string key = prefixKey(*c);
    if (key.empty()) continue;
    groups[key].push_back(c);
  }
  std::vector<Cluster> out;  // the map keeps keys in byte order
  for (auto& [key, members] : groups) {
    if (members.size() < static_cast<size_t>(min_cluster_size)) continue;
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a->CreatedAt < b->CreatedAt; });
    out.push_back(Cluster{.PrefixKey = key, .Members = std::move(members)});
  }
  return out;
}

std::optional<PlasmaConclusion> ProposeUmbrella(const Cluster& c, int64_t now_ms) {
  if (c.Members.empty()) return std::nullopt;
  std::vector<std::string> cids;
  const PlasmaConclusion* newest = nullptr;
  double importance = 0;
  int64_t cites = 0;
  for (const auto& m : c.Members) {
    cids.push_back(m->CID);
    if (!newest || m->CreatedAt > newest->CreatedAt) newest = m.get();
    importance = std::max(importance, m->Importance);
    cites += m->CiteCount;
  }
  std::sort(cids.begin(), cids.end());
  std::string joined, head;
  for (size_t i = 0; i < cids.size(); ++i) {
    joined += (i ? "," : "") + cids[i];
    if (i < 5) head += (i ? "," : "") + cids[i];
  }
  PlasmaConclusion u;
  u.CID = "cog:umbrella:" + curatorHex(crypto::SHA256(c.PrefixKey + "|" + joined)).substr(0, 16);
  u.TaskID = "_curator";
  u.Subject = fmt::format("Umbrella over {} members of {}", c.Members.size(), c.PrefixKey);
  u.Predicate = "summarises";
  u.Object = head;
  u.Domain = newest->Domain;
  u.Tags = {"_curator", "umbrella"};
  u.Tags.insert(u.Tags.end(), newest->Tags.begin(), newest->Tags.end());
  u.Author = "_curator";
  // Milliseconds like every conclusion's, so that the age collection keeps the umbrella as long
  // as its members.
  u.CreatedAt = now_ms;
  u.Importance = importance;
  u.CiteCount = cites;
  return u;
}

std::vector<std::shared_ptr<PlasmaConclusion>> RecentPlasmaForCurator(store::Store& st, int limit) {
  if (limit <= 0) limit = 1000;
  std::shared_lock l(st.Mutex());
  std::vector<std::shared_ptr<PlasmaConclusion>> out;
  try {
    auto rows = st.DB().Query(
        "SELECT cid, task_id, subject, predicate, object, confidence,\n"
        "domain, tags, author, created_at, importance, cite_count, expires_at,\n"
        "COALESCE(superseded_by, '')\n"
        "FROM plasma_conclusions\n"
        "WHERE COALESCE(superseded_by, '') = ''\n"
        "ORDER BY created_at DESC\n"
        "LIMIT ?",
        limit);
    for (const auto& r : rows) {
      auto c = std::make_shared<PlasmaConclusion>();
      c->CID = r.Text(0);
      c->TaskID = r.Text(1);
      c->Subject = r.Text(2);
      c->Predicate = r.Text(3);
      c->Object = r.Text(4);
      c->Confidence = r.Double(5);
      c->Domain = r.Text(6);
      if (const std::string tags = r.Text(7); !tags.empty()) {
        auto j = nlohmann::json::parse(tags, nullptr, false);
        if (j.is_array()) {
          for (const auto& t : j)
            if (t.is_string()) c->Tags.push_back(t.get<std::string>());
        }
      }
      c->Author = r.Text(8);
      c->CreatedAt = r.Int(9);
      c->Importance = r.Double(10);
      c->CiteCount = r.Int(11);
      c->ExpiresAt = r.Int(12);
      c->SupersededBy = r.Text(13);
      out.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("scan plasma", e);
  }
  return out;
}

void MarkPlasmaSuperseded(store::Store& st, const std::vector<std::string>& cids,
                          const std::string& umbrella) {
  if (cids.empty()) return;
  if (umbrella.empty()) throw Error("MarkPlasmaSuperseded: umbrella cid required");
  std::unique_lock l(st.Mutex());
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(st.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("begin", e);
  }
  try {
    // The ids travel as one bound JSON list, so any number of them is one statement.
    tx->Exec(
        "UPDATE plasma_conclusions SET superseded_by = ?\n"
        "WHERE cid IN (SELECT value FROM json_each(?))",
        umbrella, nlohmann::json(cids).dump());
  } catch (const std::exception& e) {
    throw Error::Wrap("mark superseded", e);  // the Tx rolls back as it goes
  }
  tx->Commit();
}

Report Run(store::Store& st, int min_cluster_size, int max_clusters) {
  if (min_cluster_size == 0) {
    min_cluster_size = kDefaultMinClusterSize;
    max_clusters = kDefaultMaxClusters;
  }
  Report rep;
  rep.StartedAt = std::chrono::system_clock::now();
  auto rows = RecentPlasmaForCurator(st, kSweepRows);
  rep.RowsScanned = static_cast<int>(rows.size());
  const auto clusters = Identify(rows, min_cluster_size);
  rep.ClustersFound = static_cast<int>(clusters.size());
  BrainStore bs(st);
  int attempted = 0;
  for (const auto& c : clusters) {
    if (attempted >= max_clusters) break;
    ++attempted;
    auto u = ProposeUmbrella(c, SystemNowMs());
    if (!u) continue;
    try {
      bs.IndexPlasmaConclusion(*u, false);
    } catch (const std::exception& e) {
      rep.Errors.push_back(fmt::format("write umbrella {}: {}", c.PrefixKey, e.what()));
      continue;
    }
    std::vector<std::string> cids;
    for (const auto& m : c.Members) cids.push_back(m->CID);
    try {
      MarkPlasmaSuperseded(st, cids, u->CID);
    } catch (const std::exception& e) {
      rep.Errors.push_back(fmt::format("supersede {}: {}", c.PrefixKey, e.what()));
      continue;
    }
    ++rep.UmbrellasCreated;
    rep.MembersArchived += static_cast<int>(c.Members.size());
  }
  rep.FinishedAt = std::chrono::system_clock::now();
  return rep;
}

}  // namespace velk::brain::curator
