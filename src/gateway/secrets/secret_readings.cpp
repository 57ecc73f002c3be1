/*
 * Rewrites a text into the forms a reader or decoder might see, so that a secret hidden by an
 * encoding can be found by plain comparison. secretReadings runs three decoders on the text,
 * separately and then chained, and passes each result through plainForm. Each decoder makes one
 * pass from left to right and copies bytes that start no escape or reference, so no input makes it
 * fail. What a decoder puts out is not scanned again: a text encoded twice needs a second call.
 */
#include "gateway/secrets/secret_readings.h"

#include <algorithm>
#include <iterator>
#include <cstddef>
#include <utility>

#include "base/text.h"

namespace vastolin::gateway {

namespace readings_internal {

// A character added here disappears from each reading except the verbatim one.
bool isZeroWidth(char32_t r) {
  return (r >= 0x200B && r <= 0x200D) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF || r == 0x00AD || r == 0x180E;
}

// The full-width forms of ASCII punctuation, letters and digits
// (U+FF01..U+FF5E) stand for U+0021..U+007E: a key typed on a wide layout,
// or echoed in them, is the same key.
constexpr char32_t kFirstFullWidth = 0xFF01;
constexpr char32_t kLastFullWidth = 0xFF5E;
// The offset is 0xFEE0: U+FF53, the full-width "s", less 0xFEE0 is 0x73, the ASCII "s".
constexpr char32_t kFullWidthOffset = kFirstFullWidth - U'!';

// text without its zero-width characters and with full-width forms as
// their ASCII: what a reader sees of it.
std::string plainForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    if (r.rune >= kFirstFullWidth && r.rune <= kLastFullWidth)
      out.push_back(static_cast<char>(r.rune - kFullWidthOffset));
    else if (!isZeroWidth(r.rune))
      out.append(text.substr(pos, r.size));
    pos += r.size;
  }
  return out;
}

// The four hexadecimal digits of a "\u" escape at text[at], or -1.
int escapedUnit(std::string_view text, size_t at) {
  // The length is checked first, so a caller may pass an offset at the very end of text, as
  // jsonUnescaped does when it looks for a second surrogate.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Returns 0 for a character that makes no short escape, which is unambiguous because none of them
// stands for NUL. The "u" of a longer escape ends there too and is left to escapedUnit.
char shortEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

struct namedReference {
  std::string_view name;
  char32_t rune;
};

// The named references whose characters may stand inside a key as
// punctuation, white space or nothing visible; no named reference stands for
// an ASCII letter or digit, so a name not listed may go without hiding one.
constexpr namedReference kNamedReferences[] = {
    {"excl", U'!'},      {"quot", U'"'},       {"QUOT", U'"'},          {"num", U'#'},
    {"dollar", U'$'},                  {"percnt", U'%'},     {"amp", U'&'},           {"AMP", U'&'},
    {"apos", U'\''},                   {"lpar", U'('},       {"rpar", U')'},          {"ast", U'*'},
    {"midast", U'*'},                  {"plus", U'+'},       {"comma", U','},         {"period", U'.'},
    {"sol", U'/'},                     {"colon", U':'},      {"semi", U';'},          {"lt", U'<'},
    {"LT", U'<'},                      {"equals", U'='},     {"gt", U'>'},            {"GT", U'>'},
    {"quest", U'?'},                   {"commat", U'@'},     {"lsqb", U'['},          {"lbrack", U'['},
    {"bsol", U'\\'},                   {"rsqb", U']'},       {"rbrack", U']'},        {"Hat", U'^'},
    {"lowbar", U'_'},                  {"UnderBar", U'_'},   {"grave", U'`'},         {"DiacriticalGrave", U'`'},
    {"lcub", U'{'},                    {"lbrace", U'{'},     {"verbar", U'|'},        {"vert", U'|'},
    {"VerticalLine", U'|'},            {"rcub", U'}'},       {"rbrace", U'}'},        {"Tab", U'\t'},
    {"NewLine", U'\n'},                {"nbsp", U'\u00A0'},  {"NonBreakingSpace", U'\u00A0'},
    {"ensp", U'\u2002'},               {"emsp", U'\u2003'},  {"thinsp", U'\u2009'},   {"shy", U'\u00AD'},
    {"ZeroWidthSpace", U'\u200B'},     {"zwnj", U'\u200C'},  {"zwj", U'\u200D'},      {"NoBreak", U'\u2060'},
    {"hyphen", U'\u2010'},             {"dash", U'\u2010'},  {"ndash", U'\u2013'},    {"mdash", U'\u2014'},
    {"minus", U'\u2212'},
};

// Digits count although no listed name has one, so that an unlisted name such as "frac12" is still
// taken whole and dropped.
bool isReferenceNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character of a numeric reference's digits; U+FFFD for none.
char32_t referencedRune(std::string_view digits, int base) {
  char32_t r = 0;
  for (const char c : digits) {
    // With r no larger than kMaxRune before this step, sixteen times it plus a digit still fits 32
    // bits; the check below keeps that true for digit runs of any length. Decimal "115" goes 1,
    // 11, 115, which is "s".
    r = r * static_cast<char32_t>(base) + static_cast<char32_t>(base::HexValue(c));
    // Past the last character: the rest cannot bring it back.
    if (r > base::kMaxRune) return base::kRuneError;
  }
  if (r == 0 || (r >= 0xD800 && r <= 0xDFFF)) return base::kRuneError;
  return r;
}

// The reference that starts at text[at] ("&"), appended to out; the bytes it
// took, 0 when none starts there.
size_t appendReference(std::string& out, std::string_view text, size_t at) {
  size_t pos = at + 1;
  if (pos < text.size() && text[pos] == '#') {
    ++pos;
    const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    const size_t digitsAt = pos;
    while (pos < text.size() && (hex ? base::HexValue(text[pos]) >= 0 : text[pos] >= '0' && text[pos] <= '9')) ++pos;
    // Nothing has been appended yet, so the caller can copy the "&" of "&#;" as plain text.
    if (pos == digitsAt) return 0;
    base::AppendRune(out, referencedRune(text.substr(digitsAt, pos - digitsAt), hex ? 16 : 10));
    if (pos < text.size() && text[pos] == ';') ++pos;
    return pos - at;
  }
  const size_t nameAt = pos;
  while (pos < text.size() && isReferenceNameByte(text[pos])) ++pos;
  // Unlike a numeric reference, a named one needs its ";": without that rule the "&b" in "a=1&b=2"
  // would be swallowed.
  if (pos == nameAt || pos >= text.size() || text[pos] != ';') return 0;
  const std::string_view name = text.substr(nameAt, pos - nameAt);
  const auto* known = std::find_if(std::begin(kNamedReferences), std::end(kNamedReferences),
                                   [&](const namedReference& ref) { return ref.name == name; });
  // An unlisted name appends nothing, yet its length is still returned, so the caller skips it and
  // the text on both sides closes up.
  if (known != std::end(kNamedReferences)) base::AppendRune(out, known->rune);
  return pos + 1 - at;
}

}  // namespace readings_internal

