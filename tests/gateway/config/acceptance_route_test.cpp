/*
 * Tests how a provider's URL is reduced to comparable address and port keys, and how those keys
 * fence off other entries that reach the acceptance provider's destination. The tests climb from
 * parsing numeric IPv4 text, through host addresses and destination keys, to the fencing decision
 * itself. The fixture's resolver answers from a table on a fake clock and counts its calls, which
 * makes caching and avoided lookups visible. The last tests cover the names of the acceptance
 * route and the request header whose key opens its chain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/settings_edit.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A resolver over a table that counts its calls per name, on a fake clock.
class FenceTest : public ::testing::Test {
 protected:
  // Leaves keyBase empty, so a test that wants an entry tied to another provider has to set it
  // itself.
  static ProviderEntry entry(std::string name, std::string url) {
    ProviderEntry e;
    e.Name = std::move(name);
    e.BaseURL = std::move(url);
    e.Enabled = true;
    return e;
  }

  std::map<std::string, std::vector<std::string>> table_ = {
      {"api.example", {"10.1.2.3", "2001:DB8:0:0:0:0:0:1", "10.1.2.3"}},
      {"mirror.example", {"10.1.2.3"}},
      {"elsewhere.example", {"10.9.9.9"}},
  };
  // Counts runs of the lookup function, so an answer served from the cache adds nothing.
  std::map<std::string, int> calls_;
  base::FakeClock clock_;
  // Must stay declared after clock_, whose Func() is called while this member is initialised. The
  // function reads table_ at call time, so a test can change an answer midway. A host missing from
  // the table gives an empty list, which stands for a failed lookup.
  hostResolver resolver_{[this](const std::string& host) {
                           ++calls_[host];
                           auto it = table_.find(host);
                           return it == table_.end() ? std::vector<std::string>{} : it->second;
                         },
                         clock_.Func()};
};

TEST(ParseLegacyIPv4, NumericFormsOfResolvers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0177.0.0.01", "127.0.0.1"},
      {"1.2.3", "1.2.0.3"},
      {"1.2.65535", "1.2.255.255"},
      {"10.0x10203", "10.1.2.3"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"256.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"api.example", std::nullopt},
      {" 127.1", std::nullopt},
      {"127.1 ", std::nullopt},
      {"127.0.0.1\n", std::nullopt},
      {"127 .1", std::nullopt},
      {"127. 1", std::nullopt},
      {"127.0.0.1 10.1.2.3", std::nullopt},
      {"10\t.1", std::nullopt},
      {"127.0.0.1\v", std::nullopt},
      {"127.0.0.1\f", std::nullopt},
      {"127.0.0.1\r", std::nullopt},
      {std::string("127.0.0.1\0x", 11), std::nullopt},
  };
  for (const auto& [host, want] : cases) {
    // Printed with quotes and escapes, since several cases differ only in blanks or control
    // characters.
    SCOPED_TRACE(::testing::PrintToString(host));
    EXPECT_EQ(parseLegacyIPv4(host), want);
  }
}

TEST_F(FenceTest, HostAddressesAreCanonical) {
  // Loopback and unspecified addresses share the one word "loopback", and an IPv4 address mapped
  // into IPv6 becomes plain IPv4. Of two equally long zero runs the first is shortened, and a
  // single zero group is left alone. In "0x0a.1.515" the last part is 2 * 256 + 3, hence 10.1.2.3.
  // A name without an answer stands for itself.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"localhost", {"loopback"}},
      {"api.localhost", {"loopback"}},
      {"127.0.0.9", {"loopback"}},
      {"0.0.0.0", {"loopback"}},
      {"::", {"loopback"}},
      {"::1", {"loopback"}},
      {"::ffff:127.0.0.1", {"loopback"}},
      {"::ffff:10.0.0.1", {"10.0.0.1"}},
      {"2001:DB8:0:0:1:0:0:1", {"2001:db8::1:0:0:1"}},
      {"2001:db8:0:1:0:0:0:0", {"2001:db8:0:1::"}},
      {"2001:db8:1:2:3:4:0:5", {"2001:db8:1:2:3:4:0:5"}},
      {"0x0a.1.515", {"10.1.2.3"}},
      {"api.example", {"10.1.2.3", "2001:db8::1", "10.1.2.3"}},
      {"nowhere.example", {"nowhere.example"}},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(hostAddresses(resolver_, host), want);
  }
}

TEST_F(FenceTest, DestinationKeys) {
  // IPv6 keys carry no brackets, and the address the table lists twice appears once.
  const std::vector<std::string> api443 = {"10.1.2.3:443", "2001:db8::1:443"};
  // A written port wins and is compared as a number, so 0443 equals 443; otherwise https gives 443
  // and http gives 80. Path, user information, letter case and the host's final dot do not matter.
  // Text from which no host can be read becomes a key of its own in lower case, and blank text
  // gives no key at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"https://api.example/v1", api443},
      {"  HTTPS://API.Example./v1  ", api443},
      {"https://api.example:443/v1", api443},
      {"https://api.example:0443", api443},
      {"https://api.example:8443/v1", {"10.1.2.3:8443", "2001:db8::1:8443"}},
      {"http://api.example/", {"10.1.2.3:80", "2001:db8::1:80"}},
      {"http://localhost:8080/v1", {"loopback:8080"}},
      {"http://127.0.0.1:8080", {"loopback:8080"}},
      {"http://0.0.0.0:8080", {"loopback:8080"}},
      {"http://[::1]:8080/v1", {"loopback:8080"}},
      {"https://2130706433/v1", {"loopback:443"}},
      {"https://user:pw@10.1.2.3/v1", {"10.1.2.3:443"}},
      {"https://nowhere.example", {"nowhere.example:443"}},
      {"API.example/v1", {"api.example/v1"}},
      {"https://bad host/", {"https://bad host/"}},
      {"   ", {}},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(destinationKeys(resolver_, url), want);
  }
}

TEST_F(FenceTest, OtherSpellingsOfTheAcceptanceDestinationAreFenced) {
  Config cfg;
  ProviderEntry split = entry("acceptance-2", "https://unrelated.example");
  // Ties this entry to the acceptance provider although its name and URL differ; the blanks show
  // that the value is trimmed before it is compared.
  split.keyBase = " acceptance ";
  // A second acceptance provider, on loopback.
  testing::SetProviders(cfg, {entry("Acceptance", "https://api.example/v1"),
                              entry("acceptance", "http://127.0.0.1:8080/v1"), split});
  struct Case {
    std::string url;
    bool fenced;
  };
  for (const Case& c : std::vector<Case>{{"https://API.EXAMPLE/v2", true},
                                         {"https://api.example./", true},
                                         {"https://api.example:443", true},
                                         {"https://10.1.2.3", true},
                                         {"https://0x0a010203/", true},
                                         {"https://[2001:db8::1]/", true},
                                         {"https://mirror.example", true},
                                         {"https://api.example:8443", false},
                                         {"http://api.example", false},
                                         {"https://elsewhere.example", false},
                                         {"http://localhost:8080", true},
                                         {"http://[::]:8080", true},
                                         {"http://localhost:8081", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isFenced(resolver_, cfg.acceptanceURLs(), entry("other", c.url)), c.fenced);
  }
  EXPECT_TRUE(isFenced(resolver_, cfg.acceptanceURLs(), split));
  // The name alone is enough, whatever its case or outer blanks, even with no URL to compare.
  EXPECT_TRUE(isFenced(resolver_, cfg.acceptanceURLs(), entry(" ACCEPTANCE ", "")));
}

TEST_F(FenceTest, NoLookupsWithoutAnAcceptanceProvider) {
  // Both names would resolve if asked, so the empty calls_ below proves that no lookup was tried.
  table_["quiet-one.example"] = {"10.7.0.1"};
  table_["quiet-two.example"] = {"10.7.0.2"};
  Config cfg;
  testing::SetProviders(cfg,
                        {entry("one", "https://quiet-one.example/v1"), entry("two", "https://quiet-two.example/v1")});
  for (const ProviderEntry& p : cfg.settings().Providers) EXPECT_FALSE(isFenced(resolver_, cfg.acceptanceURLs(), p));
  EXPECT_THAT(calls_, IsEmpty());

  // With one, each name is looked up once a minute however often it is asked.
  testing::EditSettings(cfg,
                        [](Settings& s) { s.Providers.push_back(entry("acceptance", "https://quiet-accept.example")); });
  // Three rounds over three entries ask repeatedly, but the clock is not advanced, so the first
  // answer for a host serves the later rounds.
  for (int i = 0; i < 3; ++i)
    for (const ProviderEntry& p : cfg.settings().Providers)
      EXPECT_EQ(isFenced(resolver_, cfg.acceptanceURLs(), p), p.Name == "acceptance");
  EXPECT_EQ(calls_["quiet-one.example"], 1);
  EXPECT_EQ(calls_["quiet-two.example"], 1);
  EXPECT_EQ(calls_["quiet-accept.example"], 1);
}

TEST_F(FenceTest, LookupsAreCachedForAMinuteFailuresToo) {
  table_["ttl-a.example"] = {"10.0.0.7"};
  EXPECT_THAT(resolver_.cachedLookup("ttl-a.example"), ElementsAre("10.0.0.7"));
  // Not in the table yet: the empty answer is cached too, and hides the address added below until
  // it expires.
  EXPECT_THAT(resolver_.cachedLookup("ttl-b.example"), IsEmpty());
  table_["ttl-a.example"] = {"10.0.0.8"};
  table_["ttl-b.example"] = {"10.0.0.9"};
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_THAT(resolver_.cachedLookup("ttl-a.example"), ElementsAre("10.0.0.7"));
  EXPECT_THAT(resolver_.cachedLookup("ttl-b.example"), IsEmpty());
  EXPECT_EQ(calls_["ttl-a.example"], 1);
  // The answers are now exactly 60 seconds old, which already counts as expired; at 59 they were
  // still served.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(resolver_.cachedLookup("ttl-a.example"), ElementsAre("10.0.0.8"));
  EXPECT_THAT(resolver_.cachedLookup("ttl-b.example"), ElementsAre("10.0.0.9"));
  EXPECT_EQ(calls_["ttl-a.example"], 2);
}

TEST_F(FenceTest, UnverifiableDestinations) {
  EXPECT_TRUE(destinationUnverifiable(resolver_, "https://nowhere.example/v1"));
  EXPECT_FALSE(destinationUnverifiable(resolver_, "https://api.example/v1"));
  EXPECT_FALSE(destinationUnverifiable(resolver_, "http://localhost:1234"));
  EXPECT_FALSE(destinationUnverifiable(resolver_, "http://127.1/"));
  EXPECT_FALSE(destinationUnverifiable(resolver_, "http://[::1]/"));
  // Only a host name whose lookup fails is unverifiable; text without a host is not.
  EXPECT_FALSE(destinationUnverifiable(resolver_, "no host at all"));
  // Loopback names are recognised without asking the resolver. count() is used because calls_[...]
  // would insert the name.
  EXPECT_EQ(calls_.count("localhost"), 0u);
}

TEST(NamesAcceptanceRoute, AcceptanceNames) {
  for (const std::string m : {"acceptance", "Acceptance ", "VASTOLIN/ACCEPTANCE", "\tvastolin/acceptance"})
    EXPECT_TRUE(namesAcceptanceRoute(m)) << m;
  // The whole name has to match, so a numbered sibling such as acceptance-2 does not select the
  // route.
  for (const std::string m : {"vastolin/acceptance-2", "acceptance-2", "", "vastolin/auto"})
    EXPECT_FALSE(namesAcceptanceRoute(m)) << m;
}

// The acceptance chain of cfg for the request.
std::optional<std::vector<ai::ChainEntry>> acceptanceChain(const Config& cfg, const net::Request& r) {
  // The qualified name is needed: inside this unnamed namespace the helper hides the function it
  // calls.
  return gateway::acceptanceChain(r, cfg.acceptanceKey, cfg.acceptanceRoute);
}

net::Request requestWith(std::optional<std::string> key) {
  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  if (key) init.headers.Add("X-Vastolin-Acceptance", *key);
  // Added after the key, so it comes first only when no key is given. A request without a key
  // therefore still carries the header, with a wrong value.
  init.headers.Add("X-Vastolin-Acceptance", "second-value");
  auto r = net::Request::Make(std::move(init));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(AcceptanceChain, NeedsTheExactKey) {
  Config cfg;
  cfg.acceptanceRoute = {{"acceptance", "judge-1", 0}};
  EXPECT_FALSE(acceptanceChain(cfg, requestWith("s3cret")).has_value());  // no acceptance.key

  cfg.acceptanceKey = "s3cret";
  auto got = acceptanceChain(cfg, requestWith("s3cret"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, cfg.acceptanceRoute);
  // Near misses on purpose: one character short, one too many, another case, and empty. Unlike
  // provider names, the key is compared exactly.
  for (const std::string wrong : {"s3cre", "s3crett", "S3cret", ""})
    EXPECT_FALSE(acceptanceChain(cfg, requestWith(wrong)).has_value()) << wrong;
  EXPECT_FALSE(acceptanceChain(cfg, requestWith(std::nullopt)).has_value());  // only the first value counts

  // The right key opens nothing when the route has no entries.
  cfg.acceptanceRoute.clear();
  EXPECT_FALSE(acceptanceChain(cfg, requestWith("s3cret")).has_value());
}

}  // namespace
}  // namespace vastolin::gateway
