#include "internal/daemon/tokens.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace velk::daemon {
namespace {

constexpr mode_t kSecretMode = 0600;
constexpr mode_t kFolderMode = 0700;

void ensureFolder(const std::string& folder) {
  fs::MkdirAll(folder, kFolderMode);
  ::chmod(folder.c_str(), kFolderMode);  // an older, wider folder is narrowed; errors ignored
}

nlohmann::ordered_json tokenJSON(const ScopedToken& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["token"] = t.Token;
  j["scopes"] = t.Scopes;
  if (!t.Note.empty()) j["note"] = t.Note;
  j["created_at"] = FormatRFC3339Nano(t.CreatedAt);
  j["expires_at"] = FormatRFC3339Nano(t.ExpiresAt);
  return j;
}

ScopedToken tokenFromJSON(const nlohmann::json& j) {
  ScopedToken t;
  t.ID = j.value("id", "");
  t.Token = j.value("token", "");
  t.Scopes = j.value("scopes", std::vector<std::string>{});
  t.Note = j.value("note", "");
  if (j.contains("created_at")) t.CreatedAt = ParseRFC3339(j.at("created_at").get<std::string>());
  if (j.contains("expires_at")) t.ExpiresAt = ParseRFC3339(j.at("expires_at").get<std::string>());
  return t;
}

}  // namespace

const std::vector<std::string>& DefaultAgentScopes() {
  static const std::vector<std::string> scopes = {
      "/api/status",   "/api/dm/",     "/api/tasks/",  "/api/board/",  "/api/knowledge/",
      "/api/trigger/", "/api/agents/", "/api/topics/", "/api/credits/"};
  return scopes;
}

std::string RandomHex(size_t n) {
  if (sodium_init() < 0) throw Error("random source unavailable");
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);  // libsodium aborts rather than return weak bytes
  return HexEncode(bytes);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ScopedToken::Allows(std::string_view path, const Time& now) const {
  if (!ExpiresAt.IsZero() && now.After(ExpiresAt)) return false;
  for (const auto& s : Scopes) {
    if (s == "admin" || s == "*" || path.starts_with(s)) return true;
  }
  return false;
}

std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& raw : scopes) {
    std::string s(TrimSpace(raw));
    if (s.empty()) continue;
    if (s != "admin" && s != "*") {
      if (!s.starts_with("/")) {
        if (s.starts_with("api/")) s = s.substr(4);
        s = "/api/" + s;
      }
      if (!s.ends_with("/")) s += "/";
    }
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::string MarshalScopedTokens(const std::vector<std::shared_ptr<const ScopedToken>>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : list) arr.push_back(tokenJSON(*t));
  return arr.dump(2);
}

ScopedTokenStore::ScopedTokenStore(std::string folder)
    : folder_(std::move(folder)), path_(fs::Join(folder_, "scoped_tokens.json")) {
  try {
    load();
  } catch (const std::exception& e) {
    log::Linef("[daemon] WARN: scoped tokens: {}", e.what());
  }
}

void ScopedTokenStore::load() {
  std::unique_lock lock(mu_);
  std::optional<std::string> data = fs::ReadFile(path_);
  if (!data || TrimSpace(*data).empty()) return;
  nlohmann::json arr;
  try {
    arr = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::exception& e) {
    throw Errorf("parse {}: {}", path_, e.what());
  }
  if (!arr.is_array()) throw Errorf("parse {}: not a JSON array", path_);
  std::vector<std::shared_ptr<const ScopedToken>> list;
  for (const auto& j : arr) {
    try {
      list.push_back(std::make_shared<ScopedToken>(tokenFromJSON(j)));
    } catch (const std::exception& e) {
      tokens_ = std::move(list);  // as far as the decoder got
      throw Errorf("parse {}: {}", path_, e.what());
    }
  }
  tokens_ = std::move(list);
}

