// Line splitting for event streams: splits a pulled byte source at line
// feeds and keeps each line's own ending ("\n" or "\r\n"), so that a relay
// passes the source's bytes on unchanged. A carriage return alone ends no
// line. The reader holds one line (up to a maximum length) plus one read's
// worth of bytes, and hands each line over as a view into its buffer, so a
// line is copied once, from the read into the buffer.
//
// Thread safety: a LineReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::net {

inline const base::Error ErrLineTooLong = base::Error::New("line too long");

class LineReader {
 public:
  // Gives up to max bytes; an empty string with no error means the end of
  // the input.
  using Source = std::function<base::Result<std::string>(size_t max)>;

  static constexpr size_t kDefaultMaxLine = size_t{8} << 20;
  static constexpr size_t kDefaultReadBytes = 4096;

  struct Line {
    std::string_view bytes;  // valid until the next call; empty at the end
    base::Error err;         // a read error, after the bytes read before it
  };

  // Reads at most readBytes at a time; a line may hold maxLine bytes before
  // its line feed.
  explicit LineReader(Source source, size_t maxLine = kDefaultMaxLine, size_t readBytes = kDefaultReadBytes);

  // The next line with its line feed. At the end of the input, a last line
  // without one and then empty bytes at every call. A read error comes with
  // the bytes of the unfinished line read before it (perhaps none), and
  // again, without bytes, at every later call. A line longer than maxLine
  // fails the same way, without bytes, with an error that wraps
  // ErrLineTooLong; no read asks for more than the limit needs to tell.
  Line Next();

 private:
  Line tooLong();

  Source source_;
  size_t maxLine_;
  size_t readBytes_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  base::Error err_;
};

}  // namespace vastolin::net
