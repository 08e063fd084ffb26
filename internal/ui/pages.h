// Package ui: the daemon's four built-in web pages (task board, agents, directory, publish form).
// Each page is one constant HTML document with its style and script inline, assembled once per
// process; the script reads the local API with fetch and inserts every value it gets as text,
// never as markup. The documents carry no token and no data: a page takes the API token from
// the URL fragment "#token=..." (which never reaches a server or its log) or asks for it, keeps
// it in the tab's sessionStorage and sends it with each of its API calls.
//
// Pages answers are constant and safe for concurrent use; the returned references live for the
// whole process.
#pragma once

#include <string>
#include <string_view>

namespace velk::ui {

struct Document {
  std::string Key;    // navigation key: "board", "cards", "directory" or "publish"
  std::string Title;  // page title as shown, before escaping
  std::string HTML;   // the whole document
  // The Content-Security-Policy value: the page's own inline style and script by their
  // SHA-256 hashes, API calls to its own origin, nothing from any other origin.
  std::string CSP;
};

// The page with this navigation key, null for any other key.
const Document* Page(std::string_view key);

// Text with &, ", ', < and > written as HTML entities.
std::string EscapeHTML(std::string_view text);

// The address of a page with the token in its fragment, for a browser on this machine.
std::string PageAddress(int api_port, std::string_view key, std::string_view token);

}  // namespace velk::ui
