#include "net/event_stream.h"

#include <utility>

namespace vastolin::net {

LineReader::LineReader(Source source, size_t maxLine, size_t readBytes)
    : source_(std::move(source)), maxLine_(maxLine), readBytes_(readBytes == 0 ? 1 : readBytes) {}

LineReader::Line LineReader::Next() {
  for (;;) {
    const size_t pos = buf_.find('\n', start_ + scanned_);
    if (pos != std::string::npos) {
      if (pos - start_ > maxLine_) return tooLong();
      std::string_view l(buf_.data() + start_, pos + 1 - start_);
      start_ = pos + 1;
      scanned_ = 0;
      return {l, base::Error()};
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ > maxLine_) return tooLong();
    if (eof_ || err_) {
      // What is left: the last line without its line feed, then nothing.
      std::string_view l(buf_.data() + start_, scanned_);
      start_ = buf_.size();
      scanned_ = 0;
      return {l, err_};
    }
    // Drop the lines handed over before the buffer grows.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    // Near the limit, one byte past it is all it takes to refuse the line.
    const size_t room = maxLine_ - scanned_;
    auto r = source_(room < readBytes_ ? room + 1 : readBytes_);
    if (!r) {
      err_ = r.error();
    } else if (r->empty()) {
      eof_ = true;
    } else {
      buf_ += *r;
    }
  }
}

LineReader::Line LineReader::tooLong() {
  err_ = base::Errorf("event-stream line longer than {} bytes: {}", maxLine_, ErrLineTooLong);
  buf_.clear();
  start_ = scanned_ = 0;
  return {{}, err_};
}

}  // namespace vastolin::net
