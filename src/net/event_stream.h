// Line reading for event streams: splits a pulled byte source into lines
// ended by "\n", "\r\n" or a lone "\r", without buffering more than one line
// (up to a maximum length) plus one read's worth of bytes.
//
// Thread safety: a LineReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::net {

class ResponseBody;

inline const base::Error ErrLineTooLong = base::Error::New("line too long");

class LineReader {
 public:
  // Gives up to max bytes, waiting at most idle (when set) for the first;
  // an empty string with no error means the end of the input.
  using Source = std::function<base::Result<std::string>(size_t max, std::optional<base::Duration> idle)>;

  static constexpr size_t kDefaultMaxLine = 8 << 20;

  explicit LineReader(Source source, size_t max_line = kDefaultMaxLine);
  // Reads from body, which must outlive the reader.
  explicit LineReader(ResponseBody& body, size_t max_line = kDefaultMaxLine);

  // The next line without its line end; empty lines are kept, since an
  // empty line ends an event. nullopt at the end of the input, after a last
  // unterminated line has been returned. idle limits each wait for more
  // bytes, not the whole line. Errors of the source (an idle time-out among
  // them) come back unchanged, and reading may go on after one if the
  // source allows it. A line longer than max_line fails with ErrLineTooLong,
  // and so does every later call.
  base::Result<std::optional<std::string>> ReadLine(std::optional<base::Duration> idle = std::nullopt);

 private:
  Source source_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;     // first byte of the current line in buf_
  size_t scanned_ = 0;   // bytes after start_ known to hold no line end
  bool skip_lf_ = false; // the last line ended with "\r": drop a "\n" next
  bool eof_ = false;
  base::Error sticky_;
};

}  // namespace vastolin::net
