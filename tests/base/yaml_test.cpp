/*
 * Feeds literal YAML texts to the reader and compares the resulting trees, byte positions, tags,
 * typed values and exact error messages, then feeds strings to the scalar writer and reads its
 * output back. Most tests go through MustParse, which turns a text into a tree, and then look
 * nodes up with Root and Get; ValueOf wraps that for a single value. Aliases stay as nodes of
 * their own until ExpandYAMLAliases builds a second tree, so the alias tests parse first and
 * expand after. Pointers from Root and Get refer into the tree they came from, which therefore
 * stays in a local variable while they are used.
 */
#include "base/yaml.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

// Returns the tree by value, so gtest's ASSERT macros, which need a void function, cannot be used
// here. A failed parse is recorded with ADD_FAILURE and the caller goes on with a default node,
// which is why callers check Root() before they follow it.
YAMLNode MustParse(std::string_view text) {
  auto doc = ParseYAML(text);
  if (!doc) {
    ADD_FAILURE() << "parse failed: " << doc.error().Message();
    return YAMLNode{};
  }
  return std::move(*doc);
}

// The bytes that a node's start and end marks enclose.
std::string_view Span(std::string_view text, const YAMLNode& n) {
  // The end mark is exclusive, so the difference of the two offsets is the length that substr
  // wants. The result is a view into text and must not outlive it.
  return text.substr(n.offset, n.end_offset - n.offset);
}

// The trailing numbers are the line numbers that the position checks rely on, so a line added or
// removed here shifts the expected values of all nodes below it. Lengths matter too: changing the
// spacing or a key moves the expected columns.
const char kCatalog[] =
    "# gateway settings\n"                          // 1
    "mode: auto\n"                                  // 2
    "coding_clients: [claude, codex]\n"             // 3
    "providers:\n"                                  // 4
    "  - name: alpha\n"                             // 5
    "    base_url: https://alpha.example/v1\n"      // 6
    "    enabled: true   # keep\n"                  // 7
    "    priority: 2\n"                             // 8
    "  - name: 'beta'\n"                            // 9
    "    base_url: \"http://127.0.0.1:11434/v1\"\n" // 10
    "    label: {\"Zo\xC3\xAB\": \xC3\xBC, k: v}\n" // 11
    "    enabled: off\n"                            // 12
    "notes: |\n"                                    // 13
    "  line one\n"                                  // 14
    "  line two\n";                                 // 15

