/*
 * Walks JSON text and reports byte offsets instead of building values, in two ways. The checking
 * walk, behind the Scan functions, tests the grammar byte by byte and turns a problem into an
 * error that carries its offset. The quick walk, behind the Skim functions, just finds where
 * strings and brackets end, and borrows the checking one for wrong-type errors and for names that
 * need decoding. In both, a step takes the offset where a token starts and returns the offset just
 * past it, so callers chain steps by feeding one result into the next. Neither walk holds anything
 * but a view of the text, which must stay alive while it runs.
 */
#include "base/json_scan.h"
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vastolin::base {

namespace internal {

// The lead byte picks the length and, for three and four byte forms, narrows the range of the
// second byte; later bytes need only be continuations. For example ED A0 80 would spell the
// surrogate U+D800: ED lowers the upper limit to 9F, A0 lies above it, and the result is 0.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  // Checks the bound itself, so a sequence cut off by the end of the text gives 0 instead of a
  // read past it.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // stray continuation byte or overlong two-byte form
  if (c < 0xE0) return cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (i + 1 >= s.size()) return 0;
    const unsigned c1 = at(i + 1);
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    return cont(i + 2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (i + 1 >= s.size()) return 0;
    const unsigned c1 = at(i + 1);
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (at most U+10FFFF).
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    return cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  // Lead bytes F5 to FF could only encode values above U+10FFFF.
  return 0;
}

}  // namespace internal

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The offending byte in single quotes, never raw when it is not printable
// ASCII, so that error texts stay safe to log.
std::string QuoteByte(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and format as
  // something other than 'e2'.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  return fmt::format("'\\x{:02x}'", u);
}

// Encodes cp without checking it, so the caller must have replaced surrogates before. U+20AC takes
// the three-byte branch: E0|2, 80|02, 80|2C, which is E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The strict walker. Its methods are const and share no position, so one scanner can be asked
// about different offsets in turn. A failed step returns an error whose offset is that of the
// offending byte, or the text's size when the text ran out.
class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text) : t_(text) {}

  size_t Size() const { return t_.size(); }
  char At(size_t pos) const { return t_[pos]; }

  size_t SkipSpace(size_t pos) const {
    while (pos < t_.size() && IsSpace(t_[pos])) ++pos;
    return pos;
  }

  // The error for the byte at pos, or for the end of the text.
  Error Invalid(size_t pos, std::string_view context) const {
    if (pos >= t_.size()) {
      return Error::WithDetail(fmt::format("unexpected end of JSON input at offset {}", t_.size()),
                               std::make_shared<JSONSyntaxError>(t_.size()));
    }
    return Error::WithDetail(
        fmt::format("invalid character {} {} at offset {}", QuoteByte(t_[pos]), context, pos),
        std::make_shared<JSONSyntaxError>(pos));
  }

  // For a value of the wrong kind. A pos at the end of the text is reported as truncated input
  // instead, since there is no byte to call unexpected.
  Error Mismatch(size_t pos, std::string_view want) const {
    if (pos >= t_.size()) return Invalid(pos, "");
    return Error::WithDetail(fmt::format("expected {} at offset {}", want, pos),
                             std::make_shared<JSONSyntaxError>(pos));
  }

  // One whole value that starts at pos (white space skipped first), nested
  // inside `depth` enclosing containers. Returns the offset past its end.
  Result<size_t> Value(size_t pos, size_t depth) const {
    // Stands in for the call stack: one byte per open container, so deep nesting costs heap bytes
    // rather than stack frames, and the last byte tells which closer is due.
    std::string open;  // '{' or '[' for each container still open
    pos = SkipSpace(pos);
    // The loop has two states. True means a value must start at pos; false means one has just
    // ended, so a comma, the matching closer or the end of the whole value comes next.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (pos >= t_.size()) return Fail(Invalid(pos, "looking for beginning of value"));
        const char c = t_[pos];
        if (c == '{' || c == '[') {
          // Tested before the push, so with depth 0 the 1000th bracket still opens and the 1001st
          // fails. A caller already inside one container passes 1, which leaves 999.
          if (depth + open.size() >= kMaxJSONDepth) {
            return Fail(Error::WithDetail(
                fmt::format("exceeded max nesting depth of {} at offset {}", kMaxJSONDepth, pos),
                std::make_shared<JSONSyntaxError>(pos)));
          }
          open += c;
          pos = SkipSpace(pos + 1);
          // An empty container is accepted here, right after its opener, and nowhere else. In
          // "[1,]" the bracket after the comma is met while a value is wanted, so Scalar rejects
          // it.
          if (pos < t_.size() && t_[pos] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++pos;
            want_value = false;
          } else if (c == '{') {
            auto next = MemberName(pos, nullptr, nullptr);
            if (!next) return Fail(next.error());
            pos = *next;
          }
          // For a non-empty container want_value is still true, so the next round reads its first
          // element or the value of its first member.
          continue;
        }
        auto end = Scalar(pos);
        if (!end) return Fail(end.error());
        pos = *end;
        want_value = false;
        continue;
      }
      // Returns before skipping white space, so the offset sits tight against the value and spans
      // carry no trailing blanks.
      if (open.empty()) return pos;
      pos = SkipSpace(pos);
      if (pos >= t_.size()) return Fail(Invalid(pos, ""));
      const char c = t_[pos];
      const bool in_object = open.back() == '{';
      if (c == ',') {
        pos = SkipSpace(pos + 1);
        if (in_object) {
          auto next = MemberName(pos, nullptr, nullptr);
          if (!next) return Fail(next.error());
          pos = *next;
        }
        want_value = true;
      } else if (c == (in_object ? '}' : ']')) {
        // want_value stays false: the container just closed is itself a finished value of the one
        // around it.
        open.pop_back();
        ++pos;
      } else {
        return Fail(Invalid(pos, in_object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // A member name at pos, the colon after it and the white space after that.
  // Returns the offset where the member's value starts.
  Result<size_t> MemberName(size_t pos, std::string* key, JSONSpan* key_span) const {
    if (pos >= t_.size() || t_[pos] != '"') {
      return Fail(Invalid(pos, "looking for beginning of object key string"));
    }
    auto end = String(pos, key);
    if (!end) return Fail(end.error());
    if (key_span) *key_span = {pos, *end};
    pos = SkipSpace(*end);
    if (pos >= t_.size() || t_[pos] != ':') return Fail(Invalid(pos, "after object key"));
    return SkipSpace(pos + 1);
  }

  // A string token at pos (which holds the opening quote); decodes it into
  // out when given. Returns the offset past the closing quote.
  Result<size_t> String(size_t pos, std::string* out) const {
    // Checking and decoding share this loop. Without out, bytes from 0x80 up are stepped over
    // unexamined; with it, ill-formed ones become U+FFFD. Neither case is an error, so both modes
    // accept the same strings and return the same offset.
    size_t i = pos + 1;
    const size_t n = t_.size();
    for (;;) {
      if (i >= n) return Fail(Invalid(i, ""));
      const char c = t_[i];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') return i + 1;
      if (u < 0x20) return Fail(Invalid(i, "in string literal"));
      if (c != '\\') {
        if (!out) {
          ++i;
        } else if (u < 0x80) {
          *out += c;
          ++i;
        } else if (size_t len = internal::UTF8SequenceLength(t_, i); len == 0) {
          *out += kReplacement;
          // Advances one byte, so each bad byte gets its own replacement. E2 82 followed by 'a'
          // decodes to two U+FFFD and then 'a', and the 'a' is not swallowed.
          ++i;
        } else {
          out->append(t_.substr(i, len));
          i += len;
        }
        continue;
      }
      if (i + 1 >= n) return Fail(Invalid(i + 1, ""));
      const char e = t_[i + 1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return Fail(Invalid(i + 1, "in string escape code"));
      }
      if (plain) {
        if (out) *out += plain;
        i += 2;
        continue;
      }
      auto cp = Hex4(i + 2);
      if (!cp) return Fail(cp.error());
      i += 6;
      // Comes after Hex4, so bad hex digits are an error even when nothing is being decoded.
      if (!out) continue;
      uint32_t rune = *cp;
      if (rune >= 0xD800 && rune < 0xDC00) {
        // A high surrogate counts only together with a low one right after
        // it; alone it reads as U+FFFD and the next escape stands by itself.
        uint32_t low = 0;
        // The bound covers a complete six-byte escape. If its digits are bad, Hex4's error is
        // dropped here and the main loop reports it when it reaches that escape.
        if (i + 6 <= n && t_[i] == '\\' && t_[i + 1] == 'u') {
          if (auto l = Hex4(i + 2); l && *l >= 0xDC00 && *l < 0xE000) low = *l;
        }
        if (low) {
          rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          rune = 0xFFFD;
        }
      } else if (rune >= 0xDC00 && rune < 0xE000) {
        rune = 0xFFFD;
      }
      AppendUTF8(*out, rune);
    }
  }

 private:
  // Tests the bound digit by digit, so the error points at the exact digit that is wrong or
  // absent. Four digits give at most 0xFFFF.
  Result<uint32_t> Hex4(size_t pos) const {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (pos + k >= t_.size()) return Fail(Invalid(pos + k, ""));
      const int h = HexValue(t_[pos + k]);
      if (h < 0) return Fail(Invalid(pos + k, "in \\u hexadecimal character escape"));
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  }

  // Dispatches on the first byte; pos must lie inside the text, which Value checks before calling.
  Result<size_t> Scalar(size_t pos) const {
    const char c = t_[pos];
    if (c == '"') return String(pos, nullptr);
    if (c == '-' || IsDigit(c)) return Number(pos);
    if (c == 't') return Literal(pos, "true");
    if (c == 'f') return Literal(pos, "false");
    if (c == 'n') return Literal(pos, "null");
    return Fail(Invalid(pos, "looking for beginning of value"));
  }

  Result<size_t> Number(size_t pos) const {
    const size_t n = t_.size();
    size_t i = pos;
    if (t_[i] == '-') ++i;
    // A leading zero is the whole integer part. For "01" the returned offset is that of the '1',
    // which the caller then refuses as it looks for a comma, a closer or the end.
    if (i < n && t_[i] == '0') {
      ++i;
    } else if (i < n && IsDigit(t_[i])) {
      while (i < n && IsDigit(t_[i])) ++i;
    } else {
      return Fail(Invalid(i, "in numeric literal"));
    }
    if (i < n && t_[i] == '.') {
      ++i;
      if (i >= n || !IsDigit(t_[i])) return Fail(Invalid(i, "after decimal point in numeric literal"));
      while (i < n && IsDigit(t_[i])) ++i;
    }
    if (i < n && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < n && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (i >= n || !IsDigit(t_[i])) return Fail(Invalid(i, "in exponent of numeric literal"));
      while (i < n && IsDigit(t_[i])) ++i;
    }
    return i;
  }

  // Starts at 1 because Scalar has already matched the first letter. What follows the word is left
  // to the caller: in "[truex]" the 'x' fails as a byte after an array element.
  Result<size_t> Literal(size_t pos, std::string_view word) const {
    for (size_t k = 1; k < word.size(); ++k) {
      if (pos + k >= t_.size() || t_[pos + k] != word[k]) {
        return Fail(Invalid(pos + k, fmt::format("in literal {} (expecting {})", word, QuoteByte(word[k]))));
      }
    }
    return pos + word.size();
  }

  std::string_view t_;
};

// Finds the ends of values in a text already known to be JSON: strings by
// their closing quote (memchr speed), containers by counting brackets
// outside strings, scalars by the byte that ends them.
class JSONSkimmer {
 public:
  explicit JSONSkimmer(std::string_view text) : t_(text) {}

  size_t SkipSpace(size_t pos) const {
    while (pos < t_.size() && IsSpace(t_[pos])) ++pos;
    return pos;
  }

  // The offset past the string whose opening quote is at pos; npos when it
  // does not end.
  size_t String(size_t pos) const {
    size_t at = pos + 1;
    for (;;) {
      const size_t quote = t_.find('"', at);
      if (quote == std::string_view::npos) return quote;
      // A quote ends the string unless an odd run of backslashes escapes it.
      size_t slashes = 0;
      while (quote - slashes > pos + 1 && t_[quote - slashes - 1] == '\\') ++slashes;
      // The backward count stops at the opening quote. In "a\\" two backslashes precede the last
      // quote, so it closes the string; in "a\"b" one precedes the middle quote, so the search
      // goes on behind it.
      if (slashes % 2 == 0) return quote + 1;
      at = quote + 1;
    }
  }

  // The offset past the value at pos (no white space before it); npos when
  // the text ends first.
  size_t Value(size_t pos) const {
    if (pos >= t_.size()) return std::string_view::npos;
    const char c = t_[pos];
    if (c == '"') return String(pos);
    // A scalar may also end with the text. If pos already holds a comma or a closer, the result is
    // pos itself, an empty value.
    if (c != '{' && c != '[') {
      while (pos < t_.size() && !IsSpace(t_[pos]) && t_[pos] != ',' && t_[pos] != '}' && t_[pos] != ']') ++pos;
      return pos;
    }
    // One count serves both bracket kinds, since accepted text has them paired. The first byte is
    // an opener, so depth is at least 1 before a closer lowers it.
    size_t depth = 0;
    while (pos < t_.size()) {
      switch (t_[pos]) {
        case '"':
          pos = String(pos);
          if (pos == std::string_view::npos) return pos;
          // Goes round the loop without the ++pos below, as pos is already past the string.
          // Brackets inside strings are thus not counted.
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) return pos + 1;
          break;
        default:
          break;
      }
      ++pos;
    }
    return std::string_view::npos;
  }

  Error Broken(size_t pos) const {
    return Error::WithDetail(fmt::format("unexpected end of JSON input at offset {}", std::min(pos, t_.size())),
                             std::make_shared<JSONSyntaxError>(std::min(pos, t_.size())));
  }

 private:
  std::string_view t_;
};

// The decoded name of the string token [begin, end): its bytes when they
// need no decoding.
std::string SkimmedName(std::string_view text, size_t begin, size_t end) {
  // Drops the two quotes: a token [1, 5) gives the two bytes from offset 2.
  const std::string_view raw = text.substr(begin + 1, end - begin - 2);
  // Bytes from 0x80 up take the slow way along with escapes, since they may be ill-formed; the
  // name then comes out as ScanObjectMembers would give it.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; }))
    return std::string(raw);
  std::string name;
  (void)JSONScanner(text).String(begin, &name);
  return name;
}

}  // namespace

