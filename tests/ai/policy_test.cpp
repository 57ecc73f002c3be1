/*
 * Checks the policy parser, the built-in default text and the cached loader that picks between
 * that default and a file named by LLM_POLICY_PATH. The first tests parse texts directly and touch
 * no shared state. The loader's tests share one policy cached for the process and one environment
 * variable, so their fixture drops the cache before and after each test. A new value of the
 * variable takes effect only if the cache is dropped before the next load.
 */
#include "ai/policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace vastolin::ai {

namespace {

using Prefs = std::map<std::string, std::vector<std::string>>;

TEST(DefaultPolicy, HoldsTheFiveUseCases) {
  auto p = ParsePolicy(DefaultPolicyText());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->UseCases.size(), 5u);

  // Tiers and model patterns are vectors, so their order counts in the comparison; the provider
  // map has no order of its own to check.
  const std::vector<std::string> ladder = {"free", "local", "cheap", "premium"};
  const Prefs chat = {
      {"llamacpp", {"*"}},
      {"ollama", {"*"}},
      {"groq", {"llama-3.1-8b*", "llama-3.3-70b*", "*"}},
      {"cerebras", {"gpt-oss-120b", "*"}},
      {"nvidia-nim", {"meta/llama-3.3-70b*", "*"}},
      {"google-ai", {"*gemini*flash*", "*"}},
      {"openrouter", {"*:free", "*"}},
      {"moonshot", {"*"}},
      {"deepseek", {"*"}},
  };
  // The tool use cases start from the chat table and differ in two places: ollama is gone and groq
  // loses its llama-3.1-8b pattern.
  Prefs tools = chat;
  tools.erase("ollama");
  tools["groq"] = {"llama-3.3-70b*", "*"};
  const Prefs localOnly = {{"llamacpp", {"*"}}, {"ollama", {"*"}}};

  const std::map<std::string, UseCasePolicy> want = {
      {"junior_chat", {false, {}, ladder, 4, 3, chat}},
      {"junior_guide", {false, {"tool_call"}, ladder, 4, 3, tools}},
      {"agent_tools", {false, {"tool_call"}, ladder, 4, 3, tools}},
      {"contract_intake", {true, {}, {"local"}, 4, 3, localOnly}},
      {"payment_email_parser", {true, {"structured_output"}, {"local"}, 4, 3, localOnly}},
  };
  // With the size fixed at five above, finding these five names also proves that there is no
  // sixth.
  for (const auto& [name, uc] : want) {
    auto [got, ok] = p->UseCase(name);
    ASSERT_TRUE(ok) << name;
    EXPECT_EQ(got, uc) << name;
  }

  // Written in the tables' order with two-space indentation.
  const std::string& text = DefaultPolicyText();
  EXPECT_TRUE(text.starts_with("{\n  \"use_cases\": {\n    \"junior_chat\": {\n")) << text.substr(0, 80);
  EXPECT_LT(text.find("\"junior_guide\""), text.find("\"payment_email_parser\""));
  EXPECT_LT(text.find("\"llamacpp\""), text.find("\"deepseek\""));
}

TEST(DefaultPolicy, CloudForbiddenByTrimmedCaseSensitiveName) {
  auto p = ParsePolicy(DefaultPolicyText());
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->IsCloudForbidden("  contract_intake\t"));
  EXPECT_TRUE(p->IsCloudForbidden("payment_email_parser"));
  EXPECT_FALSE(p->IsCloudForbidden("Contract_intake"));
  EXPECT_FALSE(p->IsCloudForbidden("junior_chat"));
  // A use case missing from the table allows the cloud; the second member of the lookup's pair
  // tells it from a listed one.
  EXPECT_FALSE(p->IsCloudForbidden("vastolin"));
  EXPECT_FALSE(p->UseCase("vastolin").second);
  EXPECT_TRUE(p->UseCase(" agent_tools ").second);
}

