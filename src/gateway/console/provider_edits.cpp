/*
 * Changes one provider of the catalog by altering only the lines it stands on, so that comments
 * and layout elsewhere stay as they were. SetProviderEnabled, EditProvider and RemoveProvider each
 * give mutateCatalog a build function that finds the entry with findProviderItem, makes the new
 * text from line and column positions in the old one, and returns it with a check. The check first
 * looks at the configuration read back, then has othersUnchanged compare both texts by value.
 * Positions hold for the old text only, so lines are added after the last position has been used.
 */
#include "gateway/console/provider_edits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/console/catalog_lines.h"
#include "gateway/console/catalog_values.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;
using base::YAMLKind;
using base::YAMLNode;
using base::YAMLStyle;

namespace {

// One change ready to write: the YAML key and the value as it will stand in
// the file.
struct field {
  // Spelled as in the catalog, such as base_url.
  std::string key;
  // Holds no line feed and brings its own quotes where it has them, so it can replace a span of a
  // line as it is.
  std::string text;
};

// The file's lines as texts that an edit may change.
std::vector<std::string> editableLines(std::string_view text) {
  // Each line keeps its own line ending, which is why joinEdited adds none and untouched lines
  // come out byte for byte.
  std::vector<std::string> out;
  for (std::string_view l : splitLines(text)) out.emplace_back(l);
  return out;
}

std::string joinEdited(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// A scalar written with no style flag at all: plain and untagged.
bool plainScalar(const YAMLNode& n) {
  return n.kind == YAMLKind::Scalar && n.style == YAMLStyle::Plain && !n.tag_explicit;
}

// The index of the item's last key equal to key, or -1.
int lastKey(const YAMLNode& item, std::string_view key) {
  // The result points at the key; its value is the next child.
  int found = -1;
  for (size_t i = 0; i + 1 < item.children.size(); i += 2)
    if (item.children[i].kind == YAMLKind::Scalar && item.children[i].value == key) found = static_cast<int>(i);
  return found;
}

// The providers of next whose name matches, letter case aside.
std::vector<const ProviderEntry*> named(const Config& next, std::string_view name) {
  // The pointers lead into next and are good only while it lives.
  std::vector<const ProviderEntry*> out;
  for (const ProviderEntry& p : next.settings().Providers)
    if (base::EqualFold(p.Name, name)) out.push_back(&p);
  return out;
}

// Shared by the checks on the configuration and by othersUnchanged, which counts the YAML items
// for itself.
Error providerCountChanged() { return Error::New("the edit would change the provider count"); }
Error editWithoutEffect() { return Error::New("the edit did not take effect"); }

// The item of the root's providers list that the edits change, and its
// position in that list.
struct foundItem {
  // A copy, since the parsed document ends with the lookup; its line and column still refer to the
  // text that was parsed.
  YAMLNode item;
  // Counts from 0 in the old list; othersUnchanged needs it to pair the items of both texts.
  size_t index = 0;
};

// The first entry whose name matches wins, letter case aside.
Result<foundItem> findProviderItem(std::string_view file, std::string_view name) {
  auto doc = base::ParseYAML(file);
  if (!doc || doc->Root() == nullptr)
    return Fail(Error::New("the catalog is not a YAML mapping, nothing was written"));
  const YAMLNode& root = *doc->Root();
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    if (root.children[i].kind != YAMLKind::Scalar || root.children[i].value != "providers") continue;
    const std::vector<YAMLNode>& items = root.children[i + 1].children;
    for (size_t at = 0; at < items.size(); ++at) {
      const YAMLNode& item = items[at];
      // An item that is not a mapping is passed over but still counted, so at stays the true
      // position in the list.
      for (size_t k = 0; item.kind == YAMLKind::Mapping && k + 1 < item.children.size(); k += 2)
        if (item.children[k].kind == YAMLKind::Scalar && item.children[k].value == "name" &&
            base::EqualFold(item.children[k + 1].value, name))
          return foundItem{item, at};
    }
  }
  return Fail(Error::New("no such provider in the catalog, nothing was written"));
}

// The items of the list under the root's providers key, taken out of it:
// the value is left an empty list, so that what stays of the root is
// everything outside the list. A value that is not a list (null when the
// last item is gone) holds no items. False when there is no such key.
bool takeProviders(YAMLNode& root, std::vector<YAMLNode>& items) {
  // With a repeated key the last one is taken.
  YAMLNode* value = nullptr;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2)
    if (root.children[i].kind == YAMLKind::Scalar && root.children[i].value == "providers")
      value = &root.children[i + 1];
  if (value == nullptr) return false;
  if (value->kind == YAMLKind::Sequence) items = std::move(value->children);
  YAMLNode empty;
  empty.kind = YAMLKind::Sequence;
  empty.tag = "!!seq";
  *value = std::move(empty);
  return true;
}

