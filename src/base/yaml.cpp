/*
 * Turns YAML text into a tree of nodes by feeding libyaml's events through a stack of open
 * collections, and decodes, expands and writes values of that tree. ParseStream is the core: the
 * public parse functions hand it a callback and differ in what they do with a finished document.
 * Marks from libyaml pass through Positions, so nodes and errors carry byte offsets and lines
 * split at line feeds. Plain scalars get their tag while parsing, and the typed accessors test
 * that tag before converting the text. Alias expansion binds, measures and then copies a finished
 * tree, while the scalar writer parses its own output to prove that it reads back.
 */
#include "base/yaml.h"

#include "base/text.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vastolin::base {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
// Longest quoted value shown in a decoding error.
constexpr size_t kMaxShownValue = 64;

Error PositionedError(int line, int column, std::string message) {
  return Error::WithDetail(fmt::format("yaml: line {}: {}", line, message),
                           std::make_shared<YAMLErrorDetail>(line, column));
}

// The value as an error shows it: shortened, on one line, and with
// back-quotes replaced so that the quoted run is exactly the value.
std::string ShownValue(std::string_view v) {
  // Taken before v is replaced by its shortened form, since afterwards nothing would tell that a
  // tail is gone. A value of exactly 64 bytes is not marked as cut.
  bool cut = v.size() > kMaxShownValue;
  v = CutUTF8(v, kMaxShownValue);
  std::string out;
  for (char c : v) {
    if (c == '`') out += '\'';
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  if (cut) out += "...";
  return out;
}

// ---------------------------------------------------------------------------
// Positions. libyaml counts characters and treats CR, NEL, LS and PS as line
// breaks too; editing needs byte offsets and lines split at line feeds, so
// every mark is turned into a byte offset and then into line and column here.

class Positions {
 public:
  // body is the text handed to libyaml, which starts base bytes into text.
  Positions(std::string_view text, size_t base) : text_(text), body_(text.substr(base)), base_(base) {
    // In pure ASCII a character index equals a byte index, so ByteOffset can answer with one
    // addition and leave the cursor alone.
    ascii_ = std::all_of(body_.begin(), body_.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Offset 0 is entered first, so the list is never empty and stays sorted. The text "a\nb"
    // gives 0 and 2.
    line_starts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i)
      if (text_[i] == '\n') line_starts_.push_back(i + 1);
  }

  // Byte offset in text of libyaml's character index.
  size_t ByteOffset(size_t char_index) {
    if (ascii_) return base_ + std::min(char_index, body_.size());
    // Marks arrive almost in order, so a cursor that walks from the last
    // answer costs little in total.
    while (char_ < char_index && byte_ < body_.size()) {
      // The bound matters when the last character is cut short: its lead byte may promise more
      // bytes than are left, and byte_ must not pass the end of body_.
      byte_ = std::min(body_.size(), byte_ + Utf8Width(body_[byte_]));
      ++char_;
    }
    while (char_ > char_index && byte_ > 0) {
      // Going back one character means skipping the continuation bytes (10xxxxxx) until a byte
      // that starts a character is reached.
      do {
        --byte_;
      } while (byte_ > 0 && (static_cast<unsigned char>(body_[byte_]) & 0xC0) == 0x80);
      --char_;
    }
    return base_ + byte_;
  }

  // 1-based line and byte column of a byte offset in text.
  std::pair<int, int> LineColumn(size_t offset) const {
    offset = std::min(offset, text_.size());
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    size_t line = static_cast<size_t>(it - line_starts_.begin());  // >= 1
    size_t column = offset - line_starts_[line - 1] + 1;
    return {Clamp(line), Clamp(column)};
  }

  // Start is converted before end so that the cursor in ByteOffset mostly moves forward. For a
  // collection the end set here is provisional, because its start event knows nothing of where it
  // closes.
  void Mark(const yaml_mark_t& start, const yaml_mark_t& end, YAMLNode& node) {
    node.offset = ByteOffset(start.index);
    std::tie(node.line, node.column) = LineColumn(node.offset);
    MarkEnd(end, node);
  }
  // Also called alone when a document or collection closes, to replace the provisional end with
  // the real one.
  void MarkEnd(const yaml_mark_t& end, YAMLNode& node) {
    node.end_offset = ByteOffset(end.index);
    std::tie(node.end_line, node.end_column) = LineColumn(node.end_offset);
  }

 private:
  // Length of a character judged by its first byte. A byte that cannot start a character counts as
  // 1, so the cursor in ByteOffset advances even over malformed text.
  static size_t Utf8Width(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
  }
  static int Clamp(size_t v) {
    return static_cast<int>(std::min<size_t>(v, std::numeric_limits<int>::max()));
  }

  // Both views borrow the caller's text, which must outlive this object.
  std::string_view text_;
  std::string_view body_;
  size_t base_;
  bool ascii_ = true;
  // char_ and byte_ describe the same place in body_, once in characters and once in bytes, and
  // have to move together. They stay 0 when the text is ASCII.
  size_t char_ = 0;
  size_t byte_ = 0;
  std::vector<size_t> line_starts_;
};

// ---------------------------------------------------------------------------
// Core schema resolution of plain scalars.

bool IsDigits(std::string_view s, int base) {
  // Refusing the empty text is what keeps a lone "-" or "+" from passing as an integer once
  // SplitInt has removed the sign.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Splits an optional sign and the base prefix off an integer text; false
// when the text is not an integer of the core schema.
bool SplitInt(std::string_view s, bool& negative, int& base, std::string_view& digits) {
  // For "-0x1F" this gives negative, base 16 and the digits "1F". The outputs are set even when
  // the result is false, and digits is a view into the caller's text, not a copy.
  negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  base = 10;
  // The size test leaves a bare "0x" in base 10, where the x then fails the digit check. A leading
  // zero alone does not change the base, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  digits = s;
  return IsDigits(s, base);
}

bool IsCoreInt(std::string_view s) {
  bool negative;
  int base;
  std::string_view digits;
  return SplitInt(s, negative, base, digits);
}

bool IsCoreInfinity(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

bool IsCoreNaN(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloatNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  // Consumes a run of digits from i and returns its length, so that each place below can decide
  // whether an empty run is allowed.
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    // A leading point needs digits after it, which refuses "." and ".e5", while the branch below
    // accepts "1." with nothing after the point.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text something other
    // than a number.
    if (digits() == 0) return false;
  }
  return i == n;
}

bool IsCoreNull(std::string_view s) {
  // The empty text counts as null, which is how a key with nothing after its colon gets its tag.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsCoreBool(std::string_view s, bool& value) {
  // The comma expression stores the value and then returns true. When no spelling matches, value
  // is left as it was.
  if (s == "true" || s == "True" || s == "TRUE") return value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return value = false, true;
  return false;
}

// The order decides the tag: "12" also fits the float pattern, so the integer test must come
// first. Text that fits nothing, such as "yes", is a string.
const char* ResolvePlain(std::string_view s) {
  bool b;
  if (IsCoreNull(s)) return "!!null";
  if (IsCoreBool(s, b)) return "!!bool";
  if (IsCoreInt(s)) return "!!int";
  if (IsCoreFloatNumber(s) || IsCoreInfinity(s) || IsCoreNaN(s)) return "!!float";
  return "!!str";
}

// The tag as this tree shows it: yaml.org tags shortened to "!!x", the
// non-specific "!" resolved to the kind's own tag.
std::string ShortTag(const yaml_char_t* tag, const char* nonspecific) {
  // For example "tag:yaml.org,2002:int" becomes "!!int", while a tag outside that prefix is kept
  // in full.
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t == "!") return nonspecific;
  if (t.starts_with(kCorePrefix)) return "!!" + std::string(t.substr(kCorePrefix.size()));
  return std::string(t);
}

// ---------------------------------------------------------------------------
// Parsing.

class EventParser {
 public:
  // The result is remembered because the destructor may delete the parser only if it was set up.
  // Callers have to test ok() before using get().
  EventParser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_;
};

// Owns one libyaml event. live is set after a successful parse, so a failed one is not deleted,
// and the destructor releases the event on every early return from the loop in ParseStream.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

Error ParserError(const yaml_parser_t& p, Positions& pos, size_t base) {
  if (p.error == YAML_MEMORY_ERROR) return Error::New("yaml: out of memory");
  std::string problem = p.problem ? p.problem : "unknown problem parsing the text";
  // Reader errors come with a byte offset into the text given to libyaml, so only base is added.
  // Other errors carry a mark counted in characters and need the conversion.
  size_t offset = p.error == YAML_READER_ERROR ? base + p.problem_offset
                                               : pos.ByteOffset(p.problem_mark.index);
  auto [line, column] = pos.LineColumn(offset);
  return PositionedError(line, column, std::move(problem));
}

YAMLStyle ScalarStyle(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YAMLStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YAMLStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YAMLStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YAMLStyle::Folded;
    default: return YAMLStyle::Plain;
  }
}

