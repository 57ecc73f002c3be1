#include <gtest/gtest.h>

#include "gateway/seats/credential_endpoints.h"

namespace vastolin::gateway {
namespace {

TEST(CredentialEndpoints, HasAnEndpointOnlyWhenOneIsSet) {
  EXPECT_FALSE(HasProviderCredentialsEndpoint(nullptr));
  auto table = DefaultCredentialEndpoints();
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(HasProviderCredentialsEndpoint(table.get()));

  table->Set("issuer-a", "https://creds.example/a");
  EXPECT_TRUE(table->HasProviderCredentialsEndpoint());
  EXPECT_EQ(table->Lookup("issuer-a"), "https://creds.example/a");
  EXPECT_EQ(table->Lookup("issuer-b"), std::nullopt);

  table->Set("issuer-a", "");
  EXPECT_FALSE(table->HasProviderCredentialsEndpoint());

  CredentialEndpoints blank(std::map<std::string, std::string>{{"issuer", ""}});
  EXPECT_FALSE(blank.HasProviderCredentialsEndpoint());
}

}  // namespace
}  // namespace vastolin::gateway
