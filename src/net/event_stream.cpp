#include "net/event_stream.h"

#include <algorithm>
#include <utility>

#include "net/client.h"

namespace vastolin::net {

namespace {
constexpr size_t kReadChunk = 64 << 10;
}  // namespace

LineReader::LineReader(Source source, size_t max_line) : source_(std::move(source)), max_line_(max_line) {}

LineReader::LineReader(ResponseBody& body, size_t max_line)
    : LineReader([&body](size_t max, std::optional<base::Duration> idle) { return body.Read(max, idle); },
                 max_line) {}

base::Result<std::optional<std::string>> LineReader::ReadLine(std::optional<base::Duration> idle) {
  if (sticky_) return base::Fail(sticky_);
  for (;;) {
    if (skip_lf_ && start_ < buf_.size()) {
      if (buf_[start_] == '\n') ++start_;
      skip_lf_ = false;
    }
    size_t pos = buf_.find_first_of("\r\n", start_ + scanned_);
    if (pos != std::string::npos && pos - start_ <= max_line_) {
      std::string line = buf_.substr(start_, pos - start_);
      if (buf_[pos] == '\r') {
        // "\r\n" counts as one end; when the "\n" has not arrived yet, drop
        // it later rather than wait for it here.
        if (pos + 1 < buf_.size()) {
          if (buf_[pos + 1] == '\n') ++pos;
        } else {
          skip_lf_ = true;
        }
      }
      start_ = pos + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    size_t pending = buf_.size() - start_;
    if (pending > max_line_) {
      sticky_ = ErrLineTooLong;
      return base::Fail(sticky_);
    }
    scanned_ = pending;
    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    // Drop consumed bytes before growing the buffer.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    // Never ask for more than the longest allowed line needs to be refused.
    size_t room = max_line_ - pending;
    size_t want = room >= kReadChunk ? kReadChunk : room + 1;
    auto chunk = source_(want, idle);
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) {
      eof_ = true;
      continue;
    }
    buf_ += *chunk;
  }
}

}  // namespace vastolin::net
