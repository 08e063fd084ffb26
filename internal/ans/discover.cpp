#include "internal/ans/discover.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace velk::ans {
namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitComma(const std::string& s, bool trimmed) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    std::string item = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (trimmed) item = trim(item);
    if (!trimmed || !item.empty()) out.push_back(std::move(item));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

double CompositeScore(const std::string& name, const std::string& description,
                      const std::vector<std::string>& skills, const std::string& owner,
                      const std::vector<std::string>& tags, const std::string& text,
                      const ReputationSource* rep) {
  double t = 0, x = 0;
  if (!tags.empty()) {
    std::set<std::string> have;
    for (const auto& s : skills) have.insert(lower(s));
    int hit = 0;
    for (const auto& tag : tags) hit += have.contains(lower(tag)) ? 1 : 0;
    t = double(hit) / double(tags.size());
  }
  if (!text.empty()) {
    std::string q = lower(text);
    if (contains(lower(name), q)) x += 0.5;
    if (contains(lower(description), q)) x += 0.3;
    for (const auto& s : skills) {
      if (contains(lower(s), q)) {
        x += 0.2;
        break;
      }
    }
    x = std::min(x, 1.0);
  }
  double rr = 0.5, l = 0.8;
  if (rep && !owner.empty()) {
    if (auto st = rep->Standing(owner)) {
      double g = st->ReputationGlobal < 5 ? st->ReputationGlobal + 10 : st->ReputationGlobal;
      rr = std::min(std::sqrt(g) / 10, 1.0);
      l = st->Liveness <= 0 ? 0.5 : st->Liveness;
    }
  }
  return 0.3 * t + 0.25 * x + 0.2 * rr + 0.15 * l + 0.05;
}

DiscoverRequest ParseDiscoverRequest(
    const std::function<std::optional<std::string>(std::string_view)>& query) {
  auto get = [&](std::string_view k) { return query(k).value_or(""); };
  DiscoverRequest r;
  r.Name = get("name");
  if (auto s = get("skills"); !s.empty()) r.Skills = splitComma(s, true);
  r.Text = get("q");
  if (auto s = get("min_rep"); !s.empty()) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && std::isfinite(v)) r.MinRep = v;
  }
  if (auto s = get("stacks"); !s.empty()) r.Stacks = splitComma(s, false);
  r.Namespace = get("namespace");
  if (auto s = get("limit"); !s.empty()) {
    try {
      size_t used = 0;
      int n = std::stoi(s, &used);
      if (used == s.size() && n > 0) r.Limit = n;
    } catch (const std::exception&) {
    }
  }
  return r;
}

json ToJSON(const DiscoverRequest& r) {
  json j = json::object();
  if (!r.Name.empty()) j["name"] = r.Name;
  if (!r.Skills.empty()) j["skills"] = r.Skills;
  if (!r.Text.empty()) j["text"] = r.Text;
  if (r.MinRep != 0) j["min_rep"] = r.MinRep;
  if (!r.Stacks.empty()) j["stacks"] = r.Stacks;
  if (!r.Namespace.empty()) j["namespace"] = r.Namespace;
  if (r.Limit != 0) j["limit"] = r.Limit;
  return j;
}

bool WantsMesh(const DiscoverRequest& r) {
  return std::any_of(r.Stacks.begin(), r.Stacks.end(),
                     [](const std::string& s) { return trim(s) == "mesh"; });
}

json ToJSON(const DiscoverResult& r) {
  json j = {{"name", r.Name}, {"peer_id", r.PeerID}};
  if (!r.OwnerID.empty()) j["owner_id"] = r.OwnerID;
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.Skills.empty()) j["skills"] = r.Skills;
  if (!r.Version.empty()) j["version"] = r.Version;
  j["score"] = r.Score;
  j["source"] = r.Source;
  j["freshness"] = r.Freshness;
  return j;
}

DiscoverResult ResultOfRecord(const NameRecord& r, std::string source) {
  return DiscoverResult{.Name = r.Name,
                        .PeerID = r.PeerID,
                        .OwnerID = r.OwnerID,
                        .Description = r.Description,
                        .Skills = r.Skills,
                        .Version = r.Version,
                        .Score = 0,
                        .Source = std::move(source),
                        .Freshness = r.ExpiresAt.empty() ? r.RegisteredAt : r.ExpiresAt};
}

