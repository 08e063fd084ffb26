// The API's bearer secrets: the root token (VELMORA_API_TOKEN, else the file api_token, else a
// new random one), the scoped tokens of scoped_tokens.json that open only the paths their scopes
// name, and the default agent token written to agent_token at every start.
//
// Token files are secret: written mode 0600 through "<name>.tmp" and a rename, in a data folder
// kept at mode 0700; no token is ever logged. Secrets are compared in constant time.
//
// Thread-safety: ScopedTokenStore guards its list with its own read-write lock; records are
// never changed after creation and are handed out as shared pointers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timefmt.h"

namespace velk::daemon {

inline constexpr std::string_view kDefaultAgentTokenNote = "default-agent-token (auto)";
const std::vector<std::string>& DefaultAgentScopes();

struct ScopedToken {
  std::string ID;     // 12 hex characters
  std::string Token;  // the secret, 48 hex characters
  std::vector<std::string> Scopes;
  std::string Note;
  Time CreatedAt;
  Time ExpiresAt;  // the zero time: never

  // False when expired; true when a scope is "admin" or "*" or a prefix of path.
  bool Allows(std::string_view path, const Time& now = Time::Now()) const;
};

// Trims, drops blanks, turns "tasks"/"api/tasks"/"/api/tasks" into "/api/tasks/", keeps the
// first of duplicates in order.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

class ScopedTokenStore {
 public:
  // Loads <folder>/scoped_tokens.json. A damaged file keeps every entry that can be read: it is
  // renamed aside ("scoped_tokens.json.damaged-<UTC time>", said on standard error) and the
  // readable entries are written back under the usual name. When it cannot be renamed, the
  // store keeps it untouched and refuses every change instead.
  explicit ScopedTokenStore(std::string folder);

  std::vector<std::shared_ptr<const ScopedToken>> List() const;
  // Throws "at least one scope is required", a random-source error or the save error (then
  // nothing is added).
  std::shared_ptr<const ScopedToken> Create(const std::vector<std::string>& scopes,
                                            std::string note, std::chrono::nanoseconds ttl);
  // false when no token has that ID. A failing save throws and leaves the token in place.
  bool Revoke(std::string_view id);
  // The token with that secret (expired ones too), or nullptr; empty matches nothing.
  std::shared_ptr<const ScopedToken> Match(std::string_view secret) const;

  const std::string& Path() const { return path_; }

 private:
  void load();
  void save(const std::vector<std::shared_ptr<const ScopedToken>>& list) const;

  mutable std::shared_mutex mu_;
  std::string folder_;
  std::string path_;
  std::vector<std::shared_ptr<const ScopedToken>> tokens_;
  bool locked_ = false;  // a damaged file is still in place: never overwrite it
};

// The token's JSON record (id, token, scopes, note when set, created_at, expires_at).
std::string MarshalScopedTokens(const std::vector<std::shared_ptr<const ScopedToken>>& list);

// The root token; throws "generate api token: %w", "create data dir: %w" or
// "write api token: %w".
std::string loadOrCreateAPIToken(const std::string& folder);
// Writes the token and a line feed, mode 0600, through a temporary file; throws on failure.
void writeAgentTokenFile(const std::string& path, std::string_view token);
// Finds or mints the default agent token and writes agent_token; failures are logged.
void ensureDefaultAgentToken(ScopedTokenStore* store, const std::string& folder);

// Lower-case hex of n random bytes from the system's cryptographic source.
std::string RandomHex(size_t n);

}  // namespace velk::daemon