// item without the pairs whose key is one of keys.
YAMLNode withoutKeys(YAMLNode item, const std::vector<std::string>& keys) {
  // Used on both sides of a comparison: when an edit adds a tier that the old entry lacked,
  // dropping tier from both leaves equal items.
  std::vector<YAMLNode> kept;
  for (size_t i = 0; i + 1 < item.children.size(); i += 2) {
    const YAMLNode& key = item.children[i];
    // The test has to come before the moves below, because key refers to the node that they empty.
    if (key.kind == YAMLKind::Scalar && std::find(keys.begin(), keys.end(), key.value) != keys.end()) continue;
    kept.push_back(std::move(item.children[i]));
    kept.push_back(std::move(item.children[i + 1]));
  }
  item.children = std::move(kept);
  return item;
}

// False means either different or not comparable, and incomparable tells the two apart. It is set
// here but never cleared, so callers must start it at false.
bool sameCatalogValue(const YAMLNode& a, const YAMLNode& b, bool& incomparable) {
  std::string x, y;
  if (internal::canonicalCatalogValue(a, x) || internal::canonicalCatalogValue(b, y)) {
    incomparable = true;
    return false;
  }
  return x == y;
}

// The fields of an edit in the order they are written, each value a YAML
// scalar of one line.
Result<std::vector<field>> editFields(const ProviderEdit& edit) {
  std::vector<field> fields;
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"base_url", &edit.BaseURL}, {"model", &edit.Model}, {"tier", &edit.Tier}, {"api_key_env", &edit.APIKeyEnv}};
  for (const auto& [key, value] : texts) {
    // An unset value leaves the field alone, while one set to an empty text is still written.
    if (!value->has_value()) continue;
    // The writer quotes a line feed into an escape; a value that holds one
    // still needs more than one line in its natural form, and is refused.
    auto written = base::WriteYAMLScalar(**value);
    std::string text = written ? *written : std::string();
    while (text.ends_with('\n')) text.pop_back();
    if (!written || text.find('\n') != std::string::npos || (*value)->find('\n') != std::string::npos)
      return Fail(Error::New("a value cannot be written as a single-line scalar"));
    fields.push_back({key, std::move(text)});
  }
  if (edit.Priority) fields.push_back({"priority", std::to_string(*edit.Priority)});
  if (fields.empty()) return Fail(Error::New("nothing to change"));
  return fields;
}

Result<catalogChange> buildEnabled(std::string_view oldText, const Config& old, std::string name, bool on) {
  auto found = findProviderItem(oldText, name);
  if (!found) return Fail(found.error());
  const YAMLNode* item = &found->item;
  const YAMLNode* value = item->Get("enabled");
  // A missing key is refused here, not added as buildEdit does for its fields.
  if (value == nullptr)
    return Fail(Error::New("no such provider with an enabled value in the catalog, nothing was written"));
  // The replacement below takes the value's length for the length of its source text. That holds
  // for a plain scalar, but not for a quoted one, whose quotes are not part of the value.
  if (!plainScalar(*value)) return Fail(Error::New("the enabled value is not a plain true/false, nothing was written"));

  std::vector<std::string> lines = editableLines(oldText);
  // In "    enabled: true" the value is in column 14, so start is 13. A column below 1 gives npos,
  // which the bounds test below turns away before compare could throw on it.
  const size_t start = value->column > 0 ? static_cast<size_t>(value->column - 1) : std::string::npos;
  if (value->line < 1 || static_cast<size_t>(value->line) > lines.size() ||
      start > lines[static_cast<size_t>(value->line - 1)].size() ||
      lines[static_cast<size_t>(value->line - 1)].compare(start, value->value.size(), value->value) != 0)
    return Fail(Error::New("cannot locate the enabled value, nothing was written"));
  // Only the word itself is replaced, so a comment after it stays: the 4 characters of true from
  // 13 on become false.
  lines[static_cast<size_t>(value->line - 1)].replace(start, value->value.size(), on ? "true" : "false");

  const size_t count = old.settings().Providers.size();
  std::string text = joinEdited(lines);
  // The check outlives this call, so it owns the name and both texts.
  catalogCheck check = [count, name = std::move(name), on, oldCopy = std::string(oldText), newCopy = text,
                        index = found->index](const Config& next) -> Error {
    if (next.settings().Providers.size() != count) return providerCountChanged();
    // Each entry of that name has to show the wanted state, so a second one left in the other
    // state gets the change refused.
    for (const ProviderEntry* p : named(next, name))
      if (p->Enabled != on) return editWithoutEffect();
    return internal::othersUnchanged(oldCopy, newCopy, index, false, {"enabled"});
  };
  return catalogChange{std::move(text), std::move(check)};
}