// A missing anchor becomes the empty string, which the rest of the code reads as "no anchor".
std::string Anchor(const yaml_char_t* a) {
  return a ? std::string(reinterpret_cast<const char*>(a)) : std::string();
}

// Parses text and hands each finished document to on_document, which
// returns false to stop reading.
Error ParseStream(std::string_view text, const std::function<bool(YAMLNode&&)>& on_document) {
  // The mark is cut from what libyaml sees but kept in the text given to Positions, so offsets
  // still fit the caller's text: after a byte order mark the first character is at offset 3.
  size_t base = text.starts_with(kBOM) ? kBOM.size() : 0;
  std::string_view body = text.substr(base);
  Positions pos(text, base);

  EventParser parser;
  if (!parser.ok()) return Error::New("yaml: out of memory");
  // libyaml would skip a byte order mark without counting it, so it is
  // taken off above; with the encoding fixed libyaml guesses nothing, and a
  // UTF-16 text fails as invalid UTF-8.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(body.data()),
                               body.size());

  // The bottom entry is the document and those above it are open collections, innermost last. A
  // node moves into its parent's children once it is complete, so a pointer to an entry here does
  // not stay valid.
  std::vector<YAMLNode> stack;  // open document and collections
  std::unordered_set<std::string> anchors;  // defined so far in this document

  auto append = [&](YAMLNode&& node) { stack.back().children.push_back(std::move(node)); };
  auto define = [&](const std::string& anchor) {
    if (!anchor.empty()) anchors.insert(anchor);
  };

  for (;;) {
    // Declared inside the loop so that each event is released before the next one is parsed.
    // Whatever a node needs from it must be copied out first.
    Event ev;
    if (!yaml_parser_parse(parser.get(), &ev.e)) return ParserError(*parser.get(), pos, base);
    ev.live = true;
    const yaml_event_t& e = ev.e;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return Error();
      case YAML_DOCUMENT_START_EVENT: {
        YAMLNode doc;
        doc.kind = YAMLKind::Document;
        doc.style = YAMLStyle::Block;
        pos.Mark(e.start_mark, e.end_mark, doc);
        stack.clear();
        stack.push_back(std::move(doc));
        // Anchors hold within one document, so an alias in the next one must not find them.
        anchors.clear();
        break;
      }
      case YAML_DOCUMENT_END_EVENT: {
        // By now the collections must have been closed and moved into their parents, leaving just
        // the document.
        if (stack.size() != 1) return Error::New("yaml: unbalanced document events");
        YAMLNode doc = std::move(stack.back());
        stack.clear();
        pos.MarkEnd(e.end_mark, doc);
        // When the callback declines, reading ends here with success and the rest of the text is
        // not parsed, so an error further on goes unreported.
        if (!on_document(std::move(doc))) return Error();
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (stack.empty()) return Error::New("yaml: scalar outside a document");
        YAMLNode node;
        node.kind = YAMLKind::Scalar;
        node.style = ScalarStyle(e.data.scalar.style);
        // The length is passed because a double-quoted scalar may contain a zero byte, where a
        // plain C string copy would stop.
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node.anchor = Anchor(e.data.scalar.anchor);
        // An explicit tag wins and is not compared with the text here, which is why the accessors
        // check the text again. Without one, only plain style is resolved: 12 is "!!int" but '12'
        // is "!!str".
        if (e.data.scalar.tag) {
          node.tag_explicit = true;
          node.tag = ShortTag(e.data.scalar.tag, "!!str");
        } else if (node.style == YAMLStyle::Plain) {
          node.tag = ResolvePlain(node.value);
        } else {
          node.tag = "!!str";
        }
        pos.Mark(e.start_mark, e.end_mark, node);
        define(node.anchor);
        append(std::move(node));
        break;
      }
      case YAML_ALIAS_EVENT: {
        if (stack.empty()) return Error::New("yaml: alias outside a document");
        YAMLNode node;
        node.kind = YAMLKind::Alias;
        node.value = Anchor(e.data.alias.anchor);
        pos.Mark(e.start_mark, e.end_mark, node);
        // Events come in document order, so an alias must follow its anchor. An alias inside its
        // own anchored collection, as in &a [*a], passes this test because the anchor is recorded
        // when the collection opens. AliasExpander refuses it later.
        if (!anchors.contains(node.value))
          return PositionedError(node.line, node.column,
                                 fmt::format("unknown anchor `{}` referenced", ShownValue(node.value)));
        append(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.empty()) return Error::New("yaml: collection outside a document");
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        YAMLNode node;
        node.kind = seq ? YAMLKind::Sequence : YAMLKind::Mapping;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        node.style = flow ? YAMLStyle::Flow : YAMLStyle::Block;
        node.anchor = Anchor(anchor);
        const char* own = seq ? "!!seq" : "!!map";
        node.tag_explicit = tag != nullptr;
        node.tag = tag ? ShortTag(tag, own) : own;
        // Done before the depth test because its error reports this node's line and column. With
        // kYAMLMaxDepth collections open the stack has one entry more, for the document, and the
        // next collection is refused.
        pos.Mark(e.start_mark, e.end_mark, node);
        // The stack holds the document plus the open collections.
        if (stack.size() > static_cast<size_t>(kYAMLMaxDepth))
          return PositionedError(node.line, node.column,
                                 fmt::format("exceeded max depth of {}", kYAMLMaxDepth));
        define(node.anchor);
        stack.push_back(std::move(node));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // A closing collection needs a parent below it to be appended to, so at least two entries
        // must be present.
        if (stack.size() < 2) return Error::New("yaml: unbalanced collection events");
        YAMLNode node = std::move(stack.back());
        stack.pop_back();
        pos.MarkEnd(e.end_mark, node);
        append(std::move(node));
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding helpers.

const char* KindTag(const YAMLNode& n) {
  switch (n.kind) {
    case YAMLKind::Document: return "document";
    case YAMLKind::Sequence: return "!!seq";
    case YAMLKind::Mapping: return "!!map";
    default: return "";
  }
}

Error CannotUnmarshal(const YAMLNode& n, std::string_view into) {
  if (n.kind == YAMLKind::Scalar)
    return PositionedError(n.line, n.column,
                           fmt::format("cannot unmarshal {} `{}` into {}", n.tag,
                                       ShownValue(n.value), into));
  if (n.kind == YAMLKind::Alias)
    return PositionedError(n.line, n.column,
                           fmt::format("cannot unmarshal unexpanded alias `{}` into {}",
                                       ShownValue(n.value), into));
  return PositionedError(n.line, n.column, fmt::format("cannot unmarshal {} into {}", KindTag(n), into));
}

bool HasTag(const YAMLNode& n, std::string_view tag) {
  // The kind is tested too because a sequence or mapping can carry an explicit scalar tag.
  return n.kind == YAMLKind::Scalar && n.tag == tag;
}

}  // namespace

const YAMLNode* YAMLNode::Get(std::string_view key) const {
  if (kind != YAMLKind::Mapping) return nullptr;
  // The loop runs to the end rather than stopping at a match, so the last of several equal keys
  // wins. Keys are compared by text alone, which makes 1 and "1" the same key. The returned
  // pointer leads into this node's children and lasts only as long as they do.
  const YAMLNode* found = nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2)
    if (children[i].kind == YAMLKind::Scalar && children[i].value == key) found = &children[i + 1];
  return found;
}

