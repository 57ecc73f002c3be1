// The streamed walk of the router (LLMRouter::SendStreamWithChain and
// SendStream, declared in router.h and defined in stream.cpp). A streamed
// request fails over between routes for as long as its destination has
// accepted nothing: the head of every stream is held back and an attempt
// that another route could still replace is buffered whole (see
// stream_attempt.h). Once a byte has reached the destination the route is
// bound to the client, and a later failure cools it for midStreamCool (a
// finish that says the generation failed as the same answer buffered) and
// ends the call with an error that wraps ErrStreamDropped. The last route's
// attempt is buffered only for a tool request, and when it fails its bytes
// are passed on, since nothing could replace them, unless the caller has
// later routes of its own (WithLaterRoutes): then they are held back like
// those of any other route.
//
// Thread safety: as the router's; one call runs on its request's task, many
// calls at once over the same router.
#pragma once

#include "ai/failover.h"
#include "ai/router.h"
#include "ai/stream_attempt.h"
#include "base/clock.h"

namespace vastolin::ai {

namespace internal {
// Route cooldown after a stream broke once output had begun.
inline constexpr base::Duration midStreamCool = cooldownStreamDroppedSec;
}  // namespace internal

}  // namespace vastolin::ai