Result<catalogChange> buildEdit(std::string_view oldText, const Config& old, std::string name,
                                const std::vector<field>& fields, const ProviderEdit& edit) {
  auto found = findProviderItem(oldText, name);
  if (!found) return Fail(found.error());
  const YAMLNode* item = &found->item;
  // A missing field is added as a line of its own, which does not fit inside a braced entry.
  if (item->style == YAMLStyle::Flow)
    return Fail(Error::New("the entry is written in flow style and cannot be edited in place, nothing was written"));

  std::vector<std::string> lines = editableLines(oldText);
  // Added keys must line up with the entry's first key, not with its dash: in "  - name: x" that
  // key is in column 5, which gives four blanks.
  const int firstColumn = item->children.empty() ? 1 : item->children.front().column;
  const std::string indent(static_cast<size_t>(std::max(firstColumn - 1, 0)), ' ');
  std::string collected;
  // Keys that exist are rewritten on their line at once, while missing ones are gathered. The
  // number of lines, and with it each position taken from the old text, therefore holds until the
  // loop is done.
  for (const field& f : fields) {
    const int k = lastKey(*item, f.key);
    if (k < 0) {
      collected += indent + f.key + ": " + f.text + "\n";
      continue;
    }
    const YAMLNode& key = item->children[static_cast<size_t>(k)];
    const YAMLNode& value = item->children[static_cast<size_t>(k) + 1];
    if (value.line != key.line || value.line < 1 || static_cast<size_t>(value.line) > lines.size())
      return Fail(Error::New(fmt::format("the {} value is not on its key's line, nothing was written", f.key)));
    std::string& line = lines[static_cast<size_t>(value.line - 1)];
    // The span includes the value's quotes, as f.text brings its own. What stands behind it on the
    // line, such as a comment, stays.
    auto span = internal::scalarSpan(line, value);
    if (!span) return Fail(Error::New(fmt::format("cannot locate the {} value, nothing was written", f.key)));
    line.replace(span->first, span->second - span->first, f.text);
  }
  if (!collected.empty()) {
    // lastLine measures the old text; the result still fits lines because the replacements brought
    // in no line feed.
    const int end = lastLine(oldText, *item);
    if (end < 1 || static_cast<size_t>(end) > lines.size())
      return Fail(Error::New("cannot locate the end of the entry, nothing was written"));
    std::string& last = lines[static_cast<size_t>(end - 1)];
    // An entry that ends the file without a line feed would otherwise run into the first added
    // key.
    if (!last.ends_with('\n')) last += '\n';
    // end counts from 1, so begin() + end is the place right after the entry's last line. All
    // added fields go in as one string that may hold several lines, which is fine because only
    // joinEdited reads lines from here on.
    lines.insert(lines.begin() + end, std::move(collected));
  }

  const size_t count = old.settings().Providers.size();
  // These are the keys that othersUnchanged must leave out when it compares the edited entry with
  // its old form.
  std::vector<std::string> written;
  for (const field& f : fields) written.push_back(f.key);
  std::string text = joinEdited(lines);
  catalogCheck check = [count, name = std::move(name), edit, oldCopy = std::string(oldText), newCopy = text,
                        index = found->index, written = std::move(written)](const Config& next) -> Error {
    if (next.settings().Providers.size() != count) return providerCountChanged();
    const std::vector<const ProviderEntry*> matches = named(next, name);
    if (matches.empty()) return Error::New("the edited provider is gone");
    // The old name still finds the entry because editFields has no name to write. The comparison
    // uses the submitted values, not the YAML text made from them, so it also proves that the
    // quoting reads back right.
    const ProviderEntry& p = *matches.front();
    if ((edit.BaseURL && p.BaseURL != *edit.BaseURL) || (edit.Model && p.Model != *edit.Model) ||
        (edit.Tier && p.Tier != *edit.Tier) || (edit.APIKeyEnv && p.APIKeyEnv != *edit.APIKeyEnv) ||
        (edit.Priority && p.Priority != *edit.Priority))
      return editWithoutEffect();
    return internal::othersUnchanged(oldCopy, newCopy, index, false, written);
  };
  return catalogChange{std::move(text), std::move(check)};
}

