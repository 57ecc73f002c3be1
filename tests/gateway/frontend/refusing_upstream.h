// Upstreams that refuse some requests as a road test says and serve the
// rest, for the tests of how the gateway judges a refusal: replies of a
// fake upstream that refuse what a test names, and one on a raw socket
// that refuses the requests asking "refuse-me", so that it can reset a
// connection halfway through a body.
//
// Thread safety: a reply runs on its server's connection threads and a
// script on its connection's own thread; each reads only its own copies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/serving/turn_pieces.h"
#include "net/fake_server.h"

namespace vastolin::gateway::testing {

// An answer of text as a serving upstream writes it: a stream of events when
// the request asked for one, else a completion.
struct servedAnswer {
  std::string contentType;
  std::string body;
};
inline servedAnswer servedAs(bool stream, std::string_view text) {
  if (stream)
    return {"text/event-stream", ai::testing::kRoleEvent + ai::testing::ContentEvent(std::string(text)) +
                                     ai::testing::kStopEvent + ai::testing::kDoneEvent};
  return {"application/json", upstreamText(text, 3, 2)};
}

// Writes text as the request asked for it, buffered or streamed.
inline void writeServed(net::ResponseWriter& w, const ai::testing::SeenRequest& seen, std::string_view text) {
  const servedAnswer a = servedAs(upstreamBody(seen).value("stream", false), text);
  ai::testing::WriteReply(w, 200, a.contentType, a.body);
}

// Refuses with status and body each request that refuses holds of, and
// answers "served by <name>" to any other.
inline ai::testing::FakeUpstream::Reply refusingWhen(std::string name, int status, std::string body,
                                                     std::function<bool(const ai::testing::SeenRequest&)> refuses) {
  return [name = std::move(name), status, body = std::move(body), refuses = std::move(refuses)](
             net::ResponseWriter& w, const ai::testing::SeenRequest& seen) {
    if (refuses(seen)) return ai::testing::WriteReply(w, status, "application/json", body);
    writeServed(w, seen, "served by " + name);
  };
}

// How an upstream refuses: with a status and a body, a 200's error object
// as a data event to a stream request, a cut body as its first half before
// a reset.
struct upstreamRefusal {
  int status;
  std::string body;
  bool cut = false;
};

// Refuses as r says each request asking "refuse-me" when it refuses at all,
// and answers "served by <name>" to any other request, buffered or streamed
// as it was asked.
inline net::testing::FakeServer::Script refusingUpstream(std::string name, upstreamRefusal r, bool refuses) {
  return [name, r, refuses](net::testing::FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      const nlohmann::json asked = nlohmann::json::parse(req->body, nullptr, false);
      const bool stream = asked.is_object() && asked.value("stream", false);
      if (refuses && req->body.find("refuse-me") != std::string::npos) {
        if (r.cut) {
          (void)c.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    r.status, r.body.size(), r.body.substr(0, r.body.size() / 2)));
          c.Reset();
          return;
        }
        const bool asEvent = r.status == 200 && stream;
        const std::string body = asEvent ? "data: " + nlohmann::json::parse(r.body).dump() + "\n\n" : r.body;
        if (!c.Write(net::testing::Response(
                r.status, body, {asEvent ? "Content-Type: text/event-stream" : "Content-Type: application/json"})))
          return;
        continue;
      }
      const servedAnswer a = servedAs(stream, "served by " + name);
      if (!c.Write(net::testing::Response(200, a.body, {"Content-Type: " + a.contentType}))) return;
    }
  };
}

}  // namespace vastolin::gateway::testing
