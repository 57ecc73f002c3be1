/*
 * Converts between UTF-8 bytes and runes and builds trimming, lower-casing, comparing, quoting,
 * cutting and splitting on that. DecodeRune sits at the centre: it reports a bad byte as
 * kRuneError with size 1, while a real U+FFFD in the input has size 3, so callers test both fields
 * before they treat a byte as invalid. Loops that advance by the returned size end because it is
 * at least 1 while the position is inside the text. Rune classes and case mapping beyond ASCII
 * come from binary searches over range tables. Functions that return a string_view point into the
 * caller's bytes, which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>

#include "base/unicode_tables.h"

namespace vastolin::base {

namespace {

constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Only one byte is taken, so decoding resumes at the very next one: E2 followed by "A" gives one
// error and then "A", which is not swallowed.
constexpr DecodedRune kInvalid{kRuneError, 1};

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes digits from the highest nibble down, leading zeros included: 0xE9 with 4 digits is
// shifted by 12, 8, 4 and 0 and gives 00e9. Bits above the asked width are dropped, so the caller
// must choose one that holds the value.
void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

constexpr bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Writes the UTF-8 form of r (U+FFFD for runes that cannot be encoded) to
// out and gives its length.
size_t EncodeRuneTo(char (&out)[4], char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  // U+20AC, for example, gives E2 (0xE0 | 2), 82 (0x80 | 0x02) and AC (0x80 | 0x2C).
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// The bytes ToLower gives for a text, made a rune at a time, so two texts
// can be compared lower-cased without either being copied.
class loweredBytes {
 public:
  explicit loweredBytes(std::string_view s) : s_(s) {}
  // The next byte; false at the end.
  bool next(char& c) {
    // Both indexes start at 0, so the first call fills the buffer; later ones refill it only after
    // the last byte of the current rune was handed out.
    if (at_ == len_ && !fill()) return false;
    c = buf_[at_++];
    return true;
  }

 private:
  bool fill() {
    if (pos_ >= s_.size()) return false;
    at_ = 0;
    if (static_cast<unsigned char>(s_[pos_]) < 0x80) {
      buf_[0] = ASCIILower(s_[pos_]);
      len_ = 1;
      ++pos_;
      return true;
    }
    auto [r, n] = DecodeRune(s_, pos_);
    if (n == 1 && r == kRuneError) {
      buf_[0] = s_[pos_];  // an invalid byte stays as it is
      len_ = 1;
    } else {
      len_ = EncodeRuneTo(buf_, ToLowerRune(r));
    }
    // The input moves by the size of the source rune, not by len_: the lower-case rune may take a
    // different number of bytes.
    pos_ += n;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  char buf_[4] = {};
  size_t len_ = 0;
  size_t at_ = 0;
};

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  size_t need;
  // The accepted range of the second byte narrows for E0, ED, F0 and F4 so
  // that overlong forms, surrogates and runes past U+10FFFF are refused.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Left here are 80..BF, which only continue a sequence, C0 and C1, which could only begin
    // overlong forms, and F5..FF, which begin no rune up to U+10FFFF.
    return kInvalid;
  }
  // Has to come before p[1] is read: a text that stops inside a sequence would otherwise be read
  // past its end.
  if (left < need) return kInvalid;
  if (p[1] < lo || p[1] > hi) return kInvalid;
  // Each further byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!IsContinuation(p[i])) return kInvalid;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, EncodeRuneTo(buf, r));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// Finds the first range that starts after r and steps back to the only one that can hold it, which
// needs a table sorted by lo without overlaps. With 10..20 and 30..40, the value 25 steps back to
// the first range and fails against its end, 20.
bool InRuneRanges(std::span<const unicode_tables::RuneRange> table, char32_t r) {
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const unicode_tables::RuneRange& rr) { return v < rr.lo; });
  if (it == table.begin()) return false;
  --it;
  return r <= it->hi;
}
}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRuneRanges(unicode_tables::kPrintRanges, r);
}

bool IsDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRuneRanges(unicode_tables::kDigitRanges, r);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(ASCIILower(static_cast<char>(r)));
  const auto& table = unicode_tables::kLowerRanges;
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const unicode_tables::CaseRange& cr) { return v < cr.lo; });
  if (it == table.begin()) return r;
  --it;
  // A stride above 1 covers runs where cases alternate: with lo 0x100 and stride 2, 0x102 is
  // mapped but 0x101 is returned as it is.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  // Added as a signed number, since the lower-case rune may lie below r.
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

// Walks forwards and remembers the end of the last rune that is not space, so sequences are
// decoded from their first byte. An invalid byte counts as text; an empty or all-space input
// leaves end at 0.
std::string_view TrimRightSpace(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    if ((n == 1 && r == kRuneError) || !IsSpaceRune(r)) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (n == 1 && r == kRuneError) break;  // an invalid byte is not space
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  return TrimRightSpace(s.substr(start));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += ASCIILower(s[i]);
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (n == 1 && r == kRuneError) {
      out += s[i];
    } else {
      AppendRune(out, ToLowerRune(r));
    }
    i += n;
  }
  return out;
}

std::string ASCIIToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIILower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  loweredBytes x(a);
  loweredBytes y(b);
  for (;;) {
    char ca = 0;
    char cb = 0;
    const bool more = x.next(ca);
    // Lengths cannot settle this beforehand, because equal texts may differ in size before
    // lower-casing. Both sides advance in every round, and one running out first means they
    // differ.
    if (more != y.next(cb)) return false;
    if (!more) return true;
    if (ca != cb) return false;
  }
}

bool ASCIIEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ASCIILower(a[i]) != ASCIILower(b[i])) return false;
  return true;
}

std::string TrimmedLower(std::string_view s) { return ToLower(TrimSpace(s)); }

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty text becomes ''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte dropped and exists because s is longer than max. While it continues a
  // sequence the cut moves back: "a" followed by E2 82 AC with max 3 is cut to "a".
  size_t cut = max;
  while (cut > 0 && IsContinuation(static_cast<unsigned char>(s[cut]))) --cut;
  return s.substr(0, cut);
}

std::string CutServerName(std::string_view s) {
  constexpr size_t kMaxBytes = 80;
  std::string out;
  size_t taken = 0;
  while (taken < s.size()) {
    auto [r, n] = DecodeRune(s, taken);
    // The limit counts input bytes. The output cannot exceed it either, since a replaced rune of
    // one or more bytes becomes a single "?".
    if (taken + n > kMaxBytes) break;
    if ((n == 1 && r == kRuneError) || IsControlRune(r)) {
      out += '?';
    } else {
      out.append(s.substr(taken, n));
    }
    taken += n;
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s, i).size;
      parts.emplace_back(s.substr(i, n));
      i += n;
    }
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty, so "a," gives "a" and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vastolin::base
