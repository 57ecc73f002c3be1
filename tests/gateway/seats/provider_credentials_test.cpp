// The credentials endpoint client against a fake endpoint on 127.0.0.1.
#include "gateway/seats/provider_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/client.h"
#include "gateway/seats/seat_fixture.h"

namespace vastolin::gateway {
namespace {

using gateway::testing::bundleBody;
using gateway::testing::fakeCredentialsEndpoint;
using gateway::testing::unixSeconds;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives fetchProviderCredentials over real loopback HTTP and checks what it accepts, refuses and
// normalises, then checks grantFingerprint on its own. A test sets the fake endpoint's reply with
// answer(), then calls fetch() for the grant or failure() for the error text. The order matters,
// because a fetch gets the reply set last. The clock is pinned to this constant, so expiry checks
// come out the same on every run.
const base::Time kFetchNow = base::Time(std::chrono::seconds(1'750'000'000));

// The test framework builds a new fixture for each test, so the endpoint starts with no recorded
// requests and request counts hold for one test alone.
class FetchCredentialsTest : public ::testing::Test {
 protected:
  // The default seat token ends 3600 seconds after the pinned clock, so a bundle that lasts ten
  // minutes fits inside it. Tests pass another value to move that upper bound.
  base::Result<providerGrant> fetch(int64_t tokenExpires = unixSeconds(kFetchNow) + 3600) {
    return fetchProviderCredentials(base::Context(), endpoint_.endpoint(), "seat-token", tokenExpires,
                                    [] { return kFetchNow; });
  }
  // The message of a failed fetch.
  std::string failure(int64_t tokenExpires = unixSeconds(kFetchNow) + 3600) {
    auto got = fetch(tokenExpires);
    // This marker stands for success, so a fetch that should have failed shows up as a text
    // mismatch instead of reading an error that is not there.
    if (got.has_value()) return "(fetched)";
    return got.error().Message();
  }
  void answer(std::string body) { endpoint_.answer(200, std::move(body)); }

  fakeCredentialsEndpoint endpoint_;
};

TEST_F(FetchCredentialsTest, FetchesWithTheSeatTokenAndNormalisesTheBundle) {
  // The input mixes usable and unusable parts: a padded, capitalised name, a padded key, a null
  // key list and a definition with plain http on a public host. The fetch must still succeed.
  answer(bundleBody(kFetchNow + std::chrono::minutes(10), {{" Team ", {" k1 ", "k2"}}, {"empty", nullptr}},
                    json::array({{{"name", " Team "}, {"base_url", "https://llm.team.example/v1"}},
                                 {{"name", "bad"}, {"base_url", "http://llm.team.example/v1"}}})));
  auto grant = fetch();
  ASSERT_TRUE(grant.has_value()) << grant.error().Message();
  EXPECT_THAT(grant->keys["team"], ElementsAre("k1", "k2"));
  // A provider whose key list is null stays in the grant with no keys. Looking it up with
  // contains() first matters, since the operator[] below would create the entry.
  EXPECT_TRUE(grant->keys.contains("empty"));
  EXPECT_TRUE(grant->keys["empty"].empty());
  // The http definition is dropped without failing the whole bundle, which leaves one of the two.
  ASSERT_EQ(grant->definitions.size(), 1u);
  EXPECT_EQ(grant->definitions[0].Name, "team");
  EXPECT_EQ(grant->expires, kFetchNow + std::chrono::minutes(10));

  auto seen = endpoint_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/provider-credentials");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer seat-token");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(FetchCredentialsTest, StatusOtherThan200CarriesTheStatus) {
  for (int status : {302, 401, 403, 500}) {
    SCOPED_TRACE(status);
    endpoint_.answer(status, R"({"expires_at":"2999-01-01T00:00:00Z"})");
    auto got = fetch();
    ASSERT_FALSE(got.has_value());
    // The status decides the error before the body counts: this body would fail for its far-off
    // expiry too, yet the message names the HTTP status. The typed error lets callers read the
    // number without parsing text.
    EXPECT_EQ(got.error().Message(), fmt::format("provider credential endpoint returned HTTP {}", status));
    const auto* http = got.error().As<providerCredentialHTTPError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, status);
  }
  // A redirect is never followed.
  EXPECT_EQ(endpoint_.fetches(), 4u);
}

TEST_F(FetchCredentialsTest, BodyLimitAndTrailingData) {
  const std::string bundle = bundleBody(kFetchNow + std::chrono::minutes(10), {{"team", {"k1"}}});
  // Spaces after the JSON are legal padding, so the body reaches the limit exactly while its
  // content stays valid. The subtraction is unsigned and relies on the bundle being shorter than
  // the limit.
  answer(bundle + std::string(maxProviderCredentialBody - bundle.size(), ' '));
  EXPECT_TRUE(fetch().has_value()) << "a body of exactly 2 MiB is read";
  answer(bundle + std::string(maxProviderCredentialBody - bundle.size() + 1, ' '));
  EXPECT_EQ(failure(), "provider credential response too large or unreadable");

  // Line breaks after the object are accepted, while a second object or a single stray letter is
  // refused.
  answer(bundle + "\r\n\n");
  EXPECT_TRUE(fetch().has_value());
  answer(bundle + "\n" + bundle);
  EXPECT_EQ(failure(), "provider credential response has trailing data");
  answer(bundle + "x");
  EXPECT_EQ(failure(), "provider credential response has trailing data");
}

TEST_F(FetchCredentialsTest, Refusals) {
  const base::Time later = kFetchNow + std::chrono::minutes(10);
  // These three inputs each go one past a limit: 11 keys against 10, and 129 providers or
  // definitions against 128. Their entries are otherwise well formed, so the count is what gets
  // them refused.
  json elevenKeys = json::array();
  for (int i = 0; i < 11; ++i) elevenKeys.push_back("k" + std::to_string(i));
  json manyProviders = json::object();
  for (int i = 0; i < 129; ++i) manyProviders["p" + std::to_string(i)] = json::array({"k"});
  json manyDefinitions = json::array();
  for (int i = 0; i < 129; ++i)
    manyDefinitions.push_back({{"name", "d" + std::to_string(i)}, {"base_url", "https://d.example/v1"}});
  struct Case {
    const char* name;
    std::string body;
    // An empty string means that the fetch must fail but its wording is not fixed, which suits
    // errors that come from JSON parsing.
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "<html>", ""},
      {"not an object", "[]", ""},
      {"an unknown member", R"({"expires_at":"2999-01-01T00:00:00Z","keys":{}})", R"(json: unknown field "keys")"},
      {"a key of the wrong type", R"({"expires_at":"2999-01-01T00:00:00Z","providers":{"p":[1]}})", ""},
      {"no expiry", R"({"providers":{}})", "provider credential expiry is invalid"},
      {"an expiry that does not parse", R"({"expires_at":"tomorrow"})", "provider credential expiry is invalid"},
      {"expiring this second", bundleBody(kFetchNow, json::object()), "provider credential expiry is invalid"},
      {"outliving the seat credential", bundleBody(kFetchNow + std::chrono::seconds(3601), json::object()),
       "provider credential expiry is invalid"},
      {"129 providers", bundleBody(later, manyProviders), "provider credential response has too many providers"},
      {"11 keys", bundleBody(later, {{"p", elevenKeys}}), "provider credential entry is invalid"},
      {"a blank key", bundleBody(later, {{"p", {"k1", " \t"}}}), "provider credential entry is invalid"},
      {"a key of 4097 bytes", bundleBody(later, {{"p", {std::string(4097, 'k')}}}),
       "provider credential entry is invalid"},
      {"a name of 81 bytes", bundleBody(later, {{" " + std::string(81, 'n') + " ", {"k"}}}),
       "provider credential entry is invalid"},
      {"a blank name", bundleBody(later, {{"  ", {"k"}}}), "provider credential entry is invalid"},
      {"129 definitions", bundleBody(later, json::object(), manyDefinitions),
       "provider credential response has too many definitions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.body);
    const std::string got = failure();
    EXPECT_NE(got, "(fetched)");
    if (*c.error != '\0') {
      EXPECT_EQ(got, c.error);
    }
  }
  // At the limits: 10 keys of 4096 bytes, an 80-byte name, the expiry the
  // second the seat credential ends.
  answer(bundleBody(kFetchNow + std::chrono::seconds(3600),
                    {{std::string(80, 'n'), json(std::vector<std::string>(10, std::string(4096, 'k')))}}));
  // The bundle expiry equals the token expiry, now + 3600, and passes; the case at now + 3601
  // above is refused. At the lower end, an expiry equal to now is already too late.
  EXPECT_TRUE(fetch().has_value());
  // A credential without an expiry gets no bundle.
  answer(bundleBody(later, json::object()));
  EXPECT_EQ(failure(0), "provider credential expiry is invalid");
}

TEST(FetchCredentials, TransportFailureIsReturned) {
  // The test counts on nothing listening on port 1 of the loopback address, so the connection is
  // refused. The error must keep its identity for Is() to match it.
  auto got = fetchProviderCredentials(base::Context(), "http://127.0.0.1:1/creds", "tok", unixSeconds(kFetchNow) + 60,
                                      [] { return kFetchNow; });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(net::ErrConnectionRefused)) << got.error().Message();
}

TEST(GrantFingerprint, ChangesWithKeysOrDefinitions) {
  providerDefinition d;
  d.Name = "team";
  d.BaseURL = "https://llm.team.example/v1";
  const std::map<std::string, std::vector<std::string>> keys = {{"team", {"k1", "k2"}}};
  auto base = grantFingerprint(keys, {d});
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(grantFingerprint(keys, {d}).value(), *base);
  // The order of keys is part of the fingerprint: k1, k2 and k2, k1 give different values although
  // the set is the same.
  EXPECT_NE(grantFingerprint({{"team", {"k2", "k1"}}}, {d}).value(), *base);
  EXPECT_NE(grantFingerprint(keys, {}).value(), *base);
  // A change to one cost, with name and URL untouched, must also change the fingerprint, so it
  // cannot be built from the identifying fields alone.
  providerDefinition priced = d;
  priced.CostInput = 1;
  EXPECT_NE(grantFingerprint(keys, {priced}).value(), *base);
}

}  // namespace
}  // namespace vastolin::gateway