Result<std::vector<JSONMember>> SkimObjectMembers(std::string_view text, size_t pos) {
  JSONSkimmer s(text);
  // Clamped, so a pos beyond the text is reported as its end.
  pos = s.SkipSpace(std::min(pos, text.size()));
  if (pos >= text.size() || text[pos] != '{') return Fail(JSONScanner(text).Mismatch(pos, "an object"));
  std::vector<JSONMember> members;
  pos = s.SkipSpace(pos + 1);
  while (pos < text.size() && text[pos] != '}') {
    if (text[pos] != '"') return Fail(s.Broken(pos));
    JSONMember m;
    const size_t nameEnd = s.String(pos);
    if (nameEnd == std::string_view::npos) return Fail(s.Broken(pos));
    m.key_span = {pos, nameEnd};
    m.key = SkimmedName(text, pos, nameEnd);
    pos = s.SkipSpace(nameEnd);
    if (pos >= text.size() || text[pos] != ':') return Fail(s.Broken(pos));
    pos = s.SkipSpace(pos + 1);
    const size_t valueEnd = s.Value(pos);
    if (valueEnd == std::string_view::npos) return Fail(s.Broken(pos));
    m.value_span = {pos, valueEnd};
    members.push_back(std::move(m));
    pos = s.SkipSpace(valueEnd);
    // Steps over a comma without demanding one; the grammar was settled by the reader that
    // accepted the text.
    if (pos < text.size() && text[pos] == ',') pos = s.SkipSpace(pos + 1);
  }
  if (pos >= text.size()) return Fail(s.Broken(pos));
  return members;
}