// Lines and columns count from 1, offsets from 0, and an end column is one past the last byte. A
// collection starts at its own first token, not at the key that holds it: a block sequence at its
// first dash, a block mapping at its first key, a flow collection at its bracket.
TEST(YAMLTree, PositionsOfCatalogNodes) {
  std::string_view text = kCatalog;
  YAMLNode doc = MustParse(text);
  ASSERT_EQ(doc.kind, YAMLKind::Document);
  const YAMLNode* root = doc.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, YAMLKind::Mapping);
  EXPECT_EQ(root->style, YAMLStyle::Block);
  EXPECT_EQ(root->line, 2);
  EXPECT_EQ(root->column, 1);

  const YAMLNode* clients = root->Get("coding_clients");
  ASSERT_NE(clients, nullptr);
  EXPECT_EQ(clients->style, YAMLStyle::Flow);
  EXPECT_EQ(clients->line, 3);
  // The text "coding_clients: " takes 16 bytes, so the bracket stands in column 17; the list is 15
  // bytes long, which puts the exclusive end at 17 + 15 = 32.
  EXPECT_EQ(clients->column, 17);
  EXPECT_EQ(Span(text, *clients), "[claude, codex]");
  EXPECT_EQ(clients->end_line, 3);
  EXPECT_EQ(clients->end_column, 32);

  const YAMLNode* providers = root->Get("providers");
  ASSERT_NE(providers, nullptr);
  ASSERT_EQ(providers->kind, YAMLKind::Sequence);
  ASSERT_EQ(providers->children.size(), 2u);
  EXPECT_EQ(providers->line, 5);
  EXPECT_EQ(providers->column, 3);  // the first dash

  const YAMLNode& alpha = providers->children[0];
  EXPECT_EQ(alpha.kind, YAMLKind::Mapping);
  EXPECT_EQ(alpha.line, 5);
  EXPECT_EQ(alpha.column, 5);  // the first key
  const YAMLNode* enabled = alpha.Get("enabled");
  ASSERT_NE(enabled, nullptr);
  EXPECT_EQ(enabled->line, 7);
  EXPECT_EQ(enabled->column, 14);
  EXPECT_EQ(enabled->end_line, 7);
  EXPECT_EQ(enabled->end_column, 18);
  EXPECT_EQ(Span(text, *enabled), "true");  // the comment is not part of it

  const YAMLNode& beta = providers->children[1];
  const YAMLNode* name = beta.Get("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->value, "beta");
  EXPECT_EQ(name->style, YAMLStyle::SingleQuoted);
  EXPECT_EQ(Span(text, *name), "'beta'");
  const YAMLNode* url = beta.Get("base_url");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->style, YAMLStyle::DoubleQuoted);
  EXPECT_EQ(Span(text, *url), "\"http://127.0.0.1:11434/v1\"");

  // Columns count bytes: after two two-byte characters the columns run two
  // ahead of the character count, and column - 1 indexes the line.
  const YAMLNode* label = beta.Get("label");
  ASSERT_NE(label, nullptr);
  const YAMLNode* v = label->Get("k");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->line, 11);
  size_t line11 = text.find("    label:");
  EXPECT_EQ(v->offset, text.find("v}"));
  EXPECT_EQ(static_cast<size_t>(v->column - 1), v->offset - line11);
  EXPECT_EQ(Span(text, *label), "{\"Zo\xC3\xAB\": \xC3\xBC, k: v}");

  // Marks after the non-ASCII line still line up.
  const YAMLNode* off = beta.Get("enabled");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->line, 12);
  EXPECT_EQ(off->column, 14);
  EXPECT_EQ(Span(text, *off), "off");

  const YAMLNode* notes = root->Get("notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->style, YAMLStyle::Literal);
  EXPECT_EQ(notes->value, "line one\nline two\n");
  // A literal block starts at its bar on the key's line, not at its first line of content, and it
  // runs to the end of the last content line, here the end of the text.
  EXPECT_EQ(notes->line, 13);
  EXPECT_EQ(notes->end_offset, text.size());
}