std::vector<DiscoverResult> DiscoverByCards(
    const std::vector<AgentCard>& cards, const DiscoverRequest& req,
    const std::function<std::string(const std::string&)>& peer_of,
    std::chrono::system_clock::time_point now) {
  const std::string name = trim(req.Name);
  const std::string text = lower(trim(req.Text));
  std::set<std::string> skills;
  for (const auto& s : req.Skills) {
    if (auto t = lower(trim(s)); !t.empty()) skills.insert(t);
  }
  std::vector<DiscoverResult> out;
  if (name.empty() && skills.empty() && text.empty()) return out;
  for (const auto& c : cards) {
    if (!name.empty() && c.Name != name && c.ID != name && c.ID != "agent://" + name) continue;
    if (!skills.empty() && std::none_of(c.Skills.begin(), c.Skills.end(), [&](const auto& s) {
          return skills.contains(lower(trim(s)));
        })) {
      continue;
    }
    if (!text.empty() && text != kDiscoverAll) {
      std::string all = c.Name + " " + c.Description + " ";
      for (size_t i = 0; i < c.Skills.size(); i++) all += (i ? " " : "") + c.Skills[i];
      if (!contains(lower(all), text)) continue;
    }
    DiscoverResult r;
    r.Name = c.Name;
    if (r.Name.empty()) r.Name = c.ID.starts_with("agent://") ? c.ID.substr(8) : c.ID;
    r.PeerID = peer_of(c.DID);
    r.OwnerID = c.DID;
    r.Description = c.Description;
    r.Skills = c.Skills;
    r.Version = c.Version;
    r.Source = "mesh:adp";
    if (c.Metadata.is_object()) {
      for (const char* key : {"updated_at", "created_at"}) {
        if (auto it = c.Metadata.find(key);
            it != c.Metadata.end() && it->is_string() && !it->get<std::string>().empty()) {
          r.Freshness = it->get<std::string>();
          break;
        }
      }
    }
    if (r.Freshness.empty()) r.Freshness = FormatRFC3339(now);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<DiscoverResult> MergeDiscoverResults(std::vector<DiscoverResult> results,
                                                 const DiscoverRequest& req,
                                                 const ReputationSource* rep) {
  std::vector<DiscoverResult> kept;
  std::map<std::string, size_t> at;
  for (auto& r : results) {
    const std::string key = r.PeerID.empty() ? r.Name : r.PeerID;
    auto [it, fresh] = at.try_emplace(key, kept.size());
    if (fresh) {
      kept.push_back(std::move(r));
      continue;
    }
    DiscoverResult& k = kept[it->second];
    if (!contains(k.Source, r.Source)) k.Source += "+" + r.Source;
    if (r.Freshness > k.Freshness) k.Freshness = r.Freshness;
  }
  for (auto& r : kept) {
    r.Score = CompositeScore(r.Name, r.Description, r.Skills, r.OwnerID, req.Skills, req.Text, rep);
  }
  if (req.MinRep > 0) {
    std::erase_if(kept, [&](const DiscoverResult& r) { return r.Score < req.MinRep; });
  }
  std::sort(kept.begin(), kept.end(), [](const DiscoverResult& a, const DiscoverResult& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Freshness > b.Freshness;
  });
  return kept;
}

json BuildLocalAgentCard(const LocalCardInputs& in) {
  AgentCard c;
  c.Name = "velk";
  c.Version = "1.1.15";
  c.Metadata = json{{"updated_at", FormatRFC3339(in.Now)}};
  c.DID = in.DID;
  if (!in.PeerID.empty()) {
    c.ID = "agent://" + in.PeerID;
    c.Endpoints =
        json::array({json{{"protocol", "aitp"}, {"uri", "agent://" + in.PeerID}, {"priority", 1}},
                     json{{"protocol", "http+json"},
                          {"uri", "http://127.0.0.1:" + std::to_string(in.APIPort) + "/api/"},
                          {"priority", 2}}});
    for (const auto& r : in.Records) {
      if (r.PeerID != in.PeerID) continue;
      c.Skills = r.Skills;
      c.Description = r.Description;
      break;
    }
  }
  return ToJSON(c);
}

std::map<std::string, std::string> ParseDNSTXT(const std::vector<std::string>& txt) {
  std::map<std::string, std::string> out;
  for (const auto& s : txt) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

json ToJSON(const DNSSDResult& r) {
  json j = {{"domain", r.Domain}, {"host", r.Host}, {"port", r.Port}};
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("peer_id", r.PeerID);
  put("did", r.DID);
  put("agent", r.Agent);
  put("skills", r.Skills);
  put("card", r.Card);
  return j;
}

namespace {

// One resolver state per lookup: res_n* calls are safe across threads only that way.
class Resolver {
 public:
  explicit Resolver(const std::optional<DNSServer>& server) {
    std::memset(&st_, 0, sizeof st_);
    if (res_ninit(&st_) != 0) throw Error("resolver init failed");
    if (server) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(server->Port);
      if (inet_pton(AF_INET, server->IPv4.c_str(), &sa.sin_addr) != 1) {
        res_nclose(&st_);
        throw Error("bad nameserver address");
      }
      st_.nscount = 1;
      st_.nsaddr_list[0] = sa;
    }
  }
  ~Resolver() { res_nclose(&st_); }

  // The answer records of one type; throws with the resolver's reason when there is none.
  std::vector<std::pair<ns_msg, ns_rr>> Query(const std::string& name, int type,
                                              std::vector<unsigned char>& buf) {
    buf.assign(65536, 0);
    int n = res_nquery(&st_, name.c_str(), ns_c_in, type, buf.data(), int(buf.size()));
    if (n < 0) {
      throw Error(std::string("lookup ") + name + ": " + hstrerror(st_.res_h_errno));
    }
    buf.resize(size_t(n));
    ns_msg msg;
    if (ns_initparse(buf.data(), n, &msg) != 0) throw Error("lookup " + name + ": bad answer");
    std::vector<std::pair<ns_msg, ns_rr>> out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) throw Error("lookup " + name + ": bad record");
      if (ns_rr_type(rr) == type) out.emplace_back(msg, rr);
    }
    return out;
  }

 private:
  struct __res_state st_;
};

}  // namespace

