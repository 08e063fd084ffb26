// velk auth: the daemon's scoped API tokens — mint one for a local agent runtime, list them,
// revoke one, and print the token this command line itself uses. Minting, listing and revoking
// need the root token at the daemon; printing is local unless a scope is to be checked.
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Words = std::vector<std::string>;

constexpr std::string_view kAuthUsage = R"(Usage: velk auth <command>

Scoped API tokens — hand restricted credentials to local agent runtimes
(Hermes, OpenClaw) instead of sharing the root ~/.velk/api_token.

Commands:
  token create --scope S[,S2...] [--note TEXT] [--ttl DURATION]
                                    Mint a new scoped token. Scopes are
                                    path prefixes ("/api/trigger/",
                                    "/api/dm/") or the special "admin".
                                    Bare names like "trigger" are
                                    expanded to "/api/trigger/".
  token list                        List all scoped tokens.
  token revoke <id>                 Delete a scoped token by id.
  token print [--scope S]           Print the API token currently used by
                                    this CLI (root by default; --scope just
                                    asserts the active token has that scope
                                    via 'token list'). Useful when handing
                                    a credential to a sidecar process.

Examples:
  # Give Hermes only trigger + dm access:
  velk auth token create --scope trigger,dm --note hermes-1 --ttl 720h

  # Give an inspector read-only knowledge access:
  velk auth token create --scope /api/knowledge/,/api/status --note inspector

All commands require the root token (admin). Scoped tokens cannot mint
or list other tokens.)";

void PrintUsage() { Out(std::string(kAuthUsage) + "\n"); }

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    size_t c = s.find(',', pos);
    out.emplace_back(s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) return out;
    pos = c + 1;
  }
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Why a --ttl word is not a duration, in the words of a duration parser.
std::string DurationError(std::string_view text) {
  if (TryParseDuration(text)) return "";
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
    i++;
  if (i == text.size() && i > 0) return "missing unit in duration " + Quote(text);
  size_t u = i;
  while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) && text[u] != '.')
    u++;
  if (i > 0 && u > i) {
    return "unknown unit " + Quote(text.substr(i, u - i)) + " in duration " + Quote(text);
  }
  return "invalid duration " + Quote(text);
}

std::string JoinList(const json& list, std::string_view sep) {
  std::string out;
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size(); i++) out += (i ? std::string(sep) : "") + str(list[i]);
  return out;
}

// A time of the token list in local time ("2026-03-01 14:05"); empty or zero times are none.
std::optional<std::string> LocalMinutes(const std::string& text, const char* layout) {
  auto t = ParseRFC3339Clock(text);
  if (!t) return std::nullopt;
  if (t->time_since_epoch().count() <= 0 || text.rfind("0001-01-01", 0) == 0) return std::nullopt;
  return FormatLocal(*t, layout);
}

}  // namespace