// Each offset is the sum of the bytes before the value. With plain line feeds that is 5 for the
// first line and 3 for "b: ", so 8; a carriage return adds one, a byte order mark three, and the
// three-byte euro sign two more than the one-byte digit it replaces.
TEST(YAMLTree, LinesFollowLineFeedsAndBytes) {
  struct Case {
    const char* name;
    std::string text;
    int line, column;
    size_t offset;
  };
  // Position of the value of key "b" in each text.
  const std::vector<Case> cases = {
      {"lf", "a: 1\nb: xy\n", 2, 4, 8},
      {"crlf", "a: 1\r\nb: xy\r\n", 2, 4, 9},
      // The byte order mark is skipped but keeps its three bytes.
      {"bom", "\xEF\xBB\xBF" "a: 1\nb: xy\n", 2, 4, 11},
      {"multibyte before", "a: \xE2\x82\xAC\nb: xy\n", 2, 4, 10},
      {"multibyte same line", "{a: \xE2\x82\xAC, b: xy}", 1, 13, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YAMLNode doc = MustParse(c.text);
    ASSERT_NE(doc.Root(), nullptr);
    const YAMLNode* b = doc.Root()->Get("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, "xy");
    EXPECT_EQ(b->line, c.line);
    EXPECT_EQ(b->column, c.column);
    EXPECT_EQ(b->offset, c.offset);
    EXPECT_EQ(b->end_offset, c.offset + 2);
  }

  // On the mark's own line its three bytes count towards the column as well, so the first key is
  // at offset 3 and column 4. The literal is split after the mark because a hex escape would
  // otherwise take the letter a as a further digit.
  YAMLNode bom = MustParse("\xEF\xBB\xBF" "a: 1\n");
  const YAMLNode& key = bom.Root()->children[0];
  EXPECT_EQ(key.line, 1);
  EXPECT_EQ(key.column, 4);
  EXPECT_EQ(key.offset, 3u);
}

TEST(YAMLTree, StylesKindsAndTags) {
  const char* text =
      "plain: a\n"
      "single: 'b'\n"
      "double: \"c\"\n"
      "literal: |\n"
      "  d\n"
      "folded: >\n"
      "  e\n"
      "  f\n"
      "block_seq:\n"
      "  - 1\n"
      "flow_seq: [1, 2]\n"
      "block_map:\n"
      "  k: v\n"
      "flow_map: {k: v}\n"
      "tagged: !!str 123\n"
      "custom: !thing x\n"
      "tagged_map: !!map {}\n";
  YAMLNode doc = MustParse(text);
  const YAMLNode* root = doc.Root();
  ASSERT_NE(root, nullptr);
  struct Case {
    const char* key;
    YAMLKind kind;
    YAMLStyle style;
    const char* tag;
    bool explicit_tag;
    const char* value;
  };
  // A scalar without a tag gets the one its content resolves to, with tag_explicit false. A
  // written tag wins over the content: 123 under !!str stays a string, and the unknown !thing is
  // kept as it stands. Collections have an empty value. In the folded case the break between e and
  // f becomes a space while the final line feed stays.
  const std::vector<Case> cases = {
      {"plain", YAMLKind::Scalar, YAMLStyle::Plain, "!!str", false, "a"},
      {"single", YAMLKind::Scalar, YAMLStyle::SingleQuoted, "!!str", false, "b"},
      {"double", YAMLKind::Scalar, YAMLStyle::DoubleQuoted, "!!str", false, "c"},
      {"literal", YAMLKind::Scalar, YAMLStyle::Literal, "!!str", false, "d\n"},
      {"folded", YAMLKind::Scalar, YAMLStyle::Folded, "!!str", false, "e f\n"},
      {"block_seq", YAMLKind::Sequence, YAMLStyle::Block, "!!seq", false, ""},
      {"flow_seq", YAMLKind::Sequence, YAMLStyle::Flow, "!!seq", false, ""},
      {"block_map", YAMLKind::Mapping, YAMLStyle::Block, "!!map", false, ""},
      {"flow_map", YAMLKind::Mapping, YAMLStyle::Flow, "!!map", false, ""},
      {"tagged", YAMLKind::Scalar, YAMLStyle::Plain, "!!str", true, "123"},
      {"custom", YAMLKind::Scalar, YAMLStyle::Plain, "!thing", true, "x"},
      {"tagged_map", YAMLKind::Mapping, YAMLStyle::Flow, "!!map", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const YAMLNode* n = root->Get(c.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, c.kind);
    EXPECT_EQ(n->style, c.style);
    EXPECT_EQ(n->tag, c.tag);
    EXPECT_EQ(n->tag_explicit, c.explicit_tag);
    EXPECT_EQ(n->value, c.value);
  }
  EXPECT_EQ(root->Get("flow_seq")->children.size(), 2u);
  EXPECT_EQ(root->Get("missing"), nullptr);
  EXPECT_EQ(root->Get("plain")->Get("a"), nullptr);  // not a mapping
}

TEST(YAMLTree, EmptyInputsGiveEmptyDocument) {
  // A text without a document is no parse error: MustParse succeeds and the null Root is what
  // tells the caller that there is nothing to read.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    SCOPED_TRACE(text);
    YAMLNode doc = MustParse(text);
    EXPECT_EQ(doc.kind, YAMLKind::Document);
    EXPECT_EQ(doc.Root(), nullptr);
  }
  // An explicit empty document holds a null scalar.
  YAMLNode doc = MustParse("---\n");
  ASSERT_NE(doc.Root(), nullptr);
  EXPECT_TRUE(doc.Root()->IsNull());
}

// Parsing accepts a repeated key and keeps both entries, so a caller that wants to refuse
// duplicates has to call CheckUniqueKeys itself.
TEST(YAMLTree, LastDuplicateKeyWinsAndIsReported) {
  YAMLNode doc = MustParse("a: 1\nb: 2\na: 3\n");
  const YAMLNode* root = doc.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Get("a")->value, "3");
  Error err = root->CheckUniqueKeys();
  // An Error tests true when it holds an error, the reverse of the parse results, which test true
  // on success.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: line 3: mapping key `a` already defined at line 1");
  EXPECT_FALSE(MustParse("a: 1\nb: 2\n").Root()->CheckUniqueKeys());
}

TEST(YAMLDocuments, CountsAndSplits) {
  struct Case {
    const char* text;
    int count;
  };
  // A "---" opens a document even when nothing follows it, so two bare markers count as two. The
  // "..." line ends a document without opening another, which leaves the sixth case at three.
  const std::vector<Case> cases = {
      {"", 0},
      {"# nothing\n", 0},
      {"a: 1\n", 1},
      {"---\na: 1\n", 1},
      {"---\na: 1\n---\nb: 2\n", 2},
      {"a: 1\n---\nb: 2\n...\n---\nc: 3\n", 3},
      {"---\n---\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = CountYAMLDocuments(c.text);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.count);
    auto docs = ParseYAMLDocuments(c.text);
    ASSERT_TRUE(docs);
    EXPECT_EQ(static_cast<int>(docs->size()), c.count);
  }

  auto docs = ParseYAMLDocuments("---\na: 1\n---\nb: 2\n");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].Root()->Get("b")->line, 4);  // positions count from the start of the text

  // ParseYAML reads the first document only.
  YAMLNode first = MustParse("a: 1\n---\nb: 2\n");
  EXPECT_NE(first.Root()->Get("a"), nullptr);
  EXPECT_EQ(first.Root()->Get("b"), nullptr);

  // A broken later document fails the count.
  auto bad = CountYAMLDocuments("a: 1\n---\nb: [1,\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("yaml: line 4: ")) << bad.error().Message();
}

TEST(YAMLErrors, ParseErrorsNameTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    int line;
  };
  const std::vector<Case> cases = {
      {"mapping value", "a: 1\nb: 2\nc: d: e\n",
       "yaml: line 3: mapping values are not allowed in this context", 3},
      {"unclosed flow", "a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'", 2},
      {"tab indent", "a: 1\n\tb: 2\n", "yaml: line 2: found a tab character that violates indentation", 2},
      {"sequence then mapping", "- a\nb: 1\n", "yaml: line 2: did not find expected '-' indicator", 2},
      {"invalid utf-8", "a: 1\nb: \"\xFF\"\n", "yaml: line 2: invalid leading UTF-8 octet", 2},
      {"nul byte", std::string("a: 1\nb: x\0y\n", 12), "yaml: line 2: control characters are not allowed", 2},
      {"utf-16 bom", "\xFF\xFE" "a: 1\n", "yaml: line 1: invalid leading UTF-8 octet", 1},
      {"unknown alias", "a: 1\nb: *nope\n", "yaml: line 2: unknown anchor `nope` referenced", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYAML(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), c.message);
    // The detail object carries the position as numbers, so callers need not take it from the
    // message text.
    const auto* where = doc.error().As<YAMLErrorDetail>();
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->line, c.line);
    // Counting refuses the same texts, so it does more than look for document markers.
    EXPECT_FALSE(CountYAMLDocuments(c.text));
  }
}

