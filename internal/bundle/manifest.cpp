#include "internal/bundle/manifest.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/jsonio.h"
#include "internal/crypto/primitives.h"

namespace velk::bundle {
namespace {

using jsonio::json;
using jsonio::ordered_json;
using jsonio::Put;
using jsonio::Take;

ordered_json knowledgeJSON(const KnowledgeDAG& k) {
  ordered_json o;
  o["nodes"] = nullptr;
  for (const auto& n : k.Nodes) {
    ordered_json x{{"intent", n.Intent}};
    Put(x, "methods", n.Methods);
    Put(x, "skills", n.Skills);
    Put(x, "anchors", n.Anchors);
    o["nodes"].push_back(std::move(x));
  }
  if (!k.Edges.empty()) {
    for (const auto& e : k.Edges) {
      ordered_json x{{"source", e.Source}, {"target", e.Target}};
      Put(x, "edge_type", e.EdgeType);
      o["edges"].push_back(std::move(x));
    }
  }
  Put(o, "domain", k.Domain);
  return o;
}

ordered_json filesJSON(const FileManifest& f) {
  ordered_json o{{"total_count", f.TotalCount}, {"total_size_bytes", f.TotalSizeBytes}};
  for (const auto& e : f.Tree) {
    ordered_json x{{"path", e.Path}, {"size", e.Size}};
    Put(x, "role", e.Role);
    Put(x, "hash", e.Hash);
    o["tree"].push_back(std::move(x));
  }
  return o;
}

ordered_json resourcesJSON(const Resources& r) {
  ordered_json o = ordered_json::object();
  for (const auto& x : r.Repos) {
    ordered_json e{{"url", x.URL}};
    Put(e, "branch", x.Branch);
    Put(e, "relevance", x.Relevance);
    o["repos"].push_back(std::move(e));
  }
  auto refs = [&o](const char* key, const std::vector<DocRef>& list) {
    for (const auto& x : list) {
      ordered_json e{{"url", x.URL}};
      Put(e, "title", x.Title);
      o[key].push_back(std::move(e));
    }
  };
  refs("docs", r.Docs);
  for (const auto& x : r.Images) {
    ordered_json e{{"path", x.Path}};
    Put(e, "description", x.Description);
    o["images"].push_back(std::move(e));
  }
  refs("links", r.Links);
  return o;
}

ordered_json credentialsJSON(const Credentials& c) {
  ordered_json o = ordered_json::object();
  Put(o, "vault", c.Vault);
  Put(o, "encryption", c.Encryption);
  for (const auto& s : c.Scopes) {
    ordered_json e{{"name", s.Name}, {"type", s.Type}};
    Put(e, "access_level", s.AccessLevel);
    Put(e, "rate_limit", s.RateLimit);
    Put(e, "expires_at", s.ExpiresAt);
    o["scopes"].push_back(std::move(e));
  }
  return o;
}

template <class T, class F>
void eachOf(const json& j, const char* key, std::vector<T>& out, F read) {
  if (!jsonio::Has(j, key)) return;
  const json& list = j.at(key);
  if (!list.is_array())
    throw json::type_error::create(302, std::string(key) + " must be a list", nullptr);
  for (const auto& x : list) out.push_back(read(x));
}

Resources resourcesFrom(const json& j) {
  Resources r;
  eachOf(j, "repos", r.Repos, [](const json& x) {
    RepoRef e;
    Take(x, "url", e.URL);
    Take(x, "branch", e.Branch);
    Take(x, "relevance", e.Relevance);
    return e;
  });
  auto doc = [](const json& x) {
    DocRef e;
    Take(x, "url", e.URL);
    Take(x, "title", e.Title);
    return e;
  };
  eachOf(j, "docs", r.Docs, doc);
  eachOf(j, "images", r.Images, [](const json& x) {
    ImageRef e;
    Take(x, "path", e.Path);
    Take(x, "description", e.Description);
    return e;
  });
  eachOf(j, "links", r.Links, doc);
  return r;
}

}  // namespace

bool IsValidTaskID(std::string_view id) {
  if (id.size() < 8 || id.size() > 36) return false;
  int digits = 0;
  for (char ch : id) {
    if (ch == '-') continue;
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    digits++;
  }
  return digits >= 8;
}

std::string GenerateID() {
  std::string b;
  try {
    b = crypto::RandomBytes(16);
  } catch (const std::exception&) {
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  auto hex = [&b](size_t from, size_t to) {
    return HexEncode(std::string_view(b).substr(from, to - from));
  };
  return "pit-" + hex(0, 4) + "-" + hex(4, 6) + "-" + hex(6, 8) + "-" + hex(8, 10) + "-" +
         hex(10, 16);
}

Manifest NewManifest() {
  Manifest m;
  m.PithcaseVersion = "0.2.0";
  m.BundleType = "request";
  m.ID = GenerateID();
  m.CreatedAt =
      FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  m.Task.Priority = "medium";
  m.Context.Requirements = "context/requirements.md";
  m.Harness = Harness{.AgentTypeHint = "execution",
                      .ContextBudgetHint = 0.35,
                      .ExecutionStrategy = "incremental",
                      .Checkpoints = true};
  m.Completeness = Completeness{.Status = "draft"};
  m.Compression = Compression{.Algorithm = "gzip"};
  return m;
}

ordered_json ToJSON(const Manifest& m) {
  ordered_json o;
  o["pithcase_version"] = m.PithcaseVersion;
  o["bundle_type"] = m.BundleType;
  o["id"] = m.ID;
  o["created_at"] = m.CreatedAt;
  Put(o, "expires_at", m.ExpiresAt);
  ordered_json task{{"title", m.Task.Title}};
  Put(task, "summary", m.Task.Summary);
  Put(task, "priority", m.Task.Priority);
  Put(task, "estimated_effort", m.Task.EstimatedEffort);
  o["task"] = task;
  ordered_json tags = ordered_json::object();
  Put(tags, "skills_required", m.Tags.SkillsRequired);
  Put(tags, "domains", m.Tags.Domains);
  Put(tags, "data_sources", m.Tags.DataSources);
  if (!m.Tags.Custom.is_null() && !m.Tags.Custom.empty()) {
    tags["custom"] = jsonio::Ordered(m.Tags.Custom);
  }
  o["tags"] = tags;
  ordered_json pub = ordered_json::object();
  Put(pub, "name", m.Publisher.Name);
  Put(pub, "contact", m.Publisher.Contact);
  Put(pub, "tool", m.Publisher.Tool);
  o["publisher"] = pub;
  ordered_json ctx = ordered_json::object();
  Put(ctx, "requirements", m.Context.Requirements);
  Put(ctx, "architecture", m.Context.Architecture);
  Put(ctx, "references", m.Context.References);
  Put(ctx, "additional", m.Context.Additional);
  o["context"] = ctx;
  o["files"] = filesJSON(m.Files);
  if (m.APIs) {
    ordered_json a = ordered_json::object();
    Put(a, "endpoints_spec", m.APIs->EndpointsSpec);
    Put(a, "base_urls", m.APIs->BaseURLs);
    Put(a, "auth_method", m.APIs->AuthMethod);
    Put(a, "credential_ref", m.APIs->CredentialRef);
    o["apis"] = a;
  }
  if (m.Credentials) o["credentials"] = credentialsJSON(*m.Credentials);
  if (m.Acceptance) {
    ordered_json a = ordered_json::object();
    Put(a, "criteria_file", m.Acceptance->CriteriaFile);
    Put(a, "test_scripts", m.Acceptance->TestScripts);
    Put(a, "auto_verifiable", m.Acceptance->AutoVerifiable);
    Put(a, "human_review_required", m.Acceptance->HumanReviewRequired);
    Put(a, "checklist", m.Acceptance->Checklist);
    o["acceptance"] = a;
  }
  if (m.Harness) {
    ordered_json h = ordered_json::object();
    Put(h, "agent_type_hint", m.Harness->AgentTypeHint);
    Put(h, "context_budget_hint", m.Harness->ContextBudgetHint);
    Put(h, "execution_strategy", m.Harness->ExecutionStrategy);
    Put(h, "checkpoints", m.Harness->Checkpoints);
    Put(h, "constraints", m.Harness->Constraints);
    o["harness"] = h;
  }
  if (m.Resources) o["resources"] = resourcesJSON(*m.Resources);
  if (m.Completeness) {
    ordered_json c{{"status", m.Completeness->Status}};
    Put(c, "missing", m.Completeness->Missing);
    Put(c, "warnings", m.Completeness->Warnings);
    o["completeness"] = c;
  }
  Put(o, "parent_id", m.ParentID);
  if (m.Compression) {
    ordered_json c = ordered_json::object();
    Put(c, "algorithm", m.Compression->Algorithm);
    Put(c, "original_size_bytes", m.Compression->OriginalSizeBytes);
    Put(c, "compressed_size_bytes", m.Compression->CompressedSizeBytes);
    Put(c, "context_tokens_estimate", m.Compression->ContextTokensEstimate);
    o["compression"] = c;
  }
  if (m.Execution) o["execution"] = ToJSON(*m.Execution);
  if (m.KnowledgeDAG) o["knowledge_dag"] = knowledgeJSON(*m.KnowledgeDAG);
  if (!m.Extensions.is_null() && !m.Extensions.empty()) {
    o["extensions"] = jsonio::Ordered(m.Extensions);
  }
  return o;
}

std::string Serialize(const Manifest& m) { return ToJSON(m).dump(2); }

KnowledgeDAG KnowledgeFromJSON(const json& j) {
  KnowledgeDAG k;
  eachOf(j, "nodes", k.Nodes, [](const json& x) {
    KnowledgeNode n;
    Take(x, "intent", n.Intent);
    Take(x, "methods", n.Methods);
    Take(x, "skills", n.Skills);
    Take(x, "anchors", n.Anchors);
    return n;
  });
  eachOf(j, "edges", k.Edges, [](const json& x) {
    KnowledgeEdge e;
    Take(x, "source", e.Source);
    Take(x, "target", e.Target);
    Take(x, "edge_type", e.EdgeType);
    return e;
  });
  Take(j, "domain", k.Domain);
  return k;
}

Manifest ManifestFromJSON(const json& j) {
  if (!j.is_object())
    throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into manifest");
  try {
    Manifest m;
    Take(j, "pithcase_version", m.PithcaseVersion);
    Take(j, "bundle_type", m.BundleType);
    Take(j, "id", m.ID);
    Take(j, "created_at", m.CreatedAt);
    Take(j, "expires_at", m.ExpiresAt);
    const json& task = jsonio::Obj(j, "task");
    Take(task, "title", m.Task.Title);
    Take(task, "summary", m.Task.Summary);
    Take(task, "priority", m.Task.Priority);
    Take(task, "estimated_effort", m.Task.EstimatedEffort);
    const json& tags = jsonio::Obj(j, "tags");
    Take(tags, "skills_required", m.Tags.SkillsRequired);
    Take(tags, "domains", m.Tags.Domains);
    Take(tags, "data_sources", m.Tags.DataSources);
    if (jsonio::Has(tags, "custom")) m.Tags.Custom = jsonio::Obj(tags, "custom");
    const json& pub = jsonio::Obj(j, "publisher");
    Take(pub, "name", m.Publisher.Name);
    Take(pub, "contact", m.Publisher.Contact);
    Take(pub, "tool", m.Publisher.Tool);
    const json& ctx = jsonio::Obj(j, "context");
    Take(ctx, "requirements", m.Context.Requirements);
    Take(ctx, "architecture", m.Context.Architecture);
    Take(ctx, "references", m.Context.References);
    Take(ctx, "additional", m.Context.Additional);
    const json& files = jsonio::Obj(j, "files");
    Take(files, "total_count", m.Files.TotalCount);
    Take(files, "total_size_bytes", m.Files.TotalSizeBytes);
    eachOf(files, "tree", m.Files.Tree, [](const json& x) {
      FileEntry e;
      Take(x, "path", e.Path);
      Take(x, "size", e.Size);
      Take(x, "role", e.Role);
      Take(x, "hash", e.Hash);
      return e;
    });
    if (jsonio::Has(j, "apis")) {
      const json& a = jsonio::Obj(j, "apis");
      APIConfig c;
      Take(a, "endpoints_spec", c.EndpointsSpec);
      Take(a, "base_urls", c.BaseURLs);
      Take(a, "auth_method", c.AuthMethod);
      Take(a, "credential_ref", c.CredentialRef);
      m.APIs = c;
    }
    if (jsonio::Has(j, "credentials")) {
      const json& a = jsonio::Obj(j, "credentials");
      Credentials c;
      Take(a, "vault", c.Vault);
      Take(a, "encryption", c.Encryption);
      eachOf(a, "scopes", c.Scopes, [](const json& x) {
        CredentialScope s;
        Take(x, "name", s.Name);
        Take(x, "type", s.Type);
        Take(x, "access_level", s.AccessLevel);
        Take(x, "rate_limit", s.RateLimit);
        Take(x, "expires_at", s.ExpiresAt);
        return s;
      });
      m.Credentials = c;
    }
    if (jsonio::Has(j, "acceptance")) {
      const json& a = jsonio::Obj(j, "acceptance");
      Acceptance c;
      Take(a, "criteria_file", c.CriteriaFile);
      Take(a, "test_scripts", c.TestScripts);
      Take(a, "auto_verifiable", c.AutoVerifiable);
      Take(a, "human_review_required", c.HumanReviewRequired);
      Take(a, "checklist", c.Checklist);
      m.Acceptance = c;
    }
    if (jsonio::Has(j, "harness")) {
      const json& a = jsonio::Obj(j, "harness");
      Harness h;
      Take(a, "agent_type_hint", h.AgentTypeHint);
      Take(a, "context_budget_hint", h.ContextBudgetHint);
      Take(a, "execution_strategy", h.ExecutionStrategy);
      Take(a, "checkpoints", h.Checkpoints);
      Take(a, "constraints", h.Constraints);
      m.Harness = h;
    }
    if (jsonio::Has(j, "resources")) m.Resources = resourcesFrom(jsonio::Obj(j, "resources"));
    if (jsonio::Has(j, "completeness")) {
      const json& a = jsonio::Obj(j, "completeness");
      Completeness c;
      Take(a, "status", c.Status);
      Take(a, "missing", c.Missing);
      Take(a, "warnings", c.Warnings);
      m.Completeness = c;
    }
    Take(j, "parent_id", m.ParentID);
    if (jsonio::Has(j, "compression")) {
      const json& a = jsonio::Obj(j, "compression");
      Compression c;
      Take(a, "algorithm", c.Algorithm);
      Take(a, "original_size_bytes", c.OriginalSizeBytes);
      Take(a, "compressed_size_bytes", c.CompressedSizeBytes);
      Take(a, "context_tokens_estimate", c.ContextTokensEstimate);
      m.Compression = c;
    }
    if (jsonio::Has(j, "execution")) m.Execution = DAGFromJSON(j.at("execution"));
    if (jsonio::Has(j, "knowledge_dag"))
      m.KnowledgeDAG = KnowledgeFromJSON(jsonio::Obj(j, "knowledge_dag"));
    if (jsonio::Has(j, "extensions")) m.Extensions = jsonio::Obj(j, "extensions");
    return m;
  } catch (const json::exception& e) {
    throw Error(std::string("json: ") + e.what());
  }
}

Manifest ParseManifest(std::string_view text) {
  json j = velk::ParseJSONOrDiscard(text);
  if (j.is_discarded()) throw Error("json: invalid JSON text");
  return ManifestFromJSON(j);
}

}  // namespace velk::bundle
