// Provider definitions from a credentials endpoint: their checks, cleaning,
// record form and the log-safe form of a server's names.
#include "gateway/seats/provider_definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log_capture.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;

// Exercises the path of a provider definition from decoded JSON through validation and cleaning to
// its written record, and the masking of names for the log. The validation and cleaning tests
// start from the definition built here, which passes the checks as it stands, and spoil chosen
// fields, so a reported problem can be traced to the edit. Cleaning applies the same checks to a
// list, drops what fails and logs why, while too long a list fails as a whole. Limits are tested
// on both sides: the largest accepted value and one beyond it.
providerDefinition usableDefinition(std::string name = "team") {
  providerDefinition d;
  d.Name = std::move(name);
  d.BaseURL = "https://llm.team.example/v1";
  return d;
}

TEST(DefinitionProblem, ChecksInOrder) {
  struct Case {
    const char* name;
    // Changes a usable definition in place, so a case states just what differs from it.
    std::function<void(providerDefinition&)> edit;
    const char* problem;
  };
  const Case cases[] = {
      {"usable", [](providerDefinition&) {}, ""},
      {"http on the loopback literal", [](providerDefinition& d) { d.BaseURL = "http://127.0.0.1:8080/v1"; }, ""},
      {"http on another loopback address", [](providerDefinition& d) { d.BaseURL = "http://127.3.4.5/v1"; }, ""},
      {"http on ::1", [](providerDefinition& d) { d.BaseURL = "http://[::1]:8080/v1"; }, ""},
      {"http on localhost", [](providerDefinition& d) { d.BaseURL = "http://localhost:8080/v1"; }, ""},
      {"empty name", [](providerDefinition& d) { d.Name = ""; }, "name is empty or too long"},
      {"name of 81 bytes", [](providerDefinition& d) { d.Name = std::string(81, 'n'); }, "name is empty or too long"},
      {"no URL", [](providerDefinition& d) { d.BaseURL = ""; }, "base_url is not a valid URL"},
      {"no host", [](providerDefinition& d) { d.BaseURL = "https:///v1"; }, "base_url is not a valid URL"},
      {"user information", [](providerDefinition& d) { d.BaseURL = "https://u:p@llm.team.example/v1"; },
       "base_url is not a valid URL"},
      {"untrimmed", [](providerDefinition& d) { d.BaseURL = " https://llm.team.example/v1"; },
       "base_url is not a valid URL"},
      {"http on a public host", [](providerDefinition& d) { d.BaseURL = "http://llm.team.example/v1"; },
       "base_url must be https (plain http only for loopback)"},
      {"http on LOCALHOST", [](providerDefinition& d) { d.BaseURL = "http://LOCALHOST:8080/v1"; },
       "base_url must be https (plain http only for loopback)"},
      {"another scheme", [](providerDefinition& d) { d.BaseURL = "ftp://llm.team.example/v1"; },
       "base_url must be https (plain http only for loopback)"},
      {"65 models", [](providerDefinition& d) { d.Models.assign(65, "m"); }, "models, tier or model is too large"},
      {"tier of 21 bytes", [](providerDefinition& d) { d.Tier = std::string(21, 't'); },
       "models, tier or model is too large"},
      {"model of 201 bytes", [](providerDefinition& d) { d.Model = std::string(201, 'm'); },
       "models, tier or model is too large"},
      {"a listed model of 201 bytes",
       [](providerDefinition& d) {
         // Two models are well under the limit of 64, so the count check passes and the length of
         // the second name, 201 bytes against 200, is what fails.
         d.Models = {"ok", std::string(201, 'm')};
       },
       "a model name is too long"},
      {"negative cost", [](providerDefinition& d) { d.CostOutput = -0.5; },
       "cost or stream_idle_timeout_sec is out of range"},
      {"idle limit above 900", [](providerDefinition& d) { d.StreamIdleTimeoutSec = 901; },
       "cost or stream_idle_timeout_sec is out of range"},
      {"negative idle limit", [](providerDefinition& d) { d.StreamIdleTimeoutSec = -1; },
       "cost or stream_idle_timeout_sec is out of range"},
      {"the first failing check wins",
       [](providerDefinition& d) {
         // Two faults at once show the order: the URL is judged before the cost, so the URL
         // problem is the one returned.
         d.BaseURL = "http://llm.team.example/v1";
         d.CostInput = -1;
       },
       "base_url must be https (plain http only for loopback)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh definition per case keeps one edit from leaking into the next.
    providerDefinition d = usableDefinition();
    c.edit(d);
    EXPECT_EQ(definitionProblem(d), c.problem);
  }
  // Puts five fields at their maximum together: a name of 80 bytes, 64 models of 200 bytes, a tier
  // of 20 bytes and an idle limit of 900. One more in each is refused above.
  providerDefinition limits = usableDefinition(std::string(80, 'n'));
  limits.Models.assign(64, std::string(200, 'm'));
  limits.Tier = std::string(20, 't');
  limits.StreamIdleTimeoutSec = 900;
  EXPECT_EQ(definitionProblem(limits), "");
}

TEST(CleanDefinitions, KeepsTheFirstUsableDefinitionOfEachName) {
  // The capture has to exist before cleanDefinitions runs, because the ignored entries are
  // reported through the log and not in the result.
  vastolin::testing::LogCapture log;
  providerDefinition plainHTTP = usableDefinition("Plain");
  plainHTTP.BaseURL = "http://llm.team.example/v1";
  auto kept =
      cleanDefinitions({usableDefinition(" Team "), plainHTTP, usableDefinition("team\t"), usableDefinition("other")});
  ASSERT_TRUE(kept.has_value());
  // Names are compared after trimming and lowercasing, so " Team " and "team\t" are the same name
  // and the earlier one stays. Of four inputs, "plain" falls to its URL and the second "team" to
  // the duplicate rule; the rest keep their order.
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].Name, "team");
  EXPECT_EQ((*kept)[1].Name, "other");
  std::vector<std::string> lines;
  // Cutting the line at "provider" removes whatever the logger puts in front, so the comparison
  // does not depend on a prefix.
  for (const std::string& line : log.Lines())
    if (line.find("provider definition") != std::string::npos) lines.push_back(line.substr(line.find("provider")));
  EXPECT_THAT(lines, ElementsAre(R"(provider definition "plain" ignored: base_url must be https (plain http only for )"
                                 R"(loopback))",
                                 R"(provider definition "team" ignored: duplicate name)"));

  // These 129 entries share one name and would shrink to one, yet the list is refused: the limit
  // applies to the count received, not to what is left after duplicates go.
  auto tooMany = cleanDefinitions(std::vector<providerDefinition>(129, usableDefinition()));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(), "provider credential response has too many definitions");
  EXPECT_TRUE(cleanDefinitions(std::vector<providerDefinition>(128, usableDefinition())).has_value());
}

