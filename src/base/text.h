// Small text helpers: UTF-8 decoding, Unicode white-space trimming and
// lower-casing, the quoted form used in messages, cutting names received from
// servers before they reach a log line, and splitting and joining.
//
// Thread safety: every function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vastolin::base {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken from the input
};

// Decodes the UTF-8 sequence that starts at s[pos]. An invalid, overlong,
// truncated or surrogate sequence gives {kRuneError, 1}; pos at or past the
// end gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 form of r; runes that cannot be encoded (surrogates,
// beyond kMaxRune) are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int HexValue(char c);

// Unicode white space: ASCII space, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

// Unicode decimal digits (category Nd): ASCII 0-9 and the digits of other
// scripts, such as U+0660..U+0669.
bool IsDigitRune(char32_t r);

// The simple (one rune to one rune) Unicode lower-case mapping.
char32_t ToLowerRune(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// s without trailing Unicode white space.
std::string_view TrimRightSpace(std::string_view s);

// Lower-cases every valid rune; bytes that are not valid UTF-8 pass through
// unchanged.
std::string ToLower(std::string_view s);

// c lower-cased if it is A-Z, else as it is.
constexpr char ASCIILower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases A-Z only.
std::string ASCIIToLower(std::string_view s);

// a and b are equal when A-Z are lower-cased; nothing is allocated.
bool ASCIIEqualFold(std::string_view a, std::string_view b);

// Equal after ToLower; nothing is allocated.
bool EqualFold(std::string_view a, std::string_view b);

// ToLower(TrimSpace(s)).
std::string TrimmedLower(std::string_view s);

// Double-quoted, escaped form: \" \\ \a \b \f \n \r \t \v, other control bytes
// and invalid UTF-8 bytes as \xNN, other non-printable runes as \uNNNN or
// \UNNNNNNNN; printable runes as they are.
std::string Quote(std::string_view s);

// In single quotes, safe to paste into a POSIX shell (a fix a message tells
// the user to run).
std::string ShellQuote(std::string_view s);

// The longest prefix of s of at most max bytes that ends on a whole UTF-8
// sequence: s itself when it is no longer.
std::string_view CutUTF8(std::string_view s, size_t max);

// A name received from a server, made fit for a log line: at most 80 bytes
// (never splitting a UTF-8 sequence), with control characters (C0, DEL, C1)
// and bytes that are not valid UTF-8 replaced by "?".
std::string CutServerName(std::string_view s);

// The pieces of s between the separators; an empty separator splits after
// each UTF-8 sequence. Split("", ",") is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vastolin::base