Result<std::vector<JSONSpan>> SkimArrayElements(std::string_view text, size_t pos) {
  JSONSkimmer s(text);
  pos = s.SkipSpace(std::min(pos, text.size()));
  if (pos >= text.size() || text[pos] != '[') return Fail(JSONScanner(text).Mismatch(pos, "an array"));
  std::vector<JSONSpan> elements;
  pos = s.SkipSpace(pos + 1);
  while (pos < text.size() && text[pos] != ']') {
    const size_t end = s.Value(pos);
    // An empty element means Value made no progress. For "[}" the loop would otherwise add empty
    // spans at the same offset for ever.
    if (end == std::string_view::npos || end == pos) return Fail(s.Broken(pos));
    elements.push_back({pos, end});
    pos = s.SkipSpace(end);
    if (pos < text.size() && text[pos] == ',') pos = s.SkipSpace(pos + 1);
  }
  if (pos >= text.size()) return Fail(s.Broken(pos));
  return elements;
}

Result<JSONSpan> ScanValue(std::string_view text, size_t pos) {
  JSONScanner s(text);
  // White space is skipped here although Value skips it too, because the span has to begin at the
  // value's first byte.
  const size_t begin = s.SkipSpace(std::min(pos, text.size()));
  auto end = s.Value(begin, 0);
  if (!end) return Fail(end.error());
  return JSONSpan{begin, *end};
}