TEST(YAMLErrors, NestingBeyondLimitIsRefused) {
  // Puts depth openers before a single x and as many closers after it: depth 2 with brackets gives
  // "[[x]]".
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "x";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit is inclusive: this depth parses, and one level more is refused below.
  EXPECT_TRUE(ParseYAML(nested(kYAMLMaxDepth, "[", "]")));
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> bombs = {
      {"flow", nested(kYAMLMaxDepth + 1, "[", "]")},
      {"flow mappings", nested(kYAMLMaxDepth + 1, "{a: ", "}")},
      {"block sequences", nested(kYAMLMaxDepth + 1, "- ", "")},
      {"unclosed", std::string(1 << 20, '[')},
  };
  for (const auto& c : bombs) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYAML(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), "yaml: line 1: exceeded max depth of 1000");
  }
}

TEST(YAMLAliases, StayAliasesUntilExpanded) {
  const char* text =
      "base: &b\n"
      "  k: v\n"
      "copy: *b\n"
      "word: &w hello\n"
      "again: *w\n";
  YAMLNode doc = MustParse(text);
  const YAMLNode* root = doc.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Get("base")->anchor, "b");
  const YAMLNode* copy = root->Get("copy");
  // An unexpanded alias holds the anchor's name as its value and has no children, so code that
  // walks the tree sees neither the target's content nor its kind.
  ASSERT_EQ(copy->kind, YAMLKind::Alias);
  EXPECT_EQ(copy->value, "b");
  EXPECT_EQ(copy->line, 3);
  EXPECT_TRUE(copy->children.empty());
  auto s = root->Get("again")->AsString();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "yaml: line 5: cannot unmarshal unexpanded alias `w` into string");

  auto expanded = ExpandYAMLAliases(doc);
  ASSERT_TRUE(expanded) << expanded.error().Message();
  const YAMLNode* r = expanded->Root();
  ASSERT_NE(r, nullptr);
  const YAMLNode* c = r->Get("copy");
  ASSERT_EQ(c->kind, YAMLKind::Mapping);
  EXPECT_EQ(c->Get("k")->value, "v");
  // The copy takes over the content but not the anchor, so the name b is still defined just once
  // in the expanded tree.
  EXPECT_EQ(c->anchor, "");
  EXPECT_EQ(r->Get("base")->anchor, "b");
  EXPECT_EQ(r->Get("again")->AsString().value(), "hello");
}