void Client::Auth(const Words& words) const {
  if (words.empty() || words[0] == "-h" || words[0] == "help" || words[0] == "--help") {
    return PrintUsage();
  }
  if (words[0] != "token") {
    throw Error("unknown auth subcommand: " + words[0] + "\nRun 'velk auth help' for usage");
  }
  Words rest(words.begin() + 1, words.end());
  if (rest.empty()) return PrintUsage();
  const std::string& verb = rest[0];
  Words args(rest.begin() + 1, rest.end());

  if (verb == "ls" || verb == "list") {
    auto body = get("/api/auth/tokens");
    if (JSONOutput) return Out(body + "\n");
    auto list = json::parse(body);  // a decoding failure is the command's error
    if (!list.is_array() || list.empty()) return Out("(no scoped tokens)\n");
    TabWriter tw;
    tw.Write("ID\tSCOPES\tNOTE\tCREATED\tEXPIRES\tTOKEN(prefix)\n");
    for (const auto& t : list) {
      auto token = field(t, "token");
      if (token.size() > 12) token = token.substr(0, 12) + "…";
      tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", field(t, "id"),
                           JoinList(t.is_object() ? t.value("scopes", json()) : json(), ","),
                           shorten(field(t, "note"), 24),
                           LocalMinutes(field(t, "created_at"), "%Y-%m-%d %H:%M").value_or(""),
                           LocalMinutes(field(t, "expires_at"), "%Y-%m-%d %H:%M").value_or("-"),
                           token));
    }
    return Out(tw.Flush());
  }
  if (verb == "create") {
    std::vector<std::string> scopes;
    std::optional<std::string> note, ttl;
    for (size_t i = 0; i < args.size(); i++) {
      const auto& w = args[i];
      bool has_next = i + 1 < args.size();
      if ((w == "--scope" || w == "--scopes") && has_next) {
        for (auto& piece : SplitComma(args[++i])) {
          auto p = std::string(TrimSpace(piece));
          if (!p.empty()) scopes.push_back(p);
        }
      } else if (w == "--note" && has_next) {
        note = args[++i];
      } else if (w == "--ttl" && has_next) {
        ttl = args[++i];
        if (auto why = DurationError(*ttl); !why.empty()) {
          throw Error("bad --ttl " + Quote(*ttl) + ": " + why);
        }
      }
    }
    if (scopes.empty()) {
      throw Error("--scope is required (e.g. --scope trigger,dm or --scope admin)");
    }
    json req = {{"scopes", scopes}};
    if (note) req["note"] = *note;
    if (ttl) req["ttl"] = *ttl;
    auto body = post("/api/auth/tokens", req);
    if (JSONOutput) return Out(body + "\n");
    auto t = json::parse(body);
    Out("✓ scoped token created\n");
    Outf("  id:      {}\n", field(t, "id"));
    Outf("  scopes:  {}\n", JoinList(t.is_object() ? t.value("scopes", json()) : json(), ", "));
    if (auto n = field(t, "note"); !n.empty()) Outf("  note:    {}\n", n);
    if (auto e = LocalMinutes(field(t, "expires_at"), "%Y-%m-%dT%H:%M:%S%z")) {
      // strftime writes the offset as +hhmm; RFC 3339 wants +hh:mm.
      std::string s = *e;
      if (s.size() >= 5) s.insert(s.size() - 2, ":");
      Outf("  expires: {}\n", s);
    }
    auto token = field(t, "token");
    Outf("\nToken (save this — it is shown only once):\n  {}\n", token);
    Out("\nUsage from the consuming process:\n");
    Outf("  curl -H 'Authorization: Bearer {}' http://127.0.0.1:3998/api/trigger/status\n", token);
    return;
  }
  if (verb == "print") {
    std::string scope;
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--scope") scope = args[++i];
    }
    auto active = loadAPIToken();
    if (active.empty()) {
      throw Error(
          "no API token found (looked at VELMORA_API_TOKEN, ~/.velk/api_token, "
          "~/.velk/agent_token, /run/velk/agent_token, /tmp/velk-agent-token)");
    }
    if (!scope.empty()) {
      try {
        auto list = json::parse(get("/api/auth/tokens"));
        std::string want = "/api/" + std::string(TrimSlashes(scope)) + "/";
        bool carried = false;
        for (const auto& t : list.is_array() ? list : json::array()) {
          if (field(t, "token") != active || !t.contains("scopes") || !t["scopes"].is_array()) {
            continue;
          }
          for (const auto& s : t["scopes"]) {
            auto v = str(s);
            carried |= v == scope || v == want || v == "admin";
          }
        }
        if (!carried) {
          Errf("warning: active token does not carry scope {} (still printed below)\n",
               Quote(scope));
        }
      } catch (const std::exception&) {
        // nothing can be checked: nothing is said
      }
    }
    if (JSONOutput) return Out(json{{"token", active}}.dump() + "\n");
    return Out(active + "\n");
  }
  if (verb == "rm" || verb == "delete" || verb == "revoke") {
    if (args.empty()) throw Error("usage: velk auth token revoke <id>");
    del("/api/auth/tokens/" + PathEscape(args[0]));
    Outf("✓ token '{}' revoked\n", args[0]);
    return;
  }
  throw Error("unknown auth token subcommand: " + verb);
}

}  // namespace velk::cli
