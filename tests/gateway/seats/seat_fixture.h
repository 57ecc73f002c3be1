// Test pieces of the seat subsystem: a throw-away Ed25519 key pair that
// signs seat credentials in the compact JWS form, and a fake credentials
// endpoint on 127.0.0.1 whose answer a test sets and whose requests it
// reads back, with helpers that write bundles.
//
// Thread safety: a seatSigner is immutable once made. The endpoint's answer
// and its record may be used from any thread while it serves.
#pragma once

#include <sodium.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/time_format.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway::testing {

class seatSigner {
 public:
  explicit seatSigner(std::string kid = "k1") : kid_(std::move(kid)) {
    if (sodium_init() < 0) ADD_FAILURE() << "sodium_init failed";
    crypto_sign_keypair(pk_, sk_);
  }
  ~seatSigner() { sodium_memzero(sk_, sizeof sk_); }
  seatSigner(const seatSigner&) = delete;
  seatSigner& operator=(const seatSigner&) = delete;

  const std::string& kid() const { return kid_; }
  std::string publicKey() const { return std::string(reinterpret_cast<const char*>(pk_), sizeof pk_); }
  // The key as ai.yaml pins it.
  SeatIssuerKey pinned() const { return SeatIssuerKey{kid_, base::Base64Encode(publicKey())}; }

  std::string signature(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // header.payload signed with this key.
  std::string token(const nlohmann::json& header, const nlohmann::json& payload) const {
    const std::string signedPart =
        base::Base64RawURLEncode(header.dump()) + "." + base::Base64RawURLEncode(payload.dump());
    return signedPart + "." + base::Base64RawURLEncode(signature(signedPart));
  }
  // A token with the EdDSA header of this key.
  std::string token(const nlohmann::json& payload) const {
    return token(nlohmann::json{{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kid_}}, payload);
  }

 private:
  std::string kid_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

inline constexpr std::string_view kSeatAudience = "vastolin";

inline int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The claims of a seat credential that asks for provider credentials,
// valid for an hour from now.
inline nlohmann::json seatPayload(const std::string& issuer, const std::string& subject, base::Time now) {
  return {{"iss", issuer},
          {"sub", subject},
          {"aud", std::string(kSeatAudience)},
          {"exp", unixSeconds(now) + 3600},
          {"scope", "vastolin:chat vastolin:provider-credentials"}};
}

// A bundle as the endpoint writes it.
inline std::string bundleBody(base::Time expires, const nlohmann::json& providers,
                              const nlohmann::json& definitions = nullptr) {
  nlohmann::json body = {{"expires_at", base::FormatRFC3339(expires)}, {"providers", providers}};
  if (!definitions.is_null()) body["definitions"] = definitions;
  return body.dump();
}

// The credentials endpoint of an issuer on 127.0.0.1: every request gets
// the answer set last (200 with "{}" at first), after the hook set last has
// returned (none at first).
class fakeCredentialsEndpoint {
 public:
  fakeCredentialsEndpoint()
      : server_([this](net::ResponseWriter& w, const ai::testing::SeenRequest&) {
          std::function<void()> hook;
          {
            std::lock_guard lock(mu_);
            hook = before_;
          }
          if (hook) hook();
          std::pair<int, std::string> answer;
          {
            std::lock_guard lock(mu_);
            answer = {status_, body_};
          }
          ai::testing::WriteReply(w, answer.first, "application/json", answer.second);
        }) {}

  // The issuer whose origin the endpoint shares.
  std::string issuer() const { return server_.URL(); }
  std::string endpoint() const { return server_.URL("/v1/provider-credentials"); }
  SeatIssuer issuerEntry(const seatSigner& signer) const {
    return SeatIssuer{issuer(), endpoint(), std::string(kSeatAudience), {signer.pinned()}};
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Runs on the connection thread of each later request, before its
  // answer: a gate here holds a fetch in flight.
  void before(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    before_ = std::move(hook);
  }
  std::vector<ai::testing::SeenRequest> requests() const { return server_.Requests(); }
  size_t fetches() const { return server_.Requests().size(); }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::function<void()> before_{};
  ai::testing::FakeUpstream server_;
};

// The seat_issuers block of ai.yaml for one issuer and its key.
inline std::string seatIssuersYAML(const fakeCredentialsEndpoint& endpoint, const seatSigner& signer) {
  return fmt::format(
      "seat_issuers:\n  - issuer: {}\n    credentials_endpoint: {}\n    audience: {}\n"
      "    keys: [{{kid: {}, ed25519: \"{}\"}}]\n",
      endpoint.issuer(), endpoint.endpoint(), kSeatAudience, signer.kid(), signer.pinned().Ed25519);
}

}  // namespace vastolin::gateway::testing
