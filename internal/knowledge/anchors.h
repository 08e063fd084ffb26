// Knowledge anchors: the typed references that tie a graph step to an entry of a public
// knowledge base (a Wikidata item, a DOI, an arXiv paper, a schema.org type, an OASF
// identifier) or to a free reference. The anchor types and their formats are the store's tables
// (internal/store/tables.h). Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/knowledge/graph.h"

namespace velk::knowledge {

// The short form of a reference: trimmed, a known page address rewritten to its short prefix,
// a short prefix in lower case, trailing slashes removed, then any query and fragment. Never
// fails; an all-blank text gives the empty text.
std::string NormalizeAnchorURI(std::string_view uri);

// Throws the first rule the anchor breaks ("anchor: type is required", "anchor: URI is
// required", "anchor: unknown type %q", the prefix and the format texts). Does not normalise.
void ValidateAnchor(const DAGAnchor& a);

}  // namespace velk::knowledge
