#include "net/accept_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vastolin::net {
namespace {

// One client's failure, even one Linux passes on from the connection
// itself, must not end serving for every other client; only a listener that
// is gone does.
TEST(AcceptErrorsTest, OnlyALostListenerEndsServing) {
  struct tc {
    int err;
    AcceptFailure want;
  };
  for (const tc& c : {
           tc{EAGAIN, AcceptFailure::kRetry},
           tc{EINTR, AcceptFailure::kRetry},
           tc{ECONNABORTED, AcceptFailure::kRetry},
           tc{EPROTO, AcceptFailure::kRetry},
           tc{EPERM, AcceptFailure::kRetry},
           tc{ENETDOWN, AcceptFailure::kRetry},
           tc{ENETUNREACH, AcceptFailure::kRetry},
           tc{EHOSTUNREACH, AcceptFailure::kRetry},
           tc{EHOSTDOWN, AcceptFailure::kRetry},
           tc{ENONET, AcceptFailure::kRetry},
           tc{ENOPROTOOPT, AcceptFailure::kRetry},
           tc{EOPNOTSUPP, AcceptFailure::kRetry},
           tc{ETIMEDOUT, AcceptFailure::kRetry},
           tc{EMFILE, AcceptFailure::kBackOff},
           tc{ENFILE, AcceptFailure::kBackOff},
           tc{ENOBUFS, AcceptFailure::kBackOff},
           tc{ENOMEM, AcceptFailure::kBackOff},
           tc{EBADF, AcceptFailure::kFatal},
           tc{EINVAL, AcceptFailure::kFatal},
           tc{ENOTSOCK, AcceptFailure::kFatal},
           tc{EFAULT, AcceptFailure::kFatal},
       }) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(ClassifyAcceptError(c.err), c.want);
  }
}

}  // namespace
}  // namespace vastolin::net
