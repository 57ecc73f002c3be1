// Adding providers to ai.yaml from a YAML text: the text (one unindented
// list of provider entries, as `provider add --file` and the console take
// it) is decoded strictly, its lines are inserted right after the last item
// of the catalog's block-style `providers` list with that list's
// indentation, and the write frame's read-back check makes sure that the
// old providers read back unchanged, the new ones read back as submitted and
// nothing else in the catalog changed.
//
// Thread safety: the functions keep no state; writers serialise on the
// catalog lock (catalog_write.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/console/catalog_write.h"

namespace vastolin::gateway {

struct ProviderEntry;

// The largest provider entry text accepted.
inline constexpr size_t maxEntryBytes = 16384;

// Reads the entry text from fd: at most maxEntryBytes bytes, refusing a
// longer one with "entry is larger than 16384 bytes. Nothing was written".
base::Result<std::string> ReadEntry(int fd);

// Adds the providers of entry to <home>/ai.yaml through mutateCatalog, or
// refuses with a text that says why; nothing is written on a refusal.
base::Error AddProviders(const std::string& home, std::string_view entry, const restrictFunc& restrict,
                         const catalogWriteSettings& settings = {});

// The text by which two entries are compared: name, base URL, model, tier
// and key variable, each quoted, joined by "|"; with state also the
// priority and the enabled flag.
std::string providerShape(bool withState, const ProviderEntry& entry);

namespace internal {

// The entry text decoded strictly as a list of ProviderEntry: keys that an
// entry does not declare are refused, and line numbers count the entry's
// own lines. An empty text is an empty list.
base::Result<std::vector<ProviderEntry>> decodeEntries(std::string_view entry);

// document with the entry's lines inserted after the last item of its
// block-style providers list, indented like that item.
base::Result<std::string> insertIntoProviders(std::string_view document, std::string_view entry);

// Refuses unless newText, without the last `added` items of its providers
// list, holds the same values as oldText (styles, comments and order aside).
base::Error nothingChangedOutside(std::string_view oldText, std::string_view newText, size_t added);

}  // namespace internal

}  // namespace vastolin::gateway