Result<catalogChange> buildRemove(std::string_view oldText, const Config& old, std::string name,
                                  const removalGuard& guard) {
  // The guard judges the configuration this removal starts from, before the entry is searched for,
  // and its refusal is passed on unchanged.
  if (guard)
    if (Error err = guard(old)) return Fail(err);
  auto found = findProviderItem(oldText, name);
  if (!found) return Fail(found.error());
  const YAMLNode* item = &found->item;
  const std::vector<std::string_view> lines = splitLines(oldText);
  const int end = lastLine(oldText, *item);
  // A negative end turns into a huge size_t and is refused as well. A flow entry may share its
  // line with others, which dropping whole lines would take along.
  if (item->line < 1 || static_cast<size_t>(end) > lines.size() || item->style == YAMLStyle::Flow)
    return Fail(Error::New("cannot locate the entry, nothing was written"));

  // The dash must stand on the entry's first line: a lone dash above it
  // would be left behind as an empty item.
  std::string_view marker = lines[static_cast<size_t>(item->line - 1)];
  // For "  - name: x" the item starts in column 5, so the text before it is "  - ", and without
  // its leading blanks that begins with the dash.
  marker = marker.substr(0, std::min(marker.size(), static_cast<size_t>(std::max(item->column - 1, 0))));
  while (!marker.empty() && marker.front() == ' ') marker.remove_prefix(1);
  if (!marker.starts_with('-')) return Fail(Error::New("cannot locate the entry's marker, nothing was written"));

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i)
    if (i + 1 < static_cast<size_t>(item->line) || i + 1 > static_cast<size_t>(end)) text += lines[i];

  const size_t expected = old.settings().Providers.size() - 1;
  catalogCheck check = [expected, name = std::move(name), oldCopy = std::string(oldText), newCopy = text,
                        index = found->index](const Config& next) -> Error {
    const size_t left = next.settings().Providers.size();
    if (left != expected)
      return Error::New(fmt::format("the removal would leave {} providers, expected {}", left, expected));
    // Only one entry is cut out, so a second one under the same name makes the removal fail here.
    if (!named(next, name).empty()) return Error::New("the provider is still present");
    return internal::othersUnchanged(oldCopy, newCopy, index, true, {});
  };
  return catalogChange{std::move(text), std::move(check)};
}

}  // namespace

Error SetProviderEnabled(const std::string& home, std::string_view name, bool on, const restrictFunc& restrict,
                         const catalogWriteSettings& settings) {
  return mutateCatalog(
      home, restrict,
      [&](std::string_view oldText, const Config& old) { return buildEnabled(oldText, old, std::string(name), on); },
      settings);
}

Error EditProvider(const std::string& home, std::string_view name, const ProviderEdit& edit,
                   const restrictFunc& restrict, const catalogWriteSettings& settings) {
  // The values are turned into YAML ahead of mutateCatalog, so an empty edit or a value of several
  // lines is refused before the catalog is touched.
  auto fields = editFields(edit);
  if (!fields) return fields.error();
  return mutateCatalog(
      home, restrict,
      [&](std::string_view oldText, const Config& old) {
        // The fields say what to write and edit says what must be read back, so the build needs
        // both.
        return buildEdit(oldText, old, std::string(name), *fields, edit);
      },
      settings);
}

Error RemoveProvider(const std::string& home, std::string_view name, const restrictFunc& restrict,
                     const removalGuard& guard, const catalogWriteSettings& settings) {
  return mutateCatalog(
      home, restrict,
      [&](std::string_view oldText, const Config& old) {
        return buildRemove(oldText, old, std::string(name), guard);
      },
      settings);
}