TEST(ParsePolicy, DecodesLenientlyAndReportsBadTypes) {
  // Member names match in any case, unknown members are passed over, and null stands for an empty
  // value: "b" ends with no patterns and "y" is still listed.
  auto p = ParsePolicy(R"({"USE_CASES":{"x":{"Cloud_Forbidden":true,"max_per_tier":2,"other":1,)"
                       R"("provider_prefs":{"a":["*"],"b":null}},"y":null},"extra":[]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(p->IsCloudForbidden("x"));
  EXPECT_EQ(p->UseCases.at("x").MaxPerTier, 2);
  EXPECT_EQ(p->UseCases.at("x").ProviderPrefs, (Prefs{{"a", {"*"}}, {"b", {}}}));
  EXPECT_TRUE(p->UseCases.contains("y"));

  EXPECT_TRUE(ParsePolicy(R"({"use_cases":null})")->UseCases.empty());
  EXPECT_TRUE(ParsePolicy(R"({})")->UseCases.empty());

  // Valid JSON is refused too when a member has the wrong type, such as 1.5 for max_per_tier or a
  // bare string in place of a pattern list.
  const char* bad[] = {
      "not json",
      R"([])",
      R"({"use_cases":[]})",
      R"({"use_cases":{"x":[]}})",
      R"({"use_cases":{"x":{"cloud_forbidden":"yes"}}})",
      R"({"use_cases":{"x":{"max_per_tier":1.5}}})",
      R"({"use_cases":{"x":{"provider_prefs":{"a":"*"}}}})",
      R"({"use_cases":{"x":{"provider_prefs":[]}}})",
  };
  for (const char* text : bad) {
    auto r = ParsePolicy(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
}

class PolicyFile : public ::testing::Test {
 protected:
  PolicyFile() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vastolin-policy-XXXXXX";
    dir = mkdtemp(tmpl);
    ResetPolicyForTesting();
  }
  ~PolicyFile() override {
    unsetenv("LLM_POLICY_PATH");
    ResetPolicyForTesting();
    std::filesystem::remove_all(dir);
  }
  std::string File(const std::string& text) {
    const std::string path = dir + "/policy.json";
    EXPECT_FALSE(base::WriteFileAtomic(path, text));
    return path;
  }
  // The variable and the reset both have to come before the load, or LoadPolicy would hand back
  // the policy of an earlier call.
  std::shared_ptr<const Policy> LoadWith(const std::string& envValue) {
    setenv("LLM_POLICY_PATH", envValue.c_str(), 1);
    ResetPolicyForTesting();
    return LoadPolicy();
  }

  std::string dir;
};

TEST_F(PolicyFile, FallsBackToTheDefaultUnlessTheFileParses) {
  unsetenv("LLM_POLICY_PATH");
  EXPECT_TRUE(LoadPolicy()->IsCloudForbidden("contract_intake"));

  EXPECT_TRUE(LoadWith(File("  \n\t "))->IsCloudForbidden("contract_intake"));
  EXPECT_TRUE(LoadWith(File("{broken"))->IsCloudForbidden("contract_intake"));
  EXPECT_TRUE(LoadWith(dir + "/missing.json")->IsCloudForbidden("contract_intake"));
  EXPECT_TRUE(LoadWith("   ")->IsCloudForbidden("contract_intake"));

  // A valid file without use cases: every use case allows the cloud.
  auto empty = LoadWith("  " + File(R"({"version":3})") + "  ");
  EXPECT_TRUE(empty->UseCases.empty());
  EXPECT_FALSE(empty->IsCloudForbidden("contract_intake"));

  auto own = LoadWith(File(R"({"use_cases":{"vastolin":{"cloud_forbidden":true}}})"));
  EXPECT_TRUE(own->IsCloudForbidden("vastolin"));
  EXPECT_FALSE(own->IsCloudForbidden("contract_intake"));
}

TEST_F(PolicyFile, LoadedOnceAndShared) {
  setenv("LLM_POLICY_PATH", File(R"({"use_cases":{"a":{"cloud_forbidden":true}}})").c_str(), 1);
  std::vector<std::shared_ptr<const Policy>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = LoadPolicy(); });
  for (auto& t : threads) t.join();
  // Shared pointers compare by address, so this shows one object for all eight threads, not merely
  // equal contents.
  for (const auto& p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_TRUE(seen.front()->IsCloudForbidden("a"));

  // Later changes of the variable or the file are not seen.
  File(R"({"use_cases":{}})");
  unsetenv("LLM_POLICY_PATH");
  EXPECT_EQ(LoadPolicy(), seen.front());
}

}  // namespace
}  // namespace vastolin::ai
