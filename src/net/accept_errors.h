// What the accept loop does when an accept fails. Linux hands a connection's
// own pending network error to accept (its manual asks that these be taken
// like EAGAIN), and a client that gave up before it was accepted, or that a
// firewall rule refuses, fails it too: none of these is the listener's
// failure, so the loop goes on, and serving every other client with it.
// Out of descriptors or memory the loop pauses first. Only a listener that
// is no longer a listening socket ends serving.
//
// Thread safety: the function keeps no state.
#pragma once

namespace vastolin::net {

enum class AcceptFailure {
  kRetry,    // accept again at once
  kBackOff,  // out of resources: pause, then accept again
  kFatal,    // the listener is gone: serving ends with the error
};

// err is the errno of the failed accept.
AcceptFailure ClassifyAcceptError(int err);

}  // namespace vastolin::net
