#include "gateway/serving/admission.h"

#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/seats/request_credential.h"
#include "gateway/seats/seat_tokens.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool asciiPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ASCIIEqualFold(s.substr(0, prefix.size()), prefix);
}

// The answer to every refused credential. It says nothing about why, so a
// caller cannot tell a wrong key from a malformed header or a refused seat.
void unauthorized(net::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Bearer");
  writeResponseError(w, 401, "authentication_error", "a valid client key or seat credential is required");
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view authorization) {
  std::string_view value = base::TrimSpace(authorization);
  if (value.size() < kBearerPrefix.size() || !asciiPrefixFold(value, kBearerPrefix)) return std::nullopt;
  return std::string(base::TrimSpace(value.substr(kBearerPrefix.size())));
}

net::Handler withAuth(std::string key, std::shared_ptr<const Config> seats, net::Handler next) {
  return [key = std::move(key), seats = std::move(seats), next = std::move(next)](net::ResponseWriter& w,
                                                                                  net::Request& r) {
    std::optional<std::string> token = bearerToken(r.Header().Get("Authorization"));
    if (!token) {
      unauthorized(w);
      return;
    }
    if (!key.empty() && base::ConstantTimeEqual(*token, key)) {
      next(w, r);
      return;
    }
    const seatVerifier* verifier = seats != nullptr ? seats->seatTokens.get() : nullptr;
    if (verifier == nullptr) {
      unauthorized(w);
      return;
    }
    base::Result<credentialClaims> claims = verifier->verify(*token, seats->seatNow());
    if (!claims) {
      unauthorized(w);
      return;
    }
    r.SetContext(withRequestCredential(r.Context(), std::move(*token), std::move(*claims)));
    next(w, r);
  };
}

net::Handler withAnthropicAuth(std::string key, std::shared_ptr<const Config> seats, net::Handler next) {
  net::Handler inner = withAuth(std::move(key), std::move(seats), std::move(next));
  return [inner = std::move(inner)](net::ResponseWriter& w, net::Request& r) {
    // The request belongs to this handler call alone, so the mapped header
    // can be set on it in place: nothing reads the original afterwards.
    if (base::TrimSpace(r.Header().Get("Authorization")).empty()) {
      const std::string_view apiKey = base::TrimSpace(r.Header().Get("x-api-key"));
      if (!apiKey.empty()) {
        // Built before the header changes: apiKey views the header map.
        std::string bearer;
        bearer.reserve(kBearerPrefix.size() + apiKey.size());
        bearer.append(kBearerPrefix).append(apiKey);
        r.Header().Set("Authorization", bearer);
      }
    }
    inner(w, r);
  };
}

}  // namespace vastolin::gateway
