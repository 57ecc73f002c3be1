// A request router. Patterns are "METHOD /path" or "/path" (any method).
// A path segment "{name}" matches one non-empty segment, "{name...}" as the
// last segment matches the rest of the path (possibly empty); the matches
// become the request's path values. Paths match exactly: a trailing slash is
// a segment of its own and no path is cleaned or redirected.
//
// Choosing among patterns: the path decides first, segment by segment a
// literal beats "{name}", which beats "{name...}"; among patterns with the
// same path shape the exact method wins, then GET (for a HEAD request), then
// the any-method pattern. A path that no pattern matches gets 404; a path
// matched only under other methods gets 405 with an Allow header.
//
// Thread safety: Handle and ServeHTTP may be called from any thread at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "net/handler.h"

namespace vastolin::net {

namespace internal {
struct MuxNode;
}

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers handler for pattern. Fails on a malformed pattern, an empty
  // handler, or a pattern with the same method and path shape as one
  // already registered.
  base::Error Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that calls ServeHTTP; the mux must outlive it.
  Handler AsHandler() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<internal::MuxNode> root_;  // guarded by mu_
};

// Writes a plain-text error reply: the status and message followed by "\n".
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace vastolin::net
