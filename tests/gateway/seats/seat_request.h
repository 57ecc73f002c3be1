// A loopback chat request, admitted either by the client key or with a test
// seat credential in its context.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <utility>

#include "gateway/seats/request_credential.h"
#include "net/request.h"

namespace vastolin::gateway::testing {

// POST /v1/chat/completions from 127.0.0.1; with claims, the context carries
// a seat credential holding them.
inline net::Request chatRequestAs(const std::optional<credentialClaims>& claims = std::nullopt) {
  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  init.headers = {{"Host", "gateway"}};
  init.remote_addr = "127.0.0.1:40000";
  auto r = net::Request::Make(std::move(init)).value();
  if (claims) r.SetContext(withRequestCredential(r.Context(), "seat-token", *claims));
  return r;
}

}  // namespace vastolin::gateway::testing
