// A validating JSON scanner that reports byte ranges instead of building
// values, for rewrites that must keep every other byte of a document as it
// was. It walks the text iteratively (no recursion), checks the grammar
// strictly and caps nesting at kMaxJSONDepth.
//
// Strings may hold bytes that are not valid UTF-8 and \u escapes of unpaired
// surrogates: they are accepted, and read as U+FFFD wherever text is decoded
// (member names here, values in ParseJSON), so that every JSON reader of the
// program agrees on what a document says.
//
// Syntax errors name the 0-based byte offset where the problem was found and
// carry it as a JSONSyntaxError detail.
//
// Thread safety: all functions are pure; call them from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vastolin::base {

// Deepest nesting of arrays and objects that any JSON reader here accepts.
inline constexpr size_t kMaxJSONDepth = 1000;

// The byte offset of a syntax error (also written in its message).
struct JSONSyntaxError : ErrorDetail {
  explicit JSONSyntaxError(size_t o) : offset(o) {}
  size_t offset;
};

// A byte range [begin, end) of a text.
struct JSONSpan {
  size_t begin = 0;
  size_t end = 0;

  size_t size() const { return end - begin; }
  std::string_view Of(std::string_view text) const { return text.substr(begin, end - begin); }
  friend bool operator==(const JSONSpan&, const JSONSpan&) = default;
};

// One member of an object: its decoded name, the range of the name's string
// token (quotes included) and the range of its value (no white space around).
struct JSONMember {
  std::string key;
  JSONSpan key_span;
  JSONSpan value_span;
};

// The one value that starts at pos after optional white space; what follows
// it is not looked at. Offsets are absolute in text.
Result<JSONSpan> ScanValue(std::string_view text, size_t pos = 0);

// ScanValue at 0, and nothing but white space after the value.
Result<JSONSpan> ScanDocument(std::string_view text);

// The offset just past the first value of text (trailing data starts there,
// after any white space).
Result<size_t> EndOfFirstValue(std::string_view text);

// The members of the object that starts at pos (after white space), in
// document order, duplicates included. Each member value is validated; data
// after the closing brace is not looked at. A value that is not an object is
// an error.
Result<std::vector<JSONMember>> ScanObjectMembers(std::string_view text, size_t pos = 0);

// The element ranges of the array that starts at pos, in order; otherwise as
// ScanObjectMembers.
Result<std::vector<JSONSpan>> ScanArrayElements(std::string_view text, size_t pos = 0);

// ScanObjectMembers and ScanArrayElements for a text that a JSON reader has
// already accepted whole: the same members (names decoded) and spans, found
// without checking the grammar, at little more than the cost of finding the
// quotes of the strings, where the checked scan looks at every byte. Given
// a text that is not valid JSON the spans mean nothing, or it fails; it
// never reads beyond the text.
Result<std::vector<JSONMember>> SkimObjectMembers(std::string_view text, size_t pos = 0);
Result<std::vector<JSONSpan>> SkimArrayElements(std::string_view text, size_t pos = 0);

namespace internal {
// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when
// the byte there does not start one (bad lead byte, bad or missing
// continuation, overlong form, surrogate, above U+10FFFF). i < s.size().
size_t UTF8SequenceLength(std::string_view s, size_t i);
}  // namespace internal

}  // namespace vastolin::base