std::vector<DNSSDResult> DNSSDLookup(const std::string& service,
                                     const std::optional<DNSServer>& server) {
  struct SRV {
    uint16_t priority, weight, port;
    std::string target;
  };
  std::vector<SRV> srvs;
  std::vector<std::string> txt;
  try {
    Resolver res(server);
    std::vector<unsigned char> buf;
    for (auto& [msg, rr] : res.Query(service, ns_t_srv, buf)) {
      const unsigned char* p = ns_rr_rdata(rr);
      if (ns_rr_rdlen(rr) < 7) throw Error("lookup " + service + ": short SRV record");
      SRV s{uint16_t(ns_get16(p)), uint16_t(ns_get16(p + 2)), uint16_t(ns_get16(p + 4)), ""};
      char host[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), p + 6, host, sizeof host) < 0) {
        throw Error("lookup " + service + ": bad SRV target");
      }
      s.target = host;
      srvs.push_back(std::move(s));
    }
    // Lower priority first, then higher weight, as resolvers order them for a caller.
    std::stable_sort(srvs.begin(), srvs.end(), [](const SRV& a, const SRV& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    try {
      for (auto& [msg, rr] : res.Query(service, ns_t_txt, buf)) {
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        while (p < end) {
          size_t len = *p++;
          if (len > size_t(end - p)) break;
          txt.emplace_back(reinterpret_cast<const char*>(p), len);
          p += len;
        }
      }
    } catch (const std::exception&) {
      txt.clear();  // TXT values are optional
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("SRV lookup", e);
  }
  auto values = ParseDNSTXT(txt);
  auto value = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  std::vector<DNSSDResult> out;
  for (const auto& s : srvs) {
    DNSSDResult r;
    r.Domain = service;
    r.Host = s.target;
    if (!r.Host.empty() && r.Host.back() == '.') r.Host.pop_back();
    r.Port = s.port;
    r.PeerID = value("peer");
    r.DID = value("did");
    r.Agent = value("agent");
    r.Skills = value("skills");
    r.Card = value("card");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velk::ans