void ScopedTokenStore::save(const std::vector<std::shared_ptr<const ScopedToken>>& list) const {
  ensureFolder(folder_);
  fs::WriteFileAtomic(path_, MarshalScopedTokens(list), kSecretMode);
}

std::vector<std::shared_ptr<const ScopedToken>> ScopedTokenStore::List() const {
  std::shared_lock lock(mu_);
  return tokens_;
}

std::shared_ptr<const ScopedToken> ScopedTokenStore::Create(const std::vector<std::string>& scopes,
                                                            std::string note,
                                                            std::chrono::nanoseconds ttl) {
  if (scopes.empty()) throw Error("at least one scope is required");
  auto t = std::make_shared<ScopedToken>();
  t->Token = RandomHex(24);
  t->ID = RandomHex(6);
  t->Scopes = normalizeScopes(scopes);
  if (t->Scopes.empty()) throw Error("at least one scope is required");
  t->Note = std::move(note);
  t->CreatedAt = Time::Now();
  t->ExpiresAt = ttl.count() > 0 ? t->CreatedAt.Add(ttl) : Time{};
  std::unique_lock lock(mu_);
  auto next = tokens_;
  next.push_back(t);
  save(next);
  tokens_ = std::move(next);
  return t;
}

bool ScopedTokenStore::Revoke(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it =
      std::find_if(tokens_.begin(), tokens_.end(), [&](const auto& t) { return t->ID == id; });
  if (it == tokens_.end()) return false;
  auto next = tokens_;
  next.erase(next.begin() + (it - tokens_.begin()));
  // Saved first: a revocation that did not reach the file would come back at the next start.
  save(next);
  tokens_ = std::move(next);
  return true;
}

std::shared_ptr<const ScopedToken> ScopedTokenStore::Match(std::string_view secret) const {
  if (secret.empty()) return nullptr;
  std::shared_lock lock(mu_);
  std::shared_ptr<const ScopedToken> found;
  for (const auto& t : tokens_) {
    if (ConstantTimeEqual(t->Token, secret) && !found) found = t;
  }
  return found;
}

std::string loadOrCreateAPIToken(const std::string& folder) {
  if (const char* env = std::getenv("VELMORA_API_TOKEN"); env && *env) return env;
  const std::string path = fs::Join(folder, "api_token");
  try {
    if (auto data = fs::ReadFile(path)) {
      std::string t(TrimSpace(*data));
      if (t.size() >= 16) return t;
    }
  } catch (const std::exception&) {
    // unreadable: replaced below
  }
  std::string token;
  try {
    token = RandomHex(32);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate api token", e);
  }
  try {
    ensureFolder(folder);
  } catch (const std::exception& e) {
    throw Error::Wrap("create data dir", e);
  }
  try {
    fs::WriteFileAtomic(path, token + "\n", kSecretMode);
  } catch (const std::exception& e) {
    throw Error::Wrap("write api token", e);
  }
  log::Linef("[daemon] API token generated: {}", path);
  return token;
}

void writeAgentTokenFile(const std::string& path, std::string_view token) {
  ensureFolder(fs::Dir(path));
  fs::WriteFileAtomic(path, std::string(token) + "\n", kSecretMode);
}

void ensureDefaultAgentToken(ScopedTokenStore* store, const std::string& folder) {
  if (!store) return;
  std::shared_ptr<const ScopedToken> tok;
  for (const auto& t : store->List()) {
    if (t->Note == kDefaultAgentTokenNote) {
      tok = t;
      break;
    }
  }
  if (!tok) {
    try {
      tok = store->Create(DefaultAgentScopes(), std::string(kDefaultAgentTokenNote), {});
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARNING: could not mint default agent token: {}", e.what());
      return;
    }
    log::Linef("[daemon] minted default scoped agent token: id={} scopes={}", tok->ID,
               tok->Scopes.size());
  }
  try {
    writeAgentTokenFile(fs::Join(folder, "agent_token"), tok->Token);
  } catch (const std::exception&) {
    // the token stays usable through the list route
  }
}

}  // namespace velk::daemon