namespace internal {

// index is the changed entry's position in the old list, and written names the keys in which that
// entry may differ.
Error othersUnchanged(std::string_view oldText, std::string_view newText, size_t index, bool removed,
                      const std::vector<std::string>& written) {
  const Error incomparable = Error::New("the document could not be compared after the change");
  auto oldRoot = comparableCatalogRoot(oldText);
  auto newRoot = comparableCatalogRoot(newText);
  if (!oldRoot || !newRoot || !*oldRoot || !*newRoot) return incomparable;
  std::vector<YAMLNode> before, after;
  // Taking the lists out leaves an empty one in each root, which the last comparison relies on.
  // The index test also proves that before is not empty, so the subtraction below cannot wrap
  // around.
  if (!takeProviders(**oldRoot, before) || !takeProviders(**newRoot, after) || index >= before.size())
    return incomparable;
  if (after.size() != before.size() - (removed ? 1 : 0)) return providerCountChanged();

  bool failed = false;
  for (size_t i = 0; i < before.size(); ++i) {
    if (i == index) continue;
    // After a removal the items behind the gap move up by one: with entry 1 of 4 gone, before[2]
    // is compared with after[1].
    const YAMLNode& next = after[removed && i > index ? i - 1 : i];
    if (sameCatalogValue(before[i], next, failed)) continue;
    // failed was still false before this pair, so finding it set means that the pair could not be
    // compared, not that it differs.
    if (failed) return incomparable;
    const YAMLNode* name = before[i].Get("name");
    return Error::New(fmt::format("the edit would alter the existing provider {}",
                                  base::Quote(name != nullptr ? name->value : std::string())));
  }
  // A removed entry has no counterpart in the new list, so this comparison is made for edits only.
  if (!removed && !sameCatalogValue(withoutKeys(before[index], written), withoutKeys(after[index], written), failed))
    return failed ? incomparable : Error::New("the edit would change other values of the edited provider");
  // The lists are empty now: what is left is everything outside them.
  if (!sameCatalogValue(**oldRoot, **newRoot, failed))
    return failed ? incomparable : Error::New("the edit would change the catalog outside the providers list");
  return Error();
}

// The same lookup as the edits use, without the position in the list.
Result<YAMLNode> providerItem(std::string_view file, std::string_view name) {
  auto found = findProviderItem(file, name);
  if (!found) return Fail(found.error());
  return std::move(found->item);
}

// Gives byte offsets into line, the second one past the value's last byte, quotes included.
// Without a result the value was not found exactly where the node says, and buildEdit then refuses
// the edit.
std::optional<std::pair<size_t, size_t>> scalarSpan(std::string_view line, const YAMLNode& node) {
  if (node.kind != YAMLKind::Scalar || node.tag_explicit || node.column < 1) return std::nullopt;
  const size_t start = static_cast<size_t>(node.column - 1);
  if (start > line.size()) return std::nullopt;
  switch (node.style) {
    case YAMLStyle::Plain: {
      const size_t end = start + node.value.size();
      // The value must stand here letter for letter, so a plain one folded over several lines is
      // not found: its joined text is nowhere on this line.
      if (end > line.size() || line.substr(start, node.value.size()) != node.value) return std::nullopt;
      return std::pair{start, end};
    }
    case YAMLStyle::DoubleQuoted:
      if (line.substr(start, 1) != "\"") return std::nullopt;
      for (size_t i = start + 1; i < line.size(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value.
        if (line[i] == '\\') {
          ++i;
        } else if (line[i] == '"') {
          return std::pair{start, i + 1};
        }
      }
      // Without a closing quote on this line the value runs on to a later one and cannot be
      // replaced here.
      return std::nullopt;
    case YAMLStyle::SingleQuoted:
      if (line.substr(start, 1) != "'") return std::nullopt;
      for (size_t i = start + 1; i < line.size(); ++i) {
        if (line[i] != '\'') continue;
        // Two quotes in a row stand for one and do not end the value. In "    model: 'it''s'" the
        // value starts at 11, the pair at 14 and 15 is stepped over, and the quote at 17 gives the
        // span 11 to 18.
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
          continue;
        }
        return std::pair{start, i + 1};
      }
      return std::nullopt;
    // Block texts end up here, as their content stands on the lines below the key.
    default:
      return std::nullopt;
  }
}

}  // namespace internal

}  // namespace vastolin::gateway
