// The constant texts the pages are assembled from: the shared theme and script, and each page's
// own style, markup and script.
#pragma once

#include <string_view>

namespace velk::ui {

extern const std::string_view kSharedStyle;
extern const std::string_view kSharedScript;

struct PageAssets {
  std::string_view Style, Markup, Script;
};
extern const PageAssets kBoardAssets, kCardsAssets, kDirectoryAssets, kPublishAssets;

}  // namespace velk::ui
