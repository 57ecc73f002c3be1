/*
 * Sorts the errno of a failed accept into pause, stop or retry; unlisted errors, such as
 * ECONNABORTED or EINTR, are retried.
 */
#include "net/accept_errors.h"

#include <cerrno>

namespace vastolin::net {

AcceptFailure ClassifyAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kBackOff;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptFailure::kFatal;
    default:
      return AcceptFailure::kRetry;
  }
}

}  // namespace vastolin::net
