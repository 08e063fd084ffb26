#include "internal/ui/pages.h"

#include <array>
#include <cctype>
#include <map>

#include "internal/crypto/sha256.h"
#include "internal/ui/assets.h"
#include "lib/multiformats/base.h"

namespace velk::ui {
namespace {

struct PageSpec {
  std::string_view Key, Title;
  const PageAssets* Assets;
};

const std::array<PageSpec, 4> kPages = {{{"board", "Task Board", &kBoardAssets},
                                         {"cards", "Agents", &kCardsAssets},
                                         {"directory", "Directory", &kDirectoryAssets},
                                         {"publish", "Publish Agent Card", &kPublishAssets}}};

std::string sha256Source(std::string_view text) {
  return "'sha256-" + mf::Base64Encode(crypto::SHA256(text)) + "'";
}

constexpr std::string_view kBrandMark =
    R"(<svg width="28" height="28" viewBox="0 0 28 28" aria-hidden="true">)"
    R"(<rect width="28" height="28" rx="6" fill="#EE342E"/>)"
    R"(<text x="14" y="19.5" text-anchor="middle" font-size="16" font-weight="700" )"
    R"(font-family="system-ui,sans-serif" fill="#FFFFFF">V</text></svg>)";

// Shown when an API call of the page is refused for want of a token.
constexpr std::string_view kTokenPrompt =
    R"(<div id="tarn-auth" class="tarn-auth" hidden><strong>This page needs the node's API )"
    R"(token.</strong><div class="tarn-note">Open the address that <span class="mono">velk board )"
    R"(--ui</span> prints, or paste the token from the file api_token in the data folder.</div>)"
    R"(<form id="tarn-auth-form"><input id="tarn-token" class="tarn-input" type="password" )"
    R"(autocomplete="off" placeholder="API token" aria-label="API token"><button class="tarn-btn" )"
    R"(type="submit">Use token</button></form></div>)";

std::string nav(std::string_view active) {
  struct Link {
    std::string_view Key, Label;
  };
  static constexpr std::array<Link, 4> kLinks = {{{"board", "Tasks"},
                                                  {"cards", "Agents"},
                                                  {"directory", "Directory"},
                                                  {"publish", "Publish"}}};
  std::string out =
      R"(<nav class="tarn-nav"><div class="tarn-nav-inner"><a class="tarn-brand" href="/ui/board">)";
  out += kBrandMark;
  out += "<span>Velmora</span></a>";
  for (const auto& l : kLinks) {
    out += "<a class=\"tarn-link";
    if (l.Key == active) out += " active";
    out += "\" href=\"/ui/";
    out += l.Key;
    out += "\">";
    out += l.Label;
    out += "</a>";
  }
  return out + "</div></nav>";
}

Document build(const PageSpec& p) {
  const PageAssets& a = *p.Assets;
  Document d{std::string(p.Key), std::string(p.Title), {}, {}};
  std::string& html = d.HTML;
  html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      // An empty icon: the browser's own favicon request would meet the token check.
      "<link rel=\"icon\" href=\"data:,\">\n<title>";
  html += EscapeHTML(p.Title) + " \u2014 Velmora</title>\n<style>";
  html += kSharedStyle;
  html += "</style>\n</head>\n<body>\n" + nav(p.Key) + "\n<style>";
  html += a.Style;
  html += "</style>\n<main class=\"tarn-container\">\n";
  html += kTokenPrompt;
  html += a.Markup;
  html += "</main>\n<script>";
  html += kSharedScript;
  html += "</script>\n<script>";
  html += a.Script;
  html += "</script>\n</body>\n</html>\n";
  d.CSP = "default-src 'none'; script-src " + sha256Source(kSharedScript) + " " +
          sha256Source(a.Script) + "; style-src " + sha256Source(kSharedStyle) + " " +
          sha256Source(a.Style) +
          "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'";
  return d;
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const Document* Page(std::string_view key) {
  static const std::map<std::string, Document, std::less<>> pages = [] {
    std::map<std::string, Document, std::less<>> m;
    for (const auto& p : kPages) m.emplace(std::string(p.Key), build(p));
    return m;
  }();
  auto it = pages.find(key);
  return it == pages.end() ? nullptr : &it->second;
}

std::string PageAddress(int api_port, std::string_view key, std::string_view token) {
  std::string url = "http://127.0.0.1:" + std::to_string(api_port) + "/ui/" + std::string(key);
  if (token.empty()) return url;
  // The token is URL-safe text; anything else is percent-encoded so the fragment stays whole.
  url += "#token=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : token) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace velk::ui
