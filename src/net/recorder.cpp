/*
 * Keeps a handler's reply in memory, with Write and Flush fixing status 200 first when none is
 * set.
 */
#include "net/recorder.h"

namespace vastolin::net {


void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
  // Copying here keeps later edits of header_ out of sent_.
  for (const auto& f : header_)
    if (ValidHeaderName(f.key) && ValidHeaderValue(f.value)) sent_.Add(f.key, f.value);
}

base::Error ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  body_.append(data);
  return {};
}

base::Error ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  flushed_ = true;
  return {};
}

}  // namespace vastolin::net