const YAMLNode* YAMLNode::Root() const {
  // A document without content has no root, so callers must expect null even after a successful
  // parse.
  if (kind != YAMLKind::Document || children.empty()) return nullptr;
  return &children.front();
}

bool YAMLNode::IsNull() const { return HasTag(*this, "!!null"); }

Result<std::string> YAMLNode::AsString() const {
  // Accepts a scalar of whatever tag and returns its text unchanged: 12 gives "12", and a null
  // written as ~ gives "~".
  if (kind != YAMLKind::Scalar) return Fail(CannotUnmarshal(*this, "string"));
  return value;
}

Result<bool> YAMLNode::AsBool() const {
  bool b;
  // The text is checked as well as the tag, because an explicit tag can sit on text that does not
  // fit it: "!!bool yes" is an error.
  if (!HasTag(*this, "!!bool") || !IsCoreBool(value, b)) return Fail(CannotUnmarshal(*this, "bool"));
  return b;
}

Result<int64_t> YAMLNode::AsInt(int64_t min, int64_t max) const {
  bool negative;
  int base;
  std::string_view digits;
  if (!HasTag(*this, "!!int") || !SplitInt(value, negative, base, digits))
    return Fail(CannotUnmarshal(*this, "int"));
  uint64_t magnitude = 0;
  // The sign and base prefix are already gone, so the magnitude is read unsigned, which leaves
  // room for the one negative value that has no positive counterpart. Digits beyond 64 bits come
  // back as an error code.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Fail(CannotUnmarshal(*this, "int"));
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  int64_t v;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return Fail(CannotUnmarshal(*this, "int"));
    // A magnitude of 9223372036854775808 does not fit int64_t, so it cannot be cast and negated.
    // It is valid only with a minus sign and is mapped straight to the minimum.
    v = magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return Fail(CannotUnmarshal(*this, "int"));
    v = static_cast<int64_t>(magnitude);
  }
  // Both bounds are inclusive, and a number outside them gives the same message as text that is no
  // integer.
  if (v < min || v > max) return Fail(CannotUnmarshal(*this, "int"));
  return v;
}