// An alias binds to the nearest definition before it. A table of anchors filled in before any
// alias is resolved would give "two" for both.
TEST(YAMLAliases, LaterAnchorRedefinitionDoesNotRebindEarlierAliases) {
  YAMLNode doc = MustParse("a: &x one\nb: *x\nc: &x two\nd: *x\n");
  auto expanded = ExpandYAMLAliases(doc);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->Root()->Get("b")->value, "one");
  EXPECT_EQ(expanded->Root()->Get("d")->value, "two");
}

TEST(YAMLAliases, ExpansionIsBounded) {
  // Nine levels of ten aliases each: 10^9 nodes if expanded naively.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Writes lines such as "b: &b [*a, *a, ...]", where each level refers ten times to the one
  // before it. The parse stays small because the aliases are single nodes; the growth comes with
  // the expansion.
  for (char level = 'b'; level <= 'i'; ++level) {
    char prev = static_cast<char>(level - 1);
    laughs += fmt::format("{}: &{} [", level, level);
    for (int i = 0; i < 10; ++i) laughs += fmt::format("{}*{}", i ? ", " : "", prev);
    laughs += "]\n";
  }
  YAMLNode doc = MustParse(laughs);
  auto expanded = ExpandYAMLAliases(doc);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().Message(), "yaml: line 1: aliases expand to more than 100000 nodes");

  // The budget counts nodes of the result: here 1 document + 1 mapping +
  // 2 keys + 2 sequences of three scalars = 12.
  YAMLNode small = MustParse("a: &a [x, y, z]\nb: *a\n");
  // Each sequence counts as 1 + 3 = 4 nodes, so the sum is 1 + 1 + 2 + 8 = 12. A budget equal to
  // the size is enough and one less fails.
  EXPECT_FALSE(ExpandYAMLAliases(small, 11));
  EXPECT_TRUE(ExpandYAMLAliases(small, 12));

  // An anchor that contains itself.
  YAMLNode self = MustParse("a: &a [1, *a]\n");
  // The parser accepts an alias inside its own anchor, as the name is known by then. Expansion has
  // to spot the loop by itself and names the anchor instead of running until the node budget is
  // gone.
  auto loop = ExpandYAMLAliases(self);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "yaml: line 1: anchor `a` value contains itself");

  // Aliases may not build nesting deeper than the parser accepts: each
  // anchor here nests the previous one 450 levels deeper, so the text stays
  // within the limit while its expansion goes past it.
  std::string chain = "- &a0 x\n";
  // After expansion the anchors are about 450, 900 and 1350 levels deep, so the third one passes
  // 1000. The result has only a few thousand nodes, far below the node budget, so it is the depth
  // check that must stop it.
  for (int i = 1; i <= 3; ++i) {
    chain += fmt::format("- &a{}\n  ", i);
    for (int j = 0; j < 450; ++j) chain += "- ";
    chain += fmt::format("*a{}\n", i - 1);
  }
  YAMLNode deep_doc = MustParse(chain);
  auto too_deep = ExpandYAMLAliases(deep_doc);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Message(), "yaml: line 1: aliases expand beyond max depth of 1000");
}

// The scalar under key "v" of a one-line document.
YAMLNode ValueOf(const std::string& yaml) {
  YAMLNode doc = MustParse("v: " + yaml + "\n");
  if (!doc.Root() || !doc.Root()->Get("v")) {
    ADD_FAILURE() << "no value in " << yaml;
    return YAMLNode{};
  }
  // Returns a copy, since the tree that owns the node is gone once this function returns.
  return *doc.Root()->Get("v");
}