TEST(ProviderDefinitionRecord, DecodesStrictlyAndWritesWithoutZeroMembers) {
  // The record mixes a capitalised "Name", which must still fill the name field, with explicit
  // zero, false and null values.
  auto d = decodeProviderDefinition(nlohmann::json::parse(
      R"({"Name":"team","base_url":"https://x.example/v1","priority":0,"enabled":false,"supports_tools":null,)"
      R"("models":["a","b"],"cost_per_million_input":1.5,"prompt_cache_key":true})"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Name, "team");
  EXPECT_EQ(d->Priority, 0);
  // Optional fields tell "set to false" from "not set": an empty optional does not equal false, so
  // this fails if the explicit value is lost. A null member counts as not set.
  EXPECT_EQ(d->Enabled, false);
  EXPECT_EQ(d->SupportsTools, std::nullopt);
  // The writer uses its own member order, with models before priority, not that of the input.
  // Explicit 0 and false are written because they are set; supports_tools is left out.
  EXPECT_EQ(base::MustWriteJSON(providerDefinitionJSON(*d)),
            R"({"name":"team","base_url":"https://x.example/v1","models":["a","b"],"priority":0,"enabled":false,)"
            R"("cost_per_million_input":1.5,"prompt_cache_key":true})");
  // Name and base_url are written even when empty, while the unset optional members disappear.
  EXPECT_EQ(base::MustWriteJSON(providerDefinitionJSON(providerDefinition{})), R"({"name":"","base_url":""})");

  auto unknown = decodeProviderDefinition(nlohmann::json::parse(R"({"name":"team","api_key":"sk-1"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(json: unknown field "api_key")");
  // A wrong type fails the decode instead of being converted: text and the fraction 1.5 are both
  // refused for priority, and so is an array in place of the object.
  EXPECT_FALSE(decodeProviderDefinition(nlohmann::json::parse(R"({"priority":"high"})")).has_value());
  EXPECT_FALSE(decodeProviderDefinition(nlohmann::json::parse(R"({"priority":1.5})")).has_value());
  EXPECT_FALSE(decodeProviderDefinition(nlohmann::json::parse(R"(["team"])")).has_value());
}

TEST(SafeLogName, CutsAndMasks) {
  EXPECT_EQ(safeLogName("plain"), "plain");
  // The input is 4 + 96 = 100 bytes and the result 4 + 76 = 80, with the tab replaced one for one
  // by a question mark.
  std::string hundred = "ab\tc" + std::string(96, 'x');
  EXPECT_EQ(safeLogName(hundred), "ab?c" + std::string(76, 'x'));
  // DEL, newline and escape each become a question mark, so a server's name cannot break a log
  // line or start a terminal sequence. The printable rest, "[31m", stays.
  EXPECT_EQ(safeLogName("a\x7f\n\x1b[31m"), "a???[31m");
  // A character cut in half at byte 80, and a byte that was never UTF-8.
  EXPECT_EQ(safeLogName(std::string(79, 'x') + "\xc3\xa9"), std::string(79, 'x') + "\xef\xbf\xbd");
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one. The invalid byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(safeLogName("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(safeLogName("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace vastolin::gateway
