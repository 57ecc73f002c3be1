// YAML documents as a node tree with exact source positions and styles,
// typed decoding of scalars in the YAML 1.2 core schema, and a writer for a
// single one-line scalar.
//
// The tree is built for in-place editing of files: every node reports where
// it starts and where its end mark lies. Lines count line feeds only (a file
// split after each "\n" has the same numbering) and columns count bytes, so
// `column - 1` indexes the bytes of the node's line. A UTF-8 byte order mark
// at the start of the text is skipped but still counted in offsets and in
// the first line's columns.
//
// Aliases stay Alias nodes in the tree; ExpandYAMLAliases resolves them under
// a node budget. Nesting deeper than kYAMLMaxDepth is refused while parsing.
//
// Thread safety: all functions are reentrant. A YAMLNode is a plain value:
// any number of threads may read one while none modifies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vastolin::base {

enum class YAMLKind { Document, Scalar, Sequence, Mapping, Alias };

// Scalars use the first five; sequences and mappings Block or Flow; a
// document is Block and an alias Plain.
enum class YAMLStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

// Deepest nesting of sequences and mappings that the parser accepts.
inline constexpr int kYAMLMaxDepth = 1000;
// Default budget of ExpandYAMLAliases, counted in nodes of the result.
inline constexpr size_t kYAMLMaxExpandedNodes = 100000;

// Position of a parse or decode failure; attached to every error of this
// file that has one (find it with err.As<YAMLErrorDetail>()).
struct YAMLErrorDetail : ErrorDetail {
  YAMLErrorDetail(int l, int c) : line(l), column(c) {}
  int line;
  int column;
};

struct YAMLNode {
  YAMLKind kind = YAMLKind::Scalar;
  YAMLStyle style = YAMLStyle::Plain;
  // The resolved tag: "!!str", "!!int", "!!float", "!!bool", "!!null",
  // "!!seq", "!!map" (core schema, or the explicit tag written as "!!x"); any
  // other explicit tag as libyaml expands it ("!custom"). Empty for
  // documents and aliases.
  std::string tag;
  bool tag_explicit = false;  // a tag was written in the source
  std::string anchor;         // "&name" without the "&", or empty
  std::string value;          // scalar text; for an alias the anchor name
  std::vector<YAMLNode> children;  // sequence items; mapping key, value, key, value...; a document's root
  int line = 0, column = 0;          // 1-based start
  int end_line = 0, end_column = 0;  // 1-based end mark
  size_t offset = 0, end_offset = 0; // byte offsets of the start and end marks

  // The value of the last entry whose key is a scalar equal to key; nullptr
  // when absent or when this is not a mapping.
  const YAMLNode* Get(std::string_view key) const;
  // A document's root node, or nullptr for an empty document or a non-document.
  const YAMLNode* Root() const;

  // Scalar decoding. Failures read "yaml: line N: cannot unmarshal !!str
  // `abc` into int" with the node's line; quoted values are shortened.
  bool IsNull() const;                      // !!null: plain ~, null, Null, NULL or empty
  Result<std::string> AsString() const;     // any scalar, the text as written
  Result<bool> AsBool() const;              // !!bool only: true/True/TRUE/false/False/FALSE
  Result<int64_t> AsInt(int64_t min = std::numeric_limits<int64_t>::min(),
                        int64_t max = std::numeric_limits<int64_t>::max()) const;
  Result<double> AsFloat() const;           // !!float or !!int; .inf, -.inf, .nan
  // The items of a sequence of scalars, each as AsString gives it.
  Result<std::vector<std::string>> AsStringList() const;

  // For a mapping: an error naming the first scalar key that appears twice
  // and the line of its first appearance; empty when keys are unique.
  Error CheckUniqueKeys() const;
};

// The first document of text; an empty Document node (no children) for a
// text without any document. Later documents are not read.
Result<YAMLNode> ParseYAML(std::string_view text);
// Every document of text, in order.
Result<std::vector<YAMLNode>> ParseYAMLDocuments(std::string_view text);
// The number of documents in text (0 for an empty text); an error when any
// document fails to parse.
Result<int> CountYAMLDocuments(std::string_view text);

// A sequence of strings that may be missing: nullopt when node is nullptr
// (absent key) or a null scalar; an empty vector for `[]`; an error for
// anything but a sequence of scalars.
Result<std::optional<std::vector<std::string>>> DecodeStringList(const YAMLNode* node);

// A copy of node with every alias replaced by a copy of the node its anchor
// names (copies keep the positions of that node and drop its anchor).
// Refuses unknown anchors, an anchor that contains an alias to itself, a
// result of more than max_nodes nodes, and nesting beyond kYAMLMaxDepth.
// Work and memory stay proportional to the input plus max_nodes.
Result<YAMLNode> ExpandYAMLAliases(const YAMLNode& node,
                                   size_t max_nodes = kYAMLMaxExpandedNodes);

// text as one YAML scalar on one line, without a line feed: plain exactly
// when it reads back as the same string in the core schema, otherwise
// quoted (double-quoted with escapes when it holds a line break). Every
// result is parsed back before it is returned; text that is not valid UTF-8
// fails.
Result<std::string> WriteYAMLScalar(std::string_view text);

}  // namespace vastolin::base