Result<double> YAMLNode::AsFloat() const {
  // Integers are accepted as floats and go through AsInt so that the prefixed forms work too: 0x10
  // gives 16.0.
  if (HasTag(*this, "!!int")) {
    auto i = AsInt();
    if (!i) return Fail(CannotUnmarshal(*this, "float"));
    return static_cast<double>(*i);
  }
  if (!HasTag(*this, "!!float")) return Fail(CannotUnmarshal(*this, "float"));
  std::string_view s = value;
  if (IsCoreNaN(s)) return std::numeric_limits<double>::quiet_NaN();
  if (IsCoreInfinity(s))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  // std::from_chars would also take spellings such as "inf" and "nan". Testing the core pattern
  // first keeps out words that the schema does not know.
  if (!IsCoreFloatNumber(s)) return Fail(CannotUnmarshal(*this, "float"));
  // The schema allows a leading plus but std::from_chars does not. A minus sign can stay.
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // A number outside the range of double, such as 1e999, ends here as an error rather than as
  // infinity.
  if (ec != std::errc() || end != s.data() + s.size()) return Fail(CannotUnmarshal(*this, "float"));
  return d;
}

Result<std::vector<std::string>> YAMLNode::AsStringList() const {
  if (kind != YAMLKind::Sequence) return Fail(CannotUnmarshal(*this, "[]string"));
  std::vector<std::string> out;
  out.reserve(children.size());
  for (const auto& item : children) {
    auto s = item.AsString();
    // The first item that is not a scalar fails the whole list, and its error keeps the position
    // of that item, not of the list.
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Error YAMLNode::CheckUniqueKeys() const {
  if (kind != YAMLKind::Mapping) return Error();
  // The keys are views into the children, which do not change during the loop. Just this mapping
  // is checked; nested mappings need their own call.
  std::unordered_map<std::string_view, const YAMLNode*> seen;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    const YAMLNode& k = children[i];
    if (k.kind != YAMLKind::Scalar) continue;
    // emplace leaves an existing entry in place, so after a clash it still points to the first
    // definition, whose line goes into the message.
    auto [it, fresh] = seen.emplace(k.value, &k);
    if (!fresh)
      return PositionedError(k.line, k.column,
                             fmt::format("mapping key `{}` already defined at line {}",
                                         ShownValue(k.value), it->second->line));
  }
  return Error();
}

Result<std::optional<std::vector<std::string>>> DecodeStringList(const YAMLNode* node) {
  // A missing or null node gives an empty optional, which callers can tell apart from [], where
  // the optional holds an empty list.
  if (node == nullptr || node->IsNull()) return std::optional<std::vector<std::string>>();
  auto list = node->AsStringList();
  if (!list) return Fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<YAMLNode> ParseYAML(std::string_view text) {
  try {
    std::optional<YAMLNode> first;
    Error err = ParseStream(text, [&](YAMLNode&& doc) {
      first = std::move(doc);
      // One document is enough, so parsing stops as soon as it is complete.
      return false;
    });
    if (err) return Fail(err);
    if (first) return std::move(*first);
    YAMLNode empty;
    empty.kind = YAMLKind::Document;
    empty.style = YAMLStyle::Block;
    empty.line = empty.column = empty.end_line = empty.end_column = 1;
    return empty;
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("yaml: out of memory"));
  }
}

Result<std::vector<YAMLNode>> ParseYAMLDocuments(std::string_view text) {
  try {
    std::vector<YAMLNode> docs;
    Error err = ParseStream(text, [&](YAMLNode&& doc) {
      docs.push_back(std::move(doc));
      return true;
    });
    if (err) return Fail(err);
    return docs;
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("yaml: out of memory"));
  }
}