TEST(YAMLDecode, CoreSchemaResolution) {
  struct Case {
    const char* yaml;
    const char* tag;
  };
  // Plain scalars resolve by their text, quoted ones are strings. The keywords count in three
  // spellings, such as true, True and TRUE, but not tRUE. A written tag overrides the quotes, as
  // in !!int "5", and a lone "!" makes the plain 12 a string.
  const std::vector<Case> cases = {
      {"off", "!!str"},        {"on", "!!str"},         {"yes", "!!str"},
      {"no", "!!str"},         {"y", "!!str"},          {"2024-01-02", "!!str"},
      {"1_000", "!!str"},      {"0b101", "!!str"},      {"0x", "!!str"},
      {"0xG", "!!str"},        {"1.2.3", "!!str"},      {"inf", "!!str"},
      {"\"true\"", "!!str"},   {"'true'", "!!str"},     {"\"123\"", "!!str"},
      {"\"null\"", "!!str"},   {"true", "!!bool"},      {"True", "!!bool"},
      {"TRUE", "!!bool"},      {"false", "!!bool"},     {"tRUE", "!!str"},
      {"~", "!!null"},         {"null", "!!null"},      {"Null", "!!null"},
      {"NULL", "!!null"},      {"", "!!null"},          {"nULL", "!!str"},
      {"123", "!!int"},        {"-5", "!!int"},         {"+7", "!!int"},
      {"0x1F", "!!int"},       {"0o17", "!!int"},       {"-0x10", "!!int"},
      {"1.5", "!!float"},      {"1e3", "!!float"},      {"-2.5E-3", "!!float"},
      {".5", "!!float"},       {"1.", "!!float"},       {".inf", "!!float"},
      {"-.Inf", "!!float"},    {".NaN", "!!float"},     {"!!str 123", "!!str"},
      {"!!int \"5\"", "!!int"}, {"! 12", "!!str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    YAMLNode n = ValueOf(c.yaml);
    EXPECT_EQ(n.tag, c.tag);
    EXPECT_EQ(n.IsNull(), std::string_view(c.tag) == "!!null");
  }
}

TEST(YAMLDecode, BooleansAreOnlyCoreBooleans) {
  EXPECT_EQ(ValueOf("true").AsBool().value(), true);
  EXPECT_EQ(ValueOf("FALSE").AsBool().value(), false);
  EXPECT_EQ(ValueOf("!!bool \"true\"").AsBool().value(), true);
  // A boolean needs both the tag and a core word. The quoted "true" has the word but resolves to
  // !!str; "!!bool yes" has the tag but not the word.
  for (const char* text : {"off", "on", "yes", "no", "\"true\"", "'false'", "1", "!!bool yes"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ValueOf(text).AsBool());
    EXPECT_TRUE(ValueOf(text).AsString());  // every scalar is also text
  }
  EXPECT_EQ(ValueOf("off").AsString().value(), "off");
  EXPECT_EQ(ValueOf("2024-01-02").AsString().value(), "2024-01-02");
  EXPECT_EQ(ValueOf("'true'").AsString().value(), "true");

  auto err = ValueOf("off").AsBool();
  EXPECT_EQ(err.error().Message(), "yaml: line 1: cannot unmarshal !!str `off` into bool");
}

TEST(YAMLDecode, Integers) {
  struct Case {
    const char* yaml;
    int64_t value;
  };
  // The lowest value has a magnitude one above INT64_MAX, so it cannot be read as a positive
  // number and then negated. Signs also go with a base prefix: -0x10 is -16, and 0o17 is 8 + 7 =
  // 15.
  const std::vector<Case> ok = {
      {"0", 0},
      {"123", 123},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"0x1F", 31},
      {"0xff", 255},
      {"0o17", 15},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"!!int \"5\"", 5},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.yaml);
    auto v = ValueOf(c.yaml).AsInt();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.value);
  }
  // Sixteen hex digits of F must fail and not wrap round to -1. A float is refused even when it is
  // whole, as 1.0 is, and an explicit !!int does not help a text that is no number.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "0xFFFFFFFFFFFFFFFF",
                          "99999999999999999999999", "\"123\"", "'5'", "!!str 123", "1.0", "1e3",
                          "abc", "!!int \"abc\"", "!!int \"\"", "~", "[1]", "{a: 1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValueOf(bad).AsInt());
  }
  // Caller ranges.
  EXPECT_TRUE(ValueOf("900").AsInt(0, 900));
  // Both bounds are inclusive: 900 passes, while 901 and -1 are errors and are not clamped.
  EXPECT_FALSE(ValueOf("901").AsInt(0, 900));
  EXPECT_FALSE(ValueOf("-1").AsInt(0, 900));
}

