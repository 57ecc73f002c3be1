// An upstream on a raw socket that refuses the requests asking "refuse-me"
// as a road test says, for the tests of how the gateway judges a refusal:
// on a raw socket so that it can reset a connection halfway through a body.
//
// Thread safety: the script runs on its connection's own thread and reads
// only its own copies.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "gateway/serving/turn_pieces.h"
#include "net/fake_server.h"

namespace vastolin::gateway::testing {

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
      const std::string text = "served by " + name;
      const bool ok =
          stream ? c.Write(net::testing::Response(200,
                                                  ai::testing::kRoleEvent + ai::testing::ContentEvent(text) +
                                                      ai::testing::kStopEvent + ai::testing::kDoneEvent,
                                                  {"Content-Type: text/event-stream"}))
                 : c.Write(net::testing::Response(200, upstreamText(text, 3, 2), {"Content-Type: application/json"}));
      if (!ok) return;
    }
  };
}

}  // namespace vastolin::gateway::testing