Result<int> CountYAMLDocuments(std::string_view text) {
  try {
    int count = 0;
    Error err = ParseStream(text, [&](YAMLNode&&) {
      // The count stops at the largest int instead of overflowing. Reading goes on regardless,
      // because an error in a later document must still fail the call.
      if (count < std::numeric_limits<int>::max()) ++count;
      return true;
    });
    if (err) return Fail(err);
    return count;
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("yaml: out of memory"));
  }
}

// ---------------------------------------------------------------------------
// Alias expansion. Aliases are bound to their anchors in document order
// first; the size and depth of each anchored node's expansion are then
// computed once and reused, so a "billion laughs" text is refused after
// work proportional to its length rather than to its expansion.

namespace {

// Serves a single Run, whose steps depend on each other: Bind records what each alias means,
// Measure and Copy look that up. The maps are keyed by node address, so the tree must not move or
// change meanwhile.
class AliasExpander {
 public:
  explicit AliasExpander(size_t max_nodes) : max_nodes_(max_nodes) {}

  Result<YAMLNode> Run(const YAMLNode& root) {
    if (Error err = Bind(root, 0)) return Fail(err);
    Extent ext = Measure(root, 0);
    // Where Measure gave up it returned a placeholder depth of 0, so the flag has to override the
    // computed depth.
    if (too_deep_) ext.depth = static_cast<size_t>(kYAMLMaxDepth) + 1;
    if (ext.depth > static_cast<size_t>(kYAMLMaxDepth))
      return Fail(PositionedError(root.line, root.column,
                                  fmt::format("aliases expand beyond max depth of {}", kYAMLMaxDepth)));
    if (ext.size > max_nodes_)
      return Fail(PositionedError(root.line, root.column,
                                  fmt::format("aliases expand to more than {} nodes", max_nodes_)));
    // Copying recurses and allocates in step with the expansion, so it may start only after both
    // limits have been checked.
    return Copy(root);
  }

