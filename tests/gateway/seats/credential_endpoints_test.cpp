/*
 * Exercises a table that maps an issuer URL to the endpoint serving provider credentials, together
 * with the rule that decides which pairs are acceptable. The first test follows one table through
 * filling, lookup, refusal and removal, so its steps depend on each other in order. The second
 * feeds pairs straight to the rule function and compares the exact error text. In both, an error
 * that tests true means refusal, and a refused pair must never become visible to a lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/seats/credential_endpoints.h"

namespace vastolin::gateway {
namespace {

TEST(CredentialEndpoints, HoldsTrimmedEntriesThatPassTheRule) {
  EXPECT_FALSE(HasProviderCredentialsEndpoint(nullptr));
  auto table = DefaultCredentialEndpoints();
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(HasProviderCredentialsEndpoint(table.get()));

  // Set returns an error object, so false means success. Spaces and the newline around both
  // arguments are stripped before the pair is judged and stored.
  ASSERT_FALSE(table->Set(" https://team.example ", " https://team.example/v1/provider-credentials\n"));
  EXPECT_TRUE(table->HasProviderCredentialsEndpoint());
  // Lookup trims its argument too, so a tab before the issuer and a space after it still find the
  // entry stored above.
  EXPECT_EQ(table->ProviderCredentialsEndpoint("\thttps://team.example "),
            "https://team.example/v1/provider-credentials");
  EXPECT_EQ(table->ProviderCredentialsEndpoint("https://other.example"), "");

  // A refused pair leaves the table as it was.
  base::Error refused = table->Set("https://team.example", "http://team.example/creds");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "endpoint must use the issuer origin");
  EXPECT_EQ(table->ProviderCredentialsEndpoint("https://team.example"), "https://team.example/v1/provider-credentials");
  // The query makes this pair invalid, so the new issuer gets no entry and its lookup yields the
  // same empty string as an unknown one.
  EXPECT_TRUE(table->Set("https://bad.example", "https://bad.example/?q"));
  EXPECT_EQ(table->ProviderCredentialsEndpoint("https://bad.example"), "");

  // An empty endpoint is accepted and removes the issuer's entry. As the refused pairs added
  // nothing, the table is now empty and reports no endpoint.
  ASSERT_FALSE(table->Set("https://team.example", ""));
  EXPECT_FALSE(table->HasProviderCredentialsEndpoint());
}

TEST(CredentialEndpoints, EntryRule) {
  struct Case {
    const char* issuer;
    const char* endpoint;
    const char* error;  // empty: accepted
  };
  // Origins are compared with the host's case folded, while the path plays no part: an issuer
  // under /tenant may point to /elsewhere. The port is compared as written, so :443 does not match
  // an https issuer that names no port.
  const Case cases[] = {
      {"https://team.example", "https://team.example/v1/provider-credentials", ""},
      {"https://team.example/tenant", "https://team.example/elsewhere/creds", ""},
      {"http://LOCALHOST:9000", "http://localhost:9000/creds", ""},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/creds", ""},
      {"http://[::1]:9000", "http://[::1]:9000/creds", ""},
      {"https://Team.Example", "https://team.example/creds", ""},
      {"http://team.example", "http://team.example/creds", "issuer must be https or loopback http"},
      {"ftp://team.example", "ftp://team.example/creds", "issuer must be https or loopback http"},
      {"team.example", "https://team.example/creds", "issuer must be https or loopback http"},
      {"https://", "https://team.example/creds", "issuer must be https or loopback http"},
      {"https://team example", "https://team.example/creds", "issuer must be https or loopback http"},
      {"https://team.example", "https://team.example/creds?tenant=1",
       "endpoint must be an absolute URL without user info, query, or fragment"},
      {"https://team.example", "https://team.example/creds#top",
       "endpoint must be an absolute URL without user info, query, or fragment"},
      {"https://team.example", "https://me:pw@team.example/creds",
       "endpoint must be an absolute URL without user info, query, or fragment"},
      {"https://team.example", "/creds", "endpoint must be an absolute URL without user info, query, or fragment"},
      {"https://team.example", "https://team.example:443/creds", "endpoint must use the issuer origin"},
      {"https://team.example", "https://other.example/creds", "endpoint must use the issuer origin"},
      {"https://team.example", "http://team.example/creds", "endpoint must use the issuer origin"},
      {"http://localhost:9000", "http://localhost:9001/creds", "endpoint must use the issuer origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.issuer) + " -> " + c.endpoint);
    base::Error err = validateProviderCredentialsEndpoint(c.issuer, c.endpoint);
    // An accepted pair gives an error with an empty message, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(err.Message(), c.error);
  }
}

}  // namespace
}  // namespace vastolin::gateway