TEST(YAMLDecode, ErrorsNameLineAndValue) {
  const char* text =
      "a: 1\n"
      "b:\n"
      "  c: 2\n"
      "  d: abc\n"
      "  e: [1]\n";
  YAMLNode doc = MustParse(text);
  const YAMLNode* b = doc.Root()->Get("b");
  EXPECT_EQ(b->Get("d")->AsInt().error().Message(),
            "yaml: line 4: cannot unmarshal !!str `abc` into int");
  EXPECT_EQ(b->Get("e")->AsString().error().Message(), "yaml: line 5: cannot unmarshal !!seq into string");
  EXPECT_EQ(b->AsBool().error().Message(), "yaml: line 3: cannot unmarshal !!map into bool");
  Error err = b->Get("d")->AsInt().error();
  const auto* where = err.As<YAMLErrorDetail>();
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->line, 4);
  EXPECT_EQ(where->column, 6);

  // A long value is shortened and a back-quote in it cannot end the quoted run.
  std::string long_value = "x`" + std::string(200, 'y');
  auto msg = ValueOf(long_value).AsInt().error().Message();
  // Of the 202 bytes the message keeps the first 64, which are x, the replaced back-quote and 62
  // times y, and then adds three dots.
  EXPECT_EQ(msg, "yaml: line 1: cannot unmarshal !!str `x'" + std::string(62, 'y') + "...` into int");
  // The decoded value holds a real line feed, which the message writes as an escape again so that
  // it stays on one line.
  EXPECT_EQ(ValueOf("\"two\\nlines\"").AsBool().error().Message(),
            "yaml: line 1: cannot unmarshal !!str `two\\nlines` into bool");
}

TEST(YAMLDecode, Floats) {
  struct Case {
    const char* yaml;
    double value;
  };
  // Integers are accepted as floats too, in hex as well, so 0x10 gives 16.
  const std::vector<Case> ok = {
      {"1.5", 1.5}, {"-2.5e-3", -0.0025}, {"+1e3", 1000}, {".5", 0.5}, {"1.", 1},
      {"42", 42},   {"0x10", 16},         {".inf", INFINITY}, {"-.INF", -INFINITY},
      {"!!float \"2.25\"", 2.25},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.yaml);
    auto v = ValueOf(c.yaml).AsFloat();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.value);
  }
  // NaN compares unequal to itself, so it cannot go through the table's EXPECT_EQ.
  auto nan = ValueOf(".nan").AsFloat();
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // 1e999 does not fit a double and is an error, not infinity; infinity has to be written as .inf.
  for (const char* bad : {"\"1.5\"", "abc", "1e999", "true", "~", "!!float x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValueOf(bad).AsFloat());
  }
}

