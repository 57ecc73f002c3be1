// Shortening one tool output: its family is recognised by content, the
// family's compressor runs, and the result is kept only when it saves at
// least 15% of the bytes.
//
// Thread safety: pure functions over an immutable table; call them from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vastolin::compress {

struct Result {
  std::string Out;       // the compressed text, or the input unchanged
  int64_t BytesIn = 0;   // length of the input
  int64_t BytesOut = 0;  // length of Out
  std::string Family;    // the recognised family, "generic" when none
  int64_t Net = 0;       // BytesIn - BytesOut; 0 when Out is the input
};

Result Tool(std::string_view text);

namespace internal {

using compressor = std::string (*)(std::string_view);

struct detectedFamily {
  std::string_view name;
  compressor compress;
};

// The first family of the table whose matcher accepts the trimmed text;
// "generic" with Crush when none does.
detectedFamily detectFamily(std::string_view text);

}  // namespace internal

}  // namespace vastolin::compress
