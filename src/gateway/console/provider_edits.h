// In-place edits of one provider entry of ai.yaml: turning its `enabled`
// value to true or false, changing its base URL, model, tier, key variable
// and priority, and removing its lines. Each runs in the catalog write frame
// (catalog_write.h): the build step finds the entry in the YAML node tree
// and rewrites bytes of its lines only, so comments, quoting and every other
// entry stay byte-identical; the check step reads the new catalog back and
// refuses when the change did not come out as asked, or when any other
// provider, any other value of the entry or anything outside the providers
// list would read back differently. Values written in a form that cannot be
// edited on their own line (flow entries, block scalars, a value on the line
// after its key, a lone dash) are refused.
//
// Thread safety: the functions keep no state; writers serialise on the
// catalog lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"
#include "gateway/console/catalog_write.h"

namespace vastolin::gateway {

// The requested changes of one provider; an absent field stays as it is.
struct ProviderEdit {
  std::optional<std::string> BaseURL{};
  std::optional<std::string> Model{};
  std::optional<std::string> Tier{};
  std::optional<std::string> APIKeyEnv{};
  std::optional<int64_t> Priority{};
};

// Sets the enabled value of the first provider named name (letter case
// aside) to on.
base::Error SetProviderEnabled(const std::string& home, std::string_view name, bool on,
                               const restrictFunc& restrict, const catalogWriteSettings& settings = {});

// Changes the given fields of the first provider named name (letter case
// aside); a field that the entry lacks gets a line of its own after the
// last line that holds the entry's content.
base::Error EditProvider(const std::string& home, std::string_view name, const ProviderEdit& edit,
                         const restrictFunc& restrict, const catalogWriteSettings& settings = {});

// Judges a removal on the catalog it changes, under the catalog lock: it is
// given the configuration read from the text before the removal, and its
// refusal is returned as it is, with nothing written.
using removalGuard = std::function<base::Error(const Config& old)>;

// Removes the lines of the first provider named name (letter case aside),
// from its first line to the last line that holds any of its content;
// comments above and below it stay. guard, when given, may refuse first.
base::Error RemoveProvider(const std::string& home, std::string_view name, const restrictFunc& restrict,
                           const removalGuard& guard = {}, const catalogWriteSettings& settings = {});

namespace internal {

// The item of the root's providers list whose name matches name without
// regard to letter case (the first one).
base::Result<base::YAMLNode> providerItem(std::string_view file, std::string_view name);

// The read-back of an edit beyond its own effect: refuses unless every
// provider item of newText other than the edited one reads back as in
// oldText, the edited one too once the keys in written are left out of
// both (unless it was removed), and nothing outside the providers list
// changed. index is the edited item's position in oldText's list; a
// removed item is gone from newText's.
base::Error othersUnchanged(std::string_view oldText, std::string_view newText, size_t index, bool removed,
                            const std::vector<std::string>& written);

// The byte span [first, second) of node's scalar in line, quotes included,
// for a plain, double-quoted or single-quoted scalar that starts at its
// column there; none for any other node or when the bytes are not there.
std::optional<std::pair<size_t, size_t>> scalarSpan(std::string_view line, const base::YAMLNode& node);

}  // namespace internal

}  // namespace vastolin::gateway