// The result has two layers. The outer one fails when the node is not a list of scalars; the inner
// optional is unset for a missing key or a null and set, though empty, for "[]". DecodeStringList
// takes a pointer, so the null that Get returns for a missing key can be passed straight in.
TEST(YAMLDecode, StringListsTellEmptyFromAbsentAndNull) {
  const char* text =
      "empty: []\n"
      "null_value:\n"
      "tilde: ~\n"
      "items: [a, 'b', 3, off]\n"
      "block:\n"
      "  - x\n"
      "  - \"y z\"\n"
      "nested: [[a]]\n"
      "map: {a: 1}\n"
      "scalar: \"x\"\n";
  YAMLNode doc = MustParse(text);
  const YAMLNode* root = doc.Root();

  auto empty = DecodeStringList(root->Get("empty"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  for (const char* key : {"absent", "null_value", "tilde"}) {
    SCOPED_TRACE(key);
    auto none = DecodeStringList(root->Get(key));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }

  auto items = DecodeStringList(root->Get("items"));
  ASSERT_TRUE(items);
  // Elements are taken as their text whatever they resolve to, so the integer 3 becomes "3".
  EXPECT_EQ(**items, (std::vector<std::string>{"a", "b", "3", "off"}));
  auto block = root->Get("block")->AsStringList();
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (std::vector<std::string>{"x", "y z"}));

  for (const char* key : {"nested", "map", "scalar"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(DecodeStringList(root->Get(key)));
  }
  // The outer list is fine; the error is about its element, which is a sequence where a string is
  // wanted.
  EXPECT_EQ(DecodeStringList(root->Get("nested")).error().Message(),
            "yaml: line 8: cannot unmarshal !!seq into string");
}

TEST(YAMLWriter, RoundTripsAndQuotesExactlyWhenNeeded) {
  struct Case {
    std::string text;
    bool plain;
  };
  // A text may stay plain when the reader would give back the same string. So off and yes need no
  // quotes, since they are not booleans here, while true and 123 do. Position decides for
  // indicators: "a:b" and "-x" are plain, "a: b", "a:" and "- x" are not.
  const std::vector<Case> cases = {
      {"abc", true},
      {"hello world", true},
      {"https://api.example.com/v1", true},
      {"gpt-4o-mini", true},
      {"a:b", true},
      {"-x", true},
      {"x-", true},
      {"foo#bar", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", true},
      {"2024-01-02", true},
      {"off", true},
      {"yes", true},
      {"1.2.3", true},
      {"OPENAI_API_KEY", true},
      {"true", false},
      {"True", false},
      {"FALSE", false},
      {"123", false},
      {"-5", false},
      {"0x1F", false},
      {"0o17", false},
      {"1e3", false},
      {"1.5", false},
      {".inf", false},
      {"-.inf", false},
      {".nan", false},
      {"null", false},
      {"Null", false},
      {"~", false},
      {"", false},
      {"a: b", false},
      {"a:", false},
      {" lead", false},
      {"trail ", false},
      {"#x", false},
      {"x #y", false},
      {"-", false},
      {"- x", false},
      {"---", false},
      {"--- x", false},
      {"...", false},
      {"[a]", false},
      {"{a}", false},
      {",x", false},
      {"*a", false},
      {"&a", false},
      {"!tag", false},
      {"%x", false},
      {"@x", false},
      {"`x", false},
      {"|", false},
      {">", false},
      {"? x", false},
      {"'q'", false},
      {"\"dq\"", false},
      {"it's", true},
      {"say \"hi\"", true},
      {"back\\slash", true},
      {"tab\there", false},
      {"line1\nline2", false},
      {"trailing\n", false},
      {"a\r\nb", false},
      {"ls\xE2\x80\xA8here", false},
      {std::string("nul\0byte", 8), false},
      {"\xEF\xBB\xBF" "bom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto written = WriteYAMLScalar(c.text);
    ASSERT_TRUE(written) << written.error().Message();
    // Even a value with line feeds in it is written on one line, with escapes, so it can replace a
    // scalar in a file without regard to indentation.
    EXPECT_EQ(written->find('\n'), std::string::npos) << *written;
    EXPECT_EQ(*written == c.text, c.plain) << *written;
    // Read back as a value inside a mapping, the way an edited file holds it.
    YAMLNode doc = MustParse("key: " + *written + "\n");
    const YAMLNode* v = doc.Root() ? doc.Root()->Get("key") : nullptr;
    ASSERT_NE(v, nullptr) << *written;
    // The tag is the check that catches missing quotes: an unquoted 123 would read back with the
    // right text but as an integer.
    EXPECT_EQ(v->tag, "!!str") << *written;
    EXPECT_EQ(v->value, c.text) << *written;
  }
}

TEST(YAMLWriter, FormsOfQuotedValues) {
  EXPECT_EQ(WriteYAMLScalar("true").value(), "\"true\"");
  EXPECT_EQ(WriteYAMLScalar("").value(), "\"\"");
  EXPECT_EQ(WriteYAMLScalar("line1\nline2").value(), "\"line1\\nline2\"");
  // A long value stays on one line.
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  words += "end";
  // The text is 100 * 5 + 3 = 503 bytes long and comes back unchanged, so length alone causes
  // neither folding nor quotes.
  EXPECT_EQ(WriteYAMLScalar(words).value(), words);
  std::string long_lines = words + "\n" + words;
  auto written = WriteYAMLScalar(long_lines);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find('\n'), std::string::npos);

  // Bytes that are not valid UTF-8 give an error and no replacement character. The second case is
  // a lead byte whose continuation byte is missing at the end of the text.
  EXPECT_FALSE(WriteYAMLScalar("bad \xFF utf-8"));
  EXPECT_FALSE(WriteYAMLScalar("\xC3"));
}

}  // namespace
}  // namespace vastolin::base