 private:
  // Nodes and collection nesting of an expansion.
  struct Extent {
    size_t size;
    size_t depth;
  };

  Error Bind(const YAMLNode& n, int depth) {
    if (depth > kYAMLMaxDepth + 2)
      return PositionedError(n.line, n.column, fmt::format("exceeded max depth of {}", kYAMLMaxDepth));
    if (n.kind == YAMLKind::Document) anchors_.clear();
    if (n.kind == YAMLKind::Alias) {
      auto it = anchors_.find(n.value);
      if (it == anchors_.end())
        return PositionedError(n.line, n.column,
                               fmt::format("unknown anchor `{}` referenced", ShownValue(n.value)));
      // open_ holds the nodes on the path from the root to this alias. A target among them would
      // have to contain itself, and its expansion would never end.
      if (open_.contains(it->second))
        return PositionedError(n.line, n.column,
                               fmt::format("anchor `{}` value contains itself", ShownValue(n.value)));
      // The alias is tied to the node its name means at this point, so reusing the name later does
      // no harm: [&a 1, *a, &a 2, *a] expands to 1, 1, 2, 2.
      target_[&n] = it->second;
      targets_.insert(it->second);
      return Error();
    }
    // Recorded before the children are visited, so that an alias inside this node finds it and is
    // reported as containing itself instead of as unknown.
    if (!n.anchor.empty()) anchors_[n.anchor] = &n;
    open_.insert(&n);
    for (const auto& c : n.children)
      if (Error err = Bind(c, depth + 1)) return err;
    open_.erase(&n);
    return Error();
  }

