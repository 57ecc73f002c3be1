// The values of a catalog text as the read-back checks compare them: a YAML
// node reduced to one canonical text, equal for two nodes exactly when they
// decode to the same generic value, whatever their styles, comments and the
// order of mapping keys.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"

namespace vastolin::gateway::internal {

// Appends the canonical text of n to out: scalars by their resolved type
// and value, sequences in order, mappings whatever the order of their keys.
// Fails on a repeated key, as decoding into a map would.
base::Error canonicalCatalogValue(const base::YAMLNode& n, std::string& out);

// The root mapping of text with its aliases expanded; none for an empty
// document. Fails when text does not parse or its root is not a mapping.
base::Result<std::optional<base::YAMLNode>> comparableCatalogRoot(std::string_view text);

}  // namespace vastolin::gateway::internal