Result<JSONSpan> ScanDocument(std::string_view text) {
  auto span = ScanValue(text, 0);
  if (!span) return span;
  JSONScanner s(text);
  // Starts from the end of the value, so "1 2" fails at offset 2.
  const size_t rest = s.SkipSpace(span->end);
  if (rest < text.size()) return Fail(s.Invalid(rest, "after top-level value"));
  return span;
}

Result<size_t> EndOfFirstValue(std::string_view text) {
  auto span = ScanValue(text, 0);
  if (!span) return Fail(span.error());
  return span->end;
}

Result<std::vector<JSONMember>> ScanObjectMembers(std::string_view text, size_t pos) {
  JSONScanner s(text);
  pos = s.SkipSpace(std::min(pos, text.size()));
  if (pos >= text.size() || text[pos] != '{') return Fail(s.Mismatch(pos, "an object"));
  std::vector<JSONMember> members;
  pos = s.SkipSpace(pos + 1);
  // The empty object has to be caught before the loop, which insists on a name. That same
  // insistence refuses a closing brace right after a comma.
  if (pos < text.size() && text[pos] == '}') return members;
  for (;;) {
    JSONMember m;
    auto value_begin = s.MemberName(pos, &m.key, &m.key_span);
    if (!value_begin) return Fail(value_begin.error());
    // Depth 1 counts the object itself, so the nesting limit falls at the same bracket as when
    // ScanValue reads the whole object.
    auto value_end = s.Value(*value_begin, 1);
    if (!value_end) return Fail(value_end.error());
    m.value_span = {*value_begin, *value_end};
    members.push_back(std::move(m));
    pos = s.SkipSpace(*value_end);
    if (pos >= text.size()) return Fail(s.Invalid(pos, ""));
    if (text[pos] == '}') return members;
    if (text[pos] != ',') return Fail(s.Invalid(pos, "after object key:value pair"));
    pos = s.SkipSpace(pos + 1);
  }
}

Result<std::vector<JSONSpan>> ScanArrayElements(std::string_view text, size_t pos) {
  JSONScanner s(text);
  pos = s.SkipSpace(std::min(pos, text.size()));
  if (pos >= text.size() || text[pos] != '[') return Fail(s.Mismatch(pos, "an array"));
  std::vector<JSONSpan> elements;
  pos = s.SkipSpace(pos + 1);
  if (pos < text.size() && text[pos] == ']') return elements;
  for (;;) {
    // Depth 1 counts the array itself. A closer after a comma fails in here, as no value starts
    // with it.
    auto end = s.Value(pos, 1);
    if (!end) return Fail(end.error());
    // pos was moved past white space before the call, so it is the element's first byte.
    elements.push_back({pos, *end});
    pos = s.SkipSpace(*end);
    if (pos >= text.size()) return Fail(s.Invalid(pos, ""));
    if (text[pos] == ']') return elements;
    if (text[pos] != ',') return Fail(s.Invalid(pos, "after array element"));
    pos = s.SkipSpace(pos + 1);
  }
}

}  // namespace vastolin::base
