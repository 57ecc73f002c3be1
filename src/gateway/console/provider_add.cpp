/*
 * Adds provider entries to the catalog by splicing their text into it, and refuses a result that
 * does not read back as expected. AddProviders makes the checks that need no catalog, decodes the
 * text with decodeEntries and hands mutateCatalog a build function. That function, buildAdd,
 * rejects unusable or duplicate names, lets insertIntoProviders make the new text, and returns it
 * with a check for the configuration read back. The check pairs providers by position, which works
 * because new ones go in right after the last old one.
 */
#include "gateway/console/provider_add.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/yaml.h"
#include "gateway/config/config.h"
#include "gateway/config/entry_decoding.h"
#include "gateway/console/catalog_lines.h"
#include "gateway/console/catalog_values.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::YAMLKind;
using base::YAMLNode;

namespace {

// One message for both places that test the limit, since a text can reach AddProviders without
// having come through ReadEntry.
const Error& entryTooLarge() {
  static const Error err =
      Error::New(fmt::format("entry is larger than {} bytes. Nothing was written", maxEntryBytes));
  return err;
}

// How a decoding error names a node that is not what it should be.
std::string nodeWhat(const YAMLNode& n) {
  switch (n.kind) {
    case YAMLKind::Sequence: return "!!seq";
    case YAMLKind::Mapping: return "!!map";
    case YAMLKind::Scalar: {
      // The quoted run must be exactly the value for cleanYAMLError.
      std::string shown = n.value;
      // Each backtick or line break becomes one blank, so that none inside the value can end the
      // quoted run early.
      for (char& c : shown)
        if (c == '`' || c == '\n' || c == '\r') c = ' ';
      return n.tag + " `" + shown + "`";
    }
    default: return "node";
  }
}

// The line goes into the text and also, with the column, into the detail, so a caller can read the
// position without parsing the message.
Error positioned(const YAMLNode& n, std::string message) {
  return Error::WithDetail(fmt::format("yaml: line {}: {}", n.line, message),
                           std::make_shared<base::YAMLErrorDetail>(n.line, n.column));
}

// The match is exact: a key that differs from a declared one only in letter case is refused.
bool declaredEntryKey(std::string_view key) {
  const auto keys = providerEntryKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The add edit: the entries as decoded and the entry text as submitted.
Result<catalogChange> buildAdd(std::string_view oldText, const Config& old, std::vector<ProviderEntry> entries,
                               std::string_view entry) {
  // The set starts with the old names in lower case and takes in each new one, so it catches a
  // clash with the catalog as well as two submitted entries that differ only in letter case, such
  // as Acme and acme.
  std::set<std::string> names;
  for (const ProviderEntry& p : old.settings().Providers) names.insert(base::ToLower(p.Name));
  for (const ProviderEntry& e : entries) {
    if (base::TrimSpace(e.Name).empty() || base::TrimSpace(e.BaseURL).empty())
      return Fail(Error::New("entry needs name and base_url"));
    if (!names.insert(base::ToLower(e.Name)).second)
      return Fail(Error::New(fmt::format("provider {} already exists", base::Quote(e.Name))));
  }
  auto text = internal::insertIntoProviders(oldText, entry);
  if (!text) return Fail(Errorf("{}, nothing was written", text.error()));

  std::vector<ProviderEntry> before = old.settings().Providers;
  // Taken before the check's captures move both lists away; with 3 old and 2 new providers it is
  // 5.
  const size_t expected = before.size() + entries.size();
  // The check runs after this function has returned, so it owns copies of both texts and both
  // lists instead of keeping views.
  catalogCheck check = [before = std::move(before), entries = std::move(entries), expected,
                        oldCopy = std::string(oldText), newCopy = *text](const Config& next) -> Error {
    const std::vector<ProviderEntry>& after = next.settings().Providers;
    // The count comes first because the loops below index after by position and rely on it holding
    // exactly the expected number.
    if (after.size() != expected)
      return Error::New(fmt::format(
          "the entry would not land in the providers list (expected {} providers, the document has {})", expected,
          after.size()));
    for (size_t i = 0; i < before.size(); ++i)
      if (providerShape(true, before[i]) != providerShape(true, after[i]))
        return Error::New(
            fmt::format("the entry would alter the existing provider {}", base::Quote(before[i].Name)));
    // The new providers follow the old ones: with 3 old, entry j is read back at position 3 + j.
    // Priority and the enabled flag are left out here, while the old providers above are compared
    // with them.
    for (size_t j = 0; j < entries.size(); ++j)
      if (providerShape(false, after[before.size() + j]) != providerShape(false, entries[j]))
        return Error::New(fmt::format("the entry {} would not read back as submitted", base::Quote(entries[j].Name)));
    return internal::nothingChangedOutside(oldCopy, newCopy, entries.size());
  };
  return catalogChange{std::move(*text), std::move(check)};
}

}  // namespace

Result<std::string> ReadEntry(int fd) {
  // One byte more than the limit: a text of 16384 bytes leaves a byte free and ends at the zero
  // read, while a 16385th byte fills the buffer and proves the text too long without reading the
  // rest.
  std::string out(maxEntryBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      return Fail(base::OSError("read entry", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxEntryBytes) return Fail(entryTooLarge());
  out.resize(got);
  return out;
}

Error AddProviders(const std::string& home, std::string_view entry, const restrictFunc& restrict,
                   const catalogWriteSettings& settings) {
  if (entry.size() > maxEntryBytes) return entryTooLarge();
  // The text is pasted into a larger document, so even a lone --- before the first entry, still
  // one document by itself, would split the catalog in two.
  for (std::string_view line : base::Split(entry, "\n"))
    if (line.starts_with("---") || line.starts_with("..."))
      return Error::New("entry holds a YAML document separator: pass one list of providers. Nothing was written");
  // A count that fails is not refused here; decodeEntries parses the same text and judges it.
  if (auto documents = internal::countDocuments(entry); documents && *documents > 1)
    return Error::New("entry holds more than one YAML document. Nothing was written");
  // Only the first line that is not blank is judged. insertIntoProviders puts the catalog's own
  // indentation before each line, so with a pad of two blanks an entry that already has two would
  // land at four and no longer line up with the list.
  for (std::string_view line : base::Split(entry, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    if (line[0] == ' ' || line[0] == '\t')
      return Error::New(
          "entry is indented: pass an unindented YAML list whose first line starts at column 1 with \"- name:\""
          ", not a block copied from inside the catalog. Nothing was written");
    break;
  }
  auto entries = internal::decodeEntries(entry);
  if (!entries)
    return Error::New(fmt::format("entry is not a YAML list of providers (entry line numbers): {}",
                                  internal::cleanYAMLError(entries.error())));
  if (entries->empty()) return Error::New("entry holds no provider; expected a YAML list starting with \"- name:\"");

  // buildAdd gets its own copy of the decoded entries to move into the check. The text goes along
  // too, because it, not the decoded form, is what gets inserted.
  return mutateCatalog(
      home, restrict,
      [&](std::string_view oldText, const Config& old) { return buildAdd(oldText, old, *entries, entry); },
      settings);
}

// Quoting keeps a bar inside a value from passing for the separator. With state a shape ends in,
// say, |5|true.
std::string providerShape(bool withState, const ProviderEntry& e) {
  std::string shape = fmt::format("{}|{}|{}|{}|{}", base::Quote(e.Name), base::Quote(e.BaseURL),
                                  base::Quote(e.Model), base::Quote(e.Tier), base::Quote(e.APIKeyEnv));
  if (withState) shape += fmt::format("|{}|{}", e.Priority, e.Enabled ? "true" : "false");
  return shape;
}

namespace internal {

Result<std::vector<ProviderEntry>> decodeEntries(std::string_view entry) {
  auto doc = base::ParseYAML(entry);
  if (!doc) return Fail(doc.error());
  const YAMLNode* root = doc->Root();
  std::vector<ProviderEntry> entries;
  // An empty text or a lone null gives no entries and no error; AddProviders turns that into its
  // own refusal.
  if (root == nullptr || root->IsNull()) return entries;
  // Aliases are replaced by what they stand for first, so the key check below works on the real
  // keys.
  auto list = base::ExpandYAMLAliases(*root);
  if (!list) return Fail(list.error());
  if (list->kind != YAMLKind::Sequence)
    return Fail(positioned(*list, fmt::format("cannot unmarshal {} into []ProviderEntry", nodeWhat(*list))));
  for (const YAMLNode& item : list->children) {
    // children holds keys and values in turn, hence the step of two. An item that is not a mapping
    // skips the key check and is left to decodeProviderEntry.
    if (item.kind == YAMLKind::Mapping)
      for (size_t i = 0; i + 1 < item.children.size(); i += 2) {
        const YAMLNode& key = item.children[i];
        if (key.kind != YAMLKind::Scalar || !declaredEntryKey(key.value))
          return Fail(positioned(key, fmt::format("field {} not found in type ProviderEntry",
                                                  key.kind == YAMLKind::Scalar ? base::CutServerName(key.value)
                                                                               : nodeWhat(key))));
      }
    ProviderEntry e;
    if (Error err = decodeProviderEntry(item, e)) return Fail(err);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::string> insertIntoProviders(std::string_view document, std::string_view entry) {
  auto doc = base::ParseYAML(document);
  if (!doc || doc->Root() == nullptr) return Fail(Error::New("the catalog is not a YAML mapping"));
  const YAMLNode* providers = doc->Root()->Get("providers");
  if (providers == nullptr || providers->kind != YAMLKind::Sequence || providers->style == base::YAMLStyle::Flow ||
      providers->children.empty())
    return Fail(Error::New("the catalog has no block-style providers list with an entry to follow"));

  const YAMLNode& item = providers->children.back();
  // end is a line number counted from 1, so it is also the number of lines that stand before the
  // insertion.
  const int end = lastLine(document, item);
  const std::vector<std::string_view> lines = splitLines(document);
  if (static_cast<int>(lines.size()) < end || static_cast<int>(lines.size()) < item.line || item.line < 1)
    return Fail(Error::New("cannot locate the end of the providers list"));

  // The pad is what stands before the item's dash: two blanks for
  // "  - name: x".
  std::string_view pad;
  std::string_view first = lines[static_cast<size_t>(item.line - 1)];
  // column counts from 1 and points at the item's first key. For "  - name: x" it is 5, so before
  // is 4, the text searched is "  - " and the dash is found at 2.
  const size_t before = item.column > 0 ? static_cast<size_t>(item.column - 1) : 0;
  if (first.size() >= before) {
    const size_t dash = first.substr(0, before).rfind('-');
    if (dash != std::string_view::npos) pad = first.substr(0, dash);
  }

  std::string added;
  std::string_view body = entry;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  for (std::string_view line : base::Split(body, "\n")) {
    if (base::TrimSpace(line).empty()) {
      added += '\n';
      continue;
    }
    // An entry with CRLF endings goes in with plain line feeds.
    if (line.ends_with('\r')) line.remove_suffix(1);
    added += pad;
    added += line;
    added += '\n';
  }

  std::string out;
  for (int i = 0; i < end; ++i) out += lines[static_cast<size_t>(i)];
  // The last item may end the file without a line feed; the first new line would then be glued to
  // it.
  if (out.empty() || out.back() != '\n') out += '\n';
  out += added;
  for (size_t i = static_cast<size_t>(end); i < lines.size(); ++i) out += lines[i];
  return out;
}

Error nothingChangedOutside(std::string_view oldText, std::string_view newText, size_t added) {
  const Error incomparable = Error::New("the document could not be compared after the change");
  auto oldRoot = comparableCatalogRoot(oldText);
  auto newRoot = comparableCatalogRoot(newText);
  if (!oldRoot || !newRoot) return incomparable;
  YAMLNode oldMap, newMap;
  oldMap.kind = newMap.kind = YAMLKind::Mapping;
  // A document without a root is compared as an empty mapping.
  if (*oldRoot) oldMap = std::move(**oldRoot);
  if (*newRoot) newMap = std::move(**newRoot);

  // The new providers list without the added items, stored back under
  // "providers" (a missing or non-list value counts as an empty list).
  YAMLNode list;
  list.kind = YAMLKind::Sequence;
  list.tag = "!!seq";
  YAMLNode* slot = nullptr;
  for (size_t i = 0; i + 1 < newMap.children.size(); i += 2)
    if (newMap.children[i].kind == YAMLKind::Scalar && newMap.children[i].value == "providers")
      slot = &newMap.children[i + 1];
  if (slot != nullptr && slot->kind == YAMLKind::Sequence) list = *slot;
  // This also keeps the subtraction below from wrapping around.
  if (list.children.size() < added) return Error::New("the entry would not land in the providers list");
  // Cutting from the tail relies on insertIntoProviders having added at the end of the list: of 5
  // items with 2 added, the first 3 remain and must equal the old ones.
  list.children.resize(list.children.size() - added);
  if (slot != nullptr) {
    *slot = std::move(list);
  } else {
    YAMLNode key;
    key.tag = "!!str";
    key.value = "providers";
    newMap.children.push_back(std::move(key));
    newMap.children.push_back(std::move(list));
  }

  std::string before, after;
  // An error from either call means that a document has no canonical text, and that is refused
  // rather than taken for equality.
  if (canonicalCatalogValue(oldMap, before) || canonicalCatalogValue(newMap, after)) return incomparable;
  if (before != after) return Error::New("the entry would change the catalog outside itself");
  return Error();
}

}  // namespace internal

}  // namespace vastolin::gateway
