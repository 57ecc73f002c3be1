// The readings of a text in which a secret may stand without being written
// out: an upstream that quotes a key back may have escaped it for JSON,
// percent-encoded it, written it with HTML entities or in full-width forms,
// and an invisible character put inside it breaks a verbatim match. The
// known-secret check looks at each reading; none of them is ever shown.
//
// Thread safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vastolin::gateway {

// text as given; then, each without its zero-width characters (U+200B..
// U+200D, U+2060..U+2064, U+FEFF, U+00AD, U+180E) and with the full-width
// forms U+FF01..U+FF5E read as the ASCII U+0021..U+007E: text itself, text
// after one JSON unescape ("\u0073", "\n", ...), after one %XX decoding, after one
// HTML entity decoding ("&#115;", "&#x73;", named ones such as "&amp;"; a
// named entity not known here is dropped) and after all three in that order.
// A reading equal to an earlier one is left out.
std::vector<std::string> secretReadings(std::string_view text);

// text after one JSON unescape: each escape of a JSON string replaced by what
// it stands for, a surrogate pair by its character; a backslash that starts
// no escape stays as it is.
std::string jsonUnescaped(std::string_view text);

// text with each "%" followed by two hexadecimal digits replaced by the byte
// they give; any other "%" stays.
std::string percentDecoded(std::string_view text);

// text with each HTML character reference replaced by its character:
// decimal and hexadecimal ones (the closing ";" may be left out), and the
// named ones of ASCII punctuation, white space and invisible characters; a
// named reference of another name goes. A reference to no character (0, a
// surrogate, beyond U+10FFFF) gives U+FFFD.
std::string entityDecoded(std::string_view text);

}  // namespace vastolin::gateway