  // Extent of n's expansion, saturated just past the limits. Every alias
  // target is measured once. level is the nesting of n in the expansion:
  // chained aliases can nest far deeper than the text, so the walk stops
  // (and the expansion fails) once it passes the limit.
  Extent Measure(const YAMLNode& node, size_t level) {
    if (too_deep_ || level > static_cast<size_t>(kYAMLMaxDepth) + 2) {
      too_deep_ = true;
      return Extent{1, 0};
    }
    const YAMLNode* n = node.kind == YAMLKind::Alias ? target_.at(&node) : &node;
    // An extent is relative to its node and does not depend on level, so a stored one holds
    // wherever the node is used. An alias and its target share the entry because n is already
    // resolved.
    if (auto it = memo_.find(n); it != memo_.end()) return it->second;
    Extent ext{1, 0};
    for (const auto& c : n->children) {
      Extent ce = Measure(c, level + 1);
      // Capping at one past the limit still shows that it was exceeded, without letting the sum
      // keep growing. A sequence of ten aliases to a sequence of ten scalars, itself of size 11,
      // measures 1 + 10 * 11 = 111.
      ext.size = std::min(ext.size + ce.size, max_nodes_ + 1);
      ext.depth = std::max(ext.depth, ce.depth);
    }
    if (n->kind == YAMLKind::Sequence || n->kind == YAMLKind::Mapping)
      ext.depth = std::min(ext.depth + 1, static_cast<size_t>(kYAMLMaxDepth) + 1);
    // Storing alias targets is enough: another node is reached again only through a target around
    // it, and that one answers from the map.
    if (targets_.contains(n)) memo_.emplace(n, ext);
    return ext;
  }

  YAMLNode Copy(const YAMLNode& n) {
    if (n.kind == YAMLKind::Alias) {
      YAMLNode c = Copy(*target_.at(&n));
      // The copy stands in for the alias, so it must not define the anchor a second time. It keeps
      // the position of the anchored node, and anchors deeper inside it remain.
      c.anchor.clear();
      return c;
    }
    YAMLNode c;
    c.kind = n.kind;
    c.style = n.style;
    c.tag = n.tag;
    c.tag_explicit = n.tag_explicit;
    c.anchor = n.anchor;
    c.value = n.value;
    c.line = n.line;
    c.column = n.column;
    c.end_line = n.end_line;
    c.end_column = n.end_column;
    c.offset = n.offset;
    c.end_offset = n.end_offset;
    c.children.reserve(n.children.size());
    for (const auto& child : n.children) c.children.push_back(Copy(child));
    return c;
  }

  size_t max_nodes_;
  bool too_deep_ = false;
  std::unordered_map<std::string, const YAMLNode*> anchors_;
  std::unordered_set<const YAMLNode*> open_;
  std::unordered_map<const YAMLNode*, const YAMLNode*> target_;  // alias -> anchored node
  std::unordered_set<const YAMLNode*> targets_;
  std::unordered_map<const YAMLNode*, Extent> memo_;
};

}  // namespace

Result<YAMLNode> ExpandYAMLAliases(const YAMLNode& node, size_t max_nodes) {
  try {
    return AliasExpander(max_nodes).Run(node);
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("yaml: out of memory"));
  }
}

// ---------------------------------------------------------------------------
// Scalar writer.

namespace {

class Emitter {
 public:
  Emitter() { ok_ = yaml_emitter_initialize(&emitter_) != 0; }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
  bool ok() const { return ok_; }
  yaml_emitter_t* get() { return &emitter_; }

 private:
  yaml_emitter_t emitter_;
  bool ok_;
};

// libyaml calls this from C code, which an exception must not cross, so a failed append is turned
// into a return value.
int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  try {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  } catch (...) {
    return 0;  // libyaml reports a write error
  }
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos ||
         s.find("\xC2\x85") != std::string_view::npos ||      // NEL
         s.find("\xE2\x80\xA8") != std::string_view::npos ||  // LS
         s.find("\xE2\x80\xA9") != std::string_view::npos;    // PS
}