std::string jsonUnescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    // A backslash that is the last byte has nothing after it to read and is copied.
    if (text[pos] != '\\' || pos + 1 >= text.size()) {
      out.push_back(text[pos++]);
      continue;
    }
    if (const char c = readings_internal::shortEscape(text[pos + 1]); c != 0) {
      out.push_back(c);
      pos += 2;
      continue;
    }
    const int unit = readings_internal::escapedUnit(text, pos);
    // Only the backslash is copied; the bytes after it are then read as ordinary text.
    if (unit < 0) {
      out.push_back(text[pos++]);
      continue;
    }
    pos += 6;
    char32_t rune = static_cast<char32_t>(unit);
    // A high surrogate joins the low one escaped right after it: D83D and DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. If the next escape is no low surrogate, pos stays before it
    // and it is decoded on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = readings_internal::escapedUnit(text, pos);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        pos += 6;
      }
    }
    // A lone surrogate becomes U+FFFD.
    base::AppendRune(out, rune);
  }
  return out;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == '%' && pos + 2 < text.size() && base::HexValue(text[pos + 1]) >= 0 &&
        base::HexValue(text[pos + 2]) >= 0) {
      // "%73" gives 7 * 16 + 3 = 115, "s". The result is a byte, not a character: "%E2%80%8B"
      // becomes the three bytes of U+200B, which plainForm can then recognise and drop.
      out.push_back(static_cast<char>(base::HexValue(text[pos + 1]) * 16 + base::HexValue(text[pos + 2])));
      pos += 3;
      continue;
    }
    out.push_back(text[pos++]);
  }
  return out;
}

std::string entityDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == '&') {
      // A return of 0 means that out is untouched, so the "&" falls through to the plain copy.
      if (const size_t took = readings_internal::appendReference(out, text, pos); took > 0) {
        pos += took;
        continue;
      }
    }
    out.push_back(text[pos++]);
  }
  return out;
}

std::vector<std::string> secretReadings(std::string_view text) {
  std::vector<std::string> out;
  // Keeps the readings distinct and in order, so callers do not search the same text twice; plain
  // text without escapes yields a single reading.
  auto add = [&](std::string reading) {
    if (std::find(out.begin(), out.end(), reading) == out.end()) out.push_back(std::move(reading));
  };
  add(std::string(text));
  add(readings_internal::plainForm(text));
  // Kept before plainForm because the chained reading below decodes it further.
  const std::string unescaped = jsonUnescaped(text);
  add(readings_internal::plainForm(unescaped));
  add(readings_internal::plainForm(percentDecoded(text)));
  add(readings_internal::plainForm(entityDecoded(text)));
  add(readings_internal::plainForm(entityDecoded(percentDecoded(unescaped))));
  return out;
}

}  // namespace vastolin::gateway
