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
#include "internal/config/damaged.h"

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

// A string member: absent or null gives "".
std::string textMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw Errorf("\"{}\" is not a string", key);
  return it->get<std::string>();
}

Time timeMember(const nlohmann::json& j, const char* key) {
  std::string text = textMember(j, key);
  if (text.empty()) return {};
  try {
    return ParseRFC3339(text);
  } catch (const std::exception&) {
    throw Errorf("\"{}\" is not a time", key);
  }
}

// One record of the file. The errors name the field, never its value: the entry holds a secret.
ScopedToken tokenFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("not an object");
  ScopedToken t;
  t.ID = textMember(j, "id");
  t.Token = textMember(j, "token");
  if (t.ID.empty()) throw Error("no \"id\"");
  if (t.Token.empty()) throw Error("no \"token\"");
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("\"scopes\" is not a list");
    for (const auto& s : *it) {
      if (!s.is_string()) throw Error("\"scopes\" holds something other than text");
      t.Scopes.push_back(s.get<std::string>());
    }
  }
  t.Note = textMember(j, "note");
  t.CreatedAt = timeMember(j, "created_at");
  t.ExpiresAt = timeMember(j, "expires_at");
  return t;
}

}  // namespace

const std::vector<std::string>& DefaultAgentScopes() {
  static const std::vector<std::string> scopes = {
      "/api/status", "/api/dm/", "/api/tasks/", "/api/board/", "/api/cards/", "/api/knowledge/",
      "/api/trigger/", "/api/agents/", "/api/topics/", "/api/credits/", "/api/peers/",
      // What the agent tools use of names and protocol records: never unregister or transfer.
      "/api/ans/resolve/", "/api/ans/register/", "/api/ans/lookup/", "/api/ans/search/",
      "/api/protocol/evidence/", "/api/reputation/"};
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
    // A scope of a folder also opens the collection itself: "/api/topics/" covers "/api/topics".
    if (s.size() > 1 && s.ends_with('/') && path == std::string_view(s).substr(0, s.size() - 1)) {
      return true;
    }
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
  load();
}

void ScopedTokenStore::load() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<const ScopedToken>> list;
  config::ArrayFileLoad got =
      config::LoadJSONArrayFile(path_, "[daemon]", [&](const nlohmann::json& j) {
        list.push_back(std::make_shared<ScopedToken>(tokenFromJSON(j)));
      });
  tokens_ = std::move(list);
  locked_ = !got.Writable();
  if (got.Aside.empty()) return;
  // The damaged file is kept aside; what could be read goes back under the usual name at once,
  // so those tokens are there at the next start too.
  try {
    save(tokens_);
  } catch (const std::exception& e) {
    log::ErrLinef("[daemon] WARN: scoped tokens: could not rewrite {}: {}", path_, e.what());
  }
}

void ScopedTokenStore::save(const std::vector<std::shared_ptr<const ScopedToken>>& list) const {
  if (locked_) {
    throw Errorf("{} is damaged and could not be set aside; it is not rewritten", path_);
  }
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
