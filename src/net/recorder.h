// An in-memory ResponseWriter for testing handlers without a server. It
// follows the same header rules as the server's writer: the header is fixed
// at the first WriteHeader or Write, later edits are ignored, and fields with
// an invalid name or a value that ValidHeaderValue refuses are left out of
// the recorded header.
//
// Thread safety: none; one handler call at a time.
#pragma once

#include <string>

#include "net/response_writer.h"

namespace vastolin::net {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;
  void SetWriteDeadline(base::Time t) override { deadline_ = t; }
  bool WroteHeader() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::int64_t Written() const override { return static_cast<std::int64_t>(body_.size()); }

  // The status as a client would see it: 200 when the handler set none.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The header as fixed at WriteHeader (the live header if never fixed).
  const Headers& SentHeader() const { return status_ == 0 ? header_ : sent_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  base::Time WriteDeadline() const { return deadline_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
  base::Time deadline_{};
};

}  // namespace vastolin::net
