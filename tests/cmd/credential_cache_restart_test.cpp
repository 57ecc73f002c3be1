// A seat across restarts of the built executable: served once while its
// credentials endpoint is up, its bundle lies sealed in credential-cache.bin;
// restarted with the endpoint gone, the seat is served from the cache while
// its offline window lasts and refused once the window has passed. The
// executable reads the wall clock only, so the window is made to pass by
// moving the cached entry's times back, sealed again under the same key file
// the executable uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/fake_upstream.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fault/fault_gateway.h"
#include "gateway/seats/credential_cache.h"
#include "gateway/seats/credential_protector.h"
#include "gateway/seats/seat_fixture.h"

namespace vastolin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSeatKey[] = "seat-alpha-key";

// An upstream that lists model-a and answers every chat completion.
ai::testing::FakeUpstream::Reply modelAUpstream() {
  return [](net::ResponseWriter& w, const ai::testing::SeenRequest& seen) {
    if (seen.path.ends_with("/models")) {
      ai::testing::WriteReply(w, 200, "application/json", R"({"data":[{"id":"model-a"}]})");
      return;
    }
    ai::testing::WriteReply(w, 200, "application/json",
                            R"({"id":"c1","object":"chat.completion","choices":[{"index":0,)"
                            R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
                            R"("usage":{"prompt_tokens":5,"completion_tokens":3}})");
  };
}

// The chat completions the upstream was sent over the seat's own key.
size_t seatCalls(const ai::testing::FakeUpstream& upstream) {
  size_t n = 0;
  for (const ai::testing::SeenRequest& seen : upstream.Requests())
    n += seen.path.ends_with("/chat/completions") && seen.headers.Get("Authorization") == std::string("Bearer ") + kSeatKey;
  return n;
}

fault::exchangeResult seatChat(const fault::faultGateway& gw, const std::string& token) {
  const std::string body = fault::chatBody("model-a", false);
  return gw.exchange(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                 "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 gw.addr(), token, body.size(), body));
}

// The cache is made just after the "ready" line: a seat served before it
// exists would not be cached.
bool cacheAnnounced(fault::faultGateway& gw) {
  const auto deadline = std::chrono::steady_clock::now() + fault::kGatewayStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gw.child()->err().find("credential cache path=") != std::string::npos) return true;
    if (!gw.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CredentialCacheRestart, ASeatIsServedFromTheCacheWithinItsOfflineWindowAndRefusedAfterIt) {
  ai::testing::FakeUpstream upstream(modelAUpstream());
  auto endpoint = std::make_unique<gateway::testing::fakeCredentialsEndpoint>();
  gateway::testing::seatSigner signer;
  const std::string issuer = endpoint->issuer();
  endpoint->answer(200, gateway::testing::bundleBody(base::Now() + 30min, {{"alpha", {kSeatKey}}}));

  fault::faultGateway gw;
  ASSERT_TRUE(gw.start({{"alpha", upstream.URL("/v1"), "model-a", 1}},
                       gateway::testing::seatIssuersYAML(*endpoint, signer)))
      << (gw.child() ? gw.child()->err() : "");
  ASSERT_TRUE(cacheAnnounced(gw)) << gw.child()->err();
  const std::string cachePath = gw.home() + "/credential-cache.bin";
  EXPECT_THAT(gw.logText(), HasSubstr(fmt::format("credential cache path={} protector=linux-aead-keyfile "
                                                  "offline_grace=15m0s",
                                                  cachePath)));
  const std::string token = signer.token(gateway::testing::seatPayload(issuer, "alice", base::Now()));

  auto fetched = seatChat(gw, token);
  ASSERT_TRUE(fetched.answered);
  EXPECT_EQ(fetched.reply.status, 200) << fetched.reply.body;
  EXPECT_EQ(seatCalls(upstream), 1u);
  EXPECT_EQ(endpoint->fetches(), 1u);
  gw.expectCleanStop();

  // Sealed: the key is nowhere in the clear, and the file is the owner's.
  auto raw = base::ReadFile(cachePath, 1 << 20);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_THAT(*raw, StartsWith("VRC1"));
  EXPECT_THAT(*raw, Not(HasSubstr(kSeatKey)));
  EXPECT_EQ(vastolin::testing::ModeOf(cachePath), 0600u);
  gateway::credentialCache cache(cachePath, std::make_shared<gateway::keyfileProtector>(gw.credentialKeyPath()));
  const std::string seat = issuer + std::string(1, '\0') + "alice";
  {
    std::lock_guard lock(cache.mu);
    const gateway::cacheDocument doc = cache.read();
    ASSERT_TRUE(doc.tenants.contains(seat));
    const gateway::cachedTenant& entry = doc.tenants.at(seat);
    EXPECT_THAT(entry.keys.at("alpha"), ElementsAre(kSeatKey));
    EXPECT_EQ(entry.offlineUntil - entry.savedAt, gateway::credentialOfflineGrace);
  }

  // The endpoint is gone for good: every later fetch is refused a connection.
  endpoint.reset();
  ASSERT_TRUE(gw.launch()) << gw.child()->err();
  ASSERT_TRUE(cacheAnnounced(gw)) << gw.child()->err();
  auto offline = seatChat(gw, token);
  ASSERT_TRUE(offline.answered);
  EXPECT_EQ(offline.reply.status, 200) << offline.reply.body;
  EXPECT_EQ(seatCalls(upstream), 2u);
  gw.expectCleanStop();

  // Sixteen minutes on, as far as the cache can tell.
  {
    std::lock_guard lock(cache.mu);
    gateway::cacheDocument doc = cache.read();
    ASSERT_EQ(doc.tenants.size(), 1u);
    for (auto& [key, entry] : doc.tenants) {
      entry.savedAt -= gateway::credentialOfflineGrace + 1min;
      entry.offlineUntil -= gateway::credentialOfflineGrace + 1min;
    }
    ASSERT_FALSE(cache.write(doc));
  }
  ASSERT_TRUE(gw.launch()) << gw.child()->err();
  ASSERT_TRUE(cacheAnnounced(gw)) << gw.child()->err();
  auto expired = seatChat(gw, token);
  ASSERT_TRUE(expired.answered);
  EXPECT_EQ(expired.reply.status, 503) << expired.reply.body;
  EXPECT_THAT(expired.reply.body, HasSubstr(R"("type":"provider_credentials_unavailable")"));
  EXPECT_EQ(seatCalls(upstream), 2u);
  gw.expectCleanStop();
}

}  // namespace
}  // namespace vastolin::cmd