Result<std::string> Emit(std::string_view text, yaml_scalar_style_t style) {
  Emitter em;
  if (!em.ok()) return Fail(Error::New("yaml: out of memory"));
  std::string out;
  // libyaml buffers its output, so out is complete only after the stream end event has been
  // emitted below.
  yaml_emitter_set_output(em.get(), AppendOutput, &out);
  yaml_emitter_set_unicode(em.get(), 1);
  // A folded line would put a line break into the result, which ReadsBackAs refuses.
  yaml_emitter_set_width(em.get(), -1);  // no folding: one line

  yaml_event_t ev;
  // Takes the result of an event constructor, which has filled ev by the time this body runs. The
  // events must follow in the order stream start, document start, scalar, document end, stream
  // end.
  auto emit = [&](int initialized) -> Error {
    if (!initialized) return Error::New("yaml: cannot build emitter event");
    if (!yaml_emitter_emit(em.get(), &ev))  // takes ownership of ev either way
      return Error::New(fmt::format("yaml: {}", em.get()->problem ? em.get()->problem : "emitter error"));
    return Error();
  };
  if (Error err = emit(yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING))) return Fail(err);
  if (Error err = emit(yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1)))
    return Fail(err);
  // Invalid UTF-8 is refused by the event constructor.
  static char empty[] = "";
  // An empty view may have a null data pointer, which the event constructor does not accept, so a
  // real empty string is passed instead.
  char* value = text.empty() ? empty : const_cast<char*>(text.data());  // libyaml copies it
  int built = yaml_scalar_event_initialize(
      &ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(value),
      static_cast<int>(text.size()), 1, 1, style);
  if (!built) return Fail(Error::New("yaml: value is not valid utf-8"));
  if (Error err = emit(1)) return Fail(err);
  if (Error err = emit(yaml_document_end_event_initialize(&ev, 1))) return Fail(err);
  if (Error err = emit(yaml_stream_end_event_initialize(&ev))) return Fail(err);

  // Strip the document framing around the scalar.
  std::string_view s = out;
  // Either marker may be absent, so each is tested by itself: "abc\n...\n" loses its line feed,
  // then the end marker, and leaves "abc". If this ever took away part of the value, the check in
  // ReadsBackAs would notice.
  if (s.starts_with("--- ")) s.remove_prefix(4);
  while (s.ends_with("\n")) s.remove_suffix(1);
  if (s.ends_with("\n...")) s.remove_suffix(4);
  while (s.ends_with("\n")) s.remove_suffix(1);
  return std::string(s);
}

// True when written reads back, in the core schema, as the string text.
bool ReadsBackAs(std::string_view written, std::string_view text) {
  if (written.find('\n') != std::string_view::npos) return false;
  auto doc = ParseYAML(written);
  if (!doc) return false;
  const YAMLNode* root = doc->Root();
  // The tag counts as much as the text: an unquoted 12 has the right characters but reads back as
  // an integer.
  return root && root->kind == YAMLKind::Scalar && root->tag == "!!str" && root->value == text;
}

}  // namespace

Result<std::string> WriteYAMLScalar(std::string_view text) {
  try {
    // Emit passes the length to libyaml as an int, so a longer text has to be stopped before the
    // cast.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      return Fail(Error::New("yaml: value too long"));
    // libyaml knows where the syntax needs quotes; the core schema decides
    // which plain texts would read back as something other than a string.
    bool plain = !HasLineBreak(text) && std::string_view(ResolvePlain(text)) == "!!str";
    // Thus abc is tried plain, while 12, true and the empty text are quoted from the start. Line
    // breaks need double quotes, the style that can write them as escapes on one line.
    auto written = Emit(text, plain ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    if (!written) return written;
    if (ReadsBackAs(*written, text)) return written;
    // A plain attempt that did not survive the round trip gets a second chance in double quotes.
    // If those were used already, trying again would give the same result.
    if (plain) {
      written = Emit(text, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
      if (!written) return written;
      if (ReadsBackAs(*written, text)) return written;
    }
    return Fail(Error::New("yaml: value cannot be written as a one-line scalar"));
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("yaml: out of memory"));
  }
}

}  // namespace vastolin::base
