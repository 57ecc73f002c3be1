/*
 * Turns a YAML tree into one string by recursion, so that two catalogs can be compared as plain
 * text. comparableCatalogRoot comes first: it parses the text and expands the aliases, because
 * canonicalCatalogValue knows only scalars, sequences and mappings and fails on any other node. On
 * an error the output may already hold the part written so far, so it is usable only after
 * success.
 */
#include "gateway/console/catalog_values.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vastolin::gateway::internal {

using base::Error;
using base::Fail;
using base::Result;
using base::YAMLKind;
using base::YAMLNode;

// Every part is length-prefixed, so distinct values never run together into
// one text.
Error canonicalCatalogValue(const YAMLNode& n, std::string& out) {
  // The kind letter and the byte count come first: "ab" as a string gives "s2:ab", while "a"
  // followed by "b" gives "s1:as1:b".
  auto counted = [&](char kind, std::string_view text) {
    out += kind;
    out += std::to_string(text.size());
    out += ':';
    out += text;
  };
  switch (n.kind) {
    case YAMLKind::Scalar: {
      if (n.IsNull()) {
        out += '~';
        return Error();
      }
      if (n.tag == "!!bool")
        if (auto b = n.AsBool()) {
          out += *b ? "T" : "F";
          return Error();
        }
      // Integers are written from their parsed value, so two spellings that AsInt reads as 16 both
      // give "i2:16". When AsInt yields nothing, control falls through to the tag and raw text
      // below.
      if (n.tag == "!!int")
        if (auto i = n.AsInt()) {
          counted('i', std::to_string(*i));
          return Error();
        }
      if (n.tag == "!!float")
        if (auto f = n.AsFloat()) {
          counted('f', fmt::format("{}", *f == 0 ? 0.0 : *f));  // -0 is 0
          return Error();
        }
      if (n.tag == "!!str") {
        counted('s', n.value);
        return Error();
      }
      // Other tags, and integers beyond 64 bits, as written.
      counted('t', n.tag);
      counted('v', n.value);
      return Error();
    }
    case YAMLKind::Sequence: {
      // The item count fixes where a nested sequence ends: [[a], b] starts "[1:2[1:1" and [[a, b]]
      // starts "[1:1[1:2", though the items after it read the same.
      counted('[', std::to_string(n.children.size()));
      for (const YAMLNode& item : n.children)
        if (Error err = canonicalCatalogValue(item, out)) return err;
      return Error();
    }
    case YAMLKind::Mapping: {
      std::vector<std::pair<std::string, std::string>> pairs;
      std::set<std::string> keys;
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        std::string key, value;
        if (Error err = canonicalCatalogValue(n.children[i], key)) return err;
        if (Error err = canonicalCatalogValue(n.children[i + 1], value)) return err;
        // Keys are compared in canonical form, so a plain and a quoted spelling of the same string
        // count as a repeat.
        if (!keys.insert(key).second) return Error::New("repeated mapping key");
        pairs.emplace_back(std::move(key), std::move(value));
      }
      // Sorting removes the written order. The keys are distinct here, so the values never decide
      // it.
      std::sort(pairs.begin(), pairs.end());
      counted('{', std::to_string(pairs.size()));
      for (const auto& [key, value] : pairs) out += key + value;
      return Error();
    }
    default:
      return Error::New("unexpected node");
  }
}

Result<std::optional<YAMLNode>> comparableCatalogRoot(std::string_view text) {
  auto doc = base::ParseYAML(text);
  if (!doc) return Fail(doc.error());
  const YAMLNode* root = doc->Root();
  // An empty or null document is a success without a value, which callers can tell from a parse
  // error.
  if (root == nullptr || root->IsNull()) return std::optional<YAMLNode>();
  auto expanded = base::ExpandYAMLAliases(*root);
  if (!expanded) return Fail(expanded.error());
  if (expanded->kind != YAMLKind::Mapping) return Fail(Error::New("not a mapping"));
  return std::optional<YAMLNode>(std::move(*expanded));
}

}  // namespace vastolin::gateway::internal
