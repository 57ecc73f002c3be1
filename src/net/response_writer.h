// The reply side of a handler call. Headers are editable until the status is
// fixed (by WriteHeader or the first Write); later edits are ignored and do
// not reach the wire. Header fields whose name is not a token, or whose value
// holds a control character other than a tab (CR, LF, NUL and the rest of
// 0x00-0x1F, and 0x7F), are dropped from the reply without notice, so a value
// taken from input can never split the header.
//
// Thread safety: a ResponseWriter belongs to one handler call; use it from
// one thread at a time and not after the handler returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/headers.h"

namespace vastolin::net {

// Write after a status that carries no body (1xx, 204, 304).
inline const base::Error ErrBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
// Write beyond the Content-Length the handler declared.
inline const base::Error ErrContentLength =
    base::Error::New("http: wrote more than the declared Content-Length");

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
inline bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Fixes the status and the header; later calls are ignored. Codes outside
  // 200..999 are ignored too.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; fixes status 200 when none was set. Bytes may be
  // held back until Flush, a buffer threshold or the end of the handler.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends the header (if not yet sent) and all held-back bytes now.
  virtual base::Error Flush() = 0;
  // Socket writes that cannot complete by t fail (and end the connection).
  // Time{} removes the deadline.
  virtual void SetWriteDeadline(base::Time t) = 0;

  virtual bool WroteHeader() const = 0;
  // The fixed status, or 0 while none is.
  virtual int Status() const = 0;
  // Body bytes the handler has written so far.
  virtual std::int64_t Written() const = 0;
};

}  // namespace vastolin::net
