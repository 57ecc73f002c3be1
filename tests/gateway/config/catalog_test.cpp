/*
 * Tests how the text of a provider catalog becomes a Config: which keys are decoded, what absent,
 * null and empty values mean, and which texts are refused with which message. The helpers hand
 * YAML text to ParseCatalog and return either the configuration or the error's message. Decoding
 * comes first, and its errors start with "parse provider catalog"; checks on the decoded values
 * follow and report without "parse". Overlong durations are not refused but capped and logged. The
 * closing tests ask isCodingClient about names, using the list that parsing resolved or the
 * built-in one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/yaml.h"  // YAMLErrorDetail
#include "gateway/config/coding_client.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;

// The text is passed in separately, so this path serves the messages: whole in errors, and as
// ai.yaml in the log line about capped durations.
const std::string kPath = "/home/u/ai.yaml";

// On an error the test is marked failed and a default Config is returned, so that callers can go
// on dereferencing the result. error() is evaluated only when the check fails, because the
// streamed part of an expectation is skipped on success.
std::shared_ptr<Config> parse(const std::string& text) {
  auto got = ParseCatalog(kPath, text);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *got : std::make_shared<Config>();
}

std::string parseError(const std::string& text) {
  auto got = ParseCatalog(kPath, text);
  // A text that equals no expected message, so an unexpected success shows up as a plain mismatch.
  if (got) return "<no error>";
  return got.error().Message();
}

TEST(ParseCatalog, DecodesEveryKey) {
  // The values differ from the defaults, so a key that was dropped or stored in the wrong field
  // would be noticed.
  auto cfg = parse(R"(mode: on
providers:
  - name: Router
    base_url: https://router.example/v1
    api_key_env: ROUTER_KEY
    model: vendor/model-a
    tier: Cheap
    priority: -2
    enabled: true
    supports_tools: false
    slots_probe: true
    stream_idle_timeout_sec: 45
    request_timeout_sec: 20
    cost_per_million_input: 0.25
    cost_per_million_output: 2
    models: [vendor/model-b, " model-c "]
    models_url: https://router.example/v1/models
    prompt_cache_key: true
    anthropic_cache_control: true
    free_plan_tokens: 9000000000
    free_plan_start: 2025-01-31
probe_paid_cap: 7
pinned_models:
  - provider: Router
    model: vendor/model-a
probe_spend_limit: 11
probe_concurrency: 3
probe_min_interval_ms: 250
probe_sweep_time: 05:30
probe_sweep_hour_utc: 4
demote_after_failures: 5
coding_clients: [codex]
auto_top_models: 2
seat_limit: 10
seat_window_sec: 60
walk_budget_sec: 40
health_probe_interval_sec: -1
clients:
  codex:
    compression: smart
    protect_tools: [edit, write]
prepare_hook:
  url: http://127.0.0.1:9000/prepare
  timeout_ms: 150
)");
  const Settings& s = cfg->settings();
  EXPECT_EQ(s.Mode, "on");
  ASSERT_EQ(s.Providers.size(), 1u);
  const ProviderEntry& p = s.Providers[0];
  EXPECT_EQ(p.Name, "Router");
  EXPECT_EQ(p.BaseURL, "https://router.example/v1");
  EXPECT_EQ(p.APIKeyEnv, "ROUTER_KEY");
  EXPECT_EQ(p.Model, "vendor/model-a");
  // Kept with its capital letter: parsing does not normalise the tier.
  EXPECT_EQ(p.Tier, "Cheap");
  EXPECT_EQ(p.Priority, -2);
  EXPECT_TRUE(p.Enabled);
  // Holds false rather than nothing, which keeps an explicit "no" apart from a key that was left
  // out.
  EXPECT_EQ(p.SupportsTools, std::optional<bool>(false));
  EXPECT_TRUE(p.SlotsProbe);
  EXPECT_EQ(p.StreamIdleTimeoutSec, 45);
  EXPECT_EQ(p.RequestTimeoutSec, 20);
  EXPECT_DOUBLE_EQ(p.CostInput, 0.25);
  EXPECT_DOUBLE_EQ(p.CostOutput, 2);
  // The blanks around model-c survive; list items are not trimmed here.
  EXPECT_THAT(p.Models, ElementsAre("vendor/model-b", " model-c "));
  EXPECT_EQ(p.ModelsURL, "https://router.example/v1/models");
  EXPECT_TRUE(p.PromptCacheKey);
  EXPECT_TRUE(p.AnthropicCacheControl);
  // Larger than a 32-bit integer can hold, so the field and its decoding need 64 bits.
  EXPECT_EQ(p.FreePlanTokens, 9000000000);
  EXPECT_EQ(p.FreePlanStart, "2025-01-31");
  // The key base and label have no key in this text and stay empty for a provider written out
  // plainly.
  EXPECT_EQ(p.keyBase, "");
  EXPECT_EQ(p.keyLabel, "");
  EXPECT_EQ(s.ProbePaidCap, 7);
  EXPECT_THAT(s.PinnedModels, ElementsAre(PinnedModel{"Router", "vendor/model-a"}));
  EXPECT_EQ(s.ProbeSpendLimit, 11);
  EXPECT_EQ(s.ProbeConcurrency, 3);
  EXPECT_EQ(s.ProbeMinIntervalMs, 250);
  // Both forms of the sweep time are kept side by side; parsing does not drop one in favour of the
  // other.
  EXPECT_EQ(s.ProbeSweepTime, "05:30");
  EXPECT_EQ(s.ProbeSweepHourUTC, 4);
  EXPECT_EQ(s.DemoteAfterFailures, 5);
  EXPECT_EQ(s.CodingClients, std::optional<std::vector<std::string>>({"codex"}));
  EXPECT_EQ(s.AutoTopModels, std::optional<int64_t>(2));
  EXPECT_EQ(s.SeatLimit, 10);
  EXPECT_EQ(s.SeatWindowSec, 60);
  EXPECT_EQ(s.WalkBudgetSec, 40);
  // A negative interval is a legal setting and passes through unchanged.
  EXPECT_EQ(s.HealthProbeIntervalSec, -1);
  ASSERT_EQ(s.Clients.size(), 1u);
  EXPECT_EQ(s.Clients.at("codex"), (ClientPolicy{"smart", {"edit", "write"}}));
  EXPECT_EQ(s.PrepareHook, (PrepareHookConfig{"http://127.0.0.1:9000/prepare", 150}));
}

TEST(ParseCatalog, AbsentKeysKeepTheirDefaults) {
  // An empty text, a lone comment, a null document, a null list and an empty list must all load as
  // the same defaults.
  for (const std::string text : {"", "# only a comment\n", "~\n", "providers:\n", "providers: []\n"}) {
    SCOPED_TRACE(text);
    auto cfg = parse(text);
    const Settings& s = cfg->settings();
    EXPECT_EQ(s.Mode, "");
    EXPECT_TRUE(s.Providers.empty());
    EXPECT_TRUE(s.PinnedModels.empty());
    // These two are optional, so "not set" stays distinct from an empty list or from 0.
    EXPECT_FALSE(s.CodingClients.has_value());
    EXPECT_FALSE(s.AutoTopModels.has_value());
    EXPECT_EQ(s.WalkBudgetSec, 0);
    EXPECT_EQ(s.DemoteAfterFailures, 0);
    EXPECT_TRUE(s.Clients.empty());
    EXPECT_EQ(s.PrepareHook, PrepareHookConfig{});
    // CodingClients holds what the catalog said, codingClients the list resolved from it; the
    // second is filled even when the first is absent.
    ASSERT_TRUE(s.codingClients.has_value());
    EXPECT_EQ(*s.codingClients, defaultCodingClients());
  }

  // An entry with only a name, and an entry whose every field is null,
  // carry the zero values; a null list item is an entry of zero values.
  auto cfg = parse("providers:\n  - name: bare\n  - name: ~\n    priority: ~\n    supports_tools: ~\n    models: ~\n  -\n");
  const Settings& s = cfg->settings();
  ASSERT_EQ(s.Providers.size(), 3u);
  ProviderEntry bare;
  bare.Name = "bare";
  EXPECT_EQ(s.Providers[0], bare);
  // A null name becomes an empty string, not the text "~".
  EXPECT_EQ(s.Providers[1], ProviderEntry{});
  EXPECT_EQ(s.Providers[2], ProviderEntry{});
  EXPECT_FALSE(s.Providers[0].SupportsTools.has_value());
}

TEST(ParseCatalog, ScalarsIntoTextFieldsStayAsWritten) {
  // "off" is text, never a boolean; dates, times and numbers given for text
  // fields keep their spelling.
  auto cfg = parse(R"(mode: off
probe_sweep_time: 5:00
providers:
  - name: 123
    model: 1.10
    tier: no
    free_plan_start: 2024-02-29
    api_key_env: "KEY"
)");
  const Settings& s = cfg->settings();
  EXPECT_EQ(s.Mode, "off");
  EXPECT_EQ(s.ProbeSweepTime, "5:00");
  ASSERT_EQ(s.Providers.size(), 1u);
  EXPECT_EQ(s.Providers[0].Name, "123");
  // Read as a number first, 1.10 would come back as 1.1 and name another model.
  EXPECT_EQ(s.Providers[0].Model, "1.10");
  EXPECT_EQ(s.Providers[0].Tier, "no");
  EXPECT_EQ(s.Providers[0].FreePlanStart, "2024-02-29");
  EXPECT_EQ(s.Providers[0].APIKeyEnv, "KEY");
}

TEST(ParseCatalog, UnknownKeysAreIgnored) {
  // Unknown keys appear at the top level, in a provider, in the hook and in a client policy, some
  // with nested values. The known keys beside them must still be decoded.
  auto cfg = parse(R"(listen: 127.0.0.1:9999
gateway_addr: whatever
future_setting: {deep: [1, 2, {x: y}]}
providers:
  - name: a
    colour: blue
    nested: {any: [thing]}
    enabled: true
prepare_hook:
  url: ""
  retries: 3
clients:
  codex:
    compression: none
    mystery: 1
)");
  const Settings& s = cfg->settings();
  ASSERT_EQ(s.Providers.size(), 1u);
  EXPECT_EQ(s.Providers[0].Name, "a");
  EXPECT_TRUE(s.Providers[0].Enabled);
  EXPECT_EQ(s.Clients.at("codex").Compression, "none");
}

TEST(ParseCatalog, EmptyListsDifferFromAbsentOnes) {
  auto empty = parse("coding_clients: []\n");
  // The inner vector is spelled out so that the expected value is an optional holding an empty
  // list, not an empty optional.
  EXPECT_EQ(empty->settings().CodingClients, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  ASSERT_TRUE(empty->settings().codingClients.has_value());
  EXPECT_TRUE(empty->settings().codingClients->empty());
  // A written empty list switches off the built-in one, so even codex is no coding client.
  EXPECT_FALSE(isCodingClient(empty->settings(), "codex"));

  // A key with a null value behaves like a missing key: the built-in list applies.
  for (const std::string text : {"coding_clients:\n", "coding_clients: ~\n", "mode: x\n"}) {
    SCOPED_TRACE(text);
    auto cfg = parse(text);
    const Settings& s = cfg->settings();
    EXPECT_FALSE(s.CodingClients.has_value());
    EXPECT_EQ(*s.codingClients, defaultCodingClients());
    EXPECT_TRUE(isCodingClient(cfg->settings(), "codex"));
  }
}

TEST(ParseCatalog, ResolvesCodingClients) {
  auto cfg = parse("coding_clients: [\" Codex \", codex, Pi]\n");
  const Settings& s = cfg->settings();
  // Names are trimmed and put in lower case before repeats are dropped, so " Codex " and codex
  // become one entry, at the place of the first.
  EXPECT_THAT(*s.codingClients, ElementsAre("codex", "pi"));
  EXPECT_TRUE(isCodingClient(cfg->settings(), "PI"));
  // A configured list replaces the built-in one instead of adding to it, so claude is no longer
  // covered.
  EXPECT_FALSE(isCodingClient(cfg->settings(), "claude"));

  // Zero is a setting of its own and must not turn into "not set".
  EXPECT_EQ(parse("auto_top_models: 0\n")->settings().AutoTopModels, std::optional<int64_t>(0));
}

TEST(ParseCatalog, RefusesBadCodingSettings) {
  // A name of blanks only counts as empty, because names are trimmed before this check. One bad
  // name refuses the whole catalog.
  EXPECT_EQ(parseError("coding_clients: [codex, \"  \"]\n"),
            "provider catalog /home/u/ai.yaml: coding_clients contains an empty name");
  EXPECT_EQ(parseError("coding_clients: [codex, \"\"]\n"),
            "provider catalog /home/u/ai.yaml: coding_clients contains an empty name");
  EXPECT_EQ(parseError("auto_top_models: -1\n"),
            "provider catalog /home/u/ai.yaml: auto_top_models must be 0 or a positive integer");
}

TEST(ParseCatalog, TypeMismatchesAreDecodingErrors) {
  struct Case {
    std::string text;
    std::string want;  // after "parse provider catalog /home/u/ai.yaml: "
  };
  // Scalars are not converted to fit a field: a quoted "1" is text, yes is text rather than a
  // boolean, and 1.5 is not cut to an integer. A single value is not taken for a list of one. The
  // twenty-digit number is an integer but exceeds 64 bits. The reported line is that of the
  // offending value, and for a repeated key that of the second occurrence.
  const std::vector<Case> cases = {
      {"providers:\n  - name: a\n    priority: high\n", "yaml: line 3: cannot unmarshal !!str `high` into int"},
      {"providers:\n  - priority: \"1\"\n", "yaml: line 2: cannot unmarshal !!str `1` into int"},
      {"providers:\n  - enabled: yes\n", "yaml: line 2: cannot unmarshal !!str `yes` into bool"},
      {"providers:\n  - supports_tools: 1\n", "yaml: line 2: cannot unmarshal !!int `1` into bool"},
      {"providers:\n  - cost_per_million_input: cheap\n", "yaml: line 2: cannot unmarshal !!str `cheap` into float"},
      {"providers:\n  - free_plan_tokens: 1.5\n", "yaml: line 2: cannot unmarshal !!float `1.5` into int"},
      {"providers:\n  - models: gpt\n", "yaml: line 2: cannot unmarshal !!str `gpt` into []string"},
      {"providers:\n  - models: [[a]]\n", "yaml: line 2: cannot unmarshal !!seq into string"},
      {"providers:\n  - name: {a: b}\n", "yaml: line 2: cannot unmarshal !!map into string"},
      {"providers: everything\n", "yaml: line 1: cannot unmarshal !!str `everything` into []ProviderEntry"},
      {"providers:\n  - just-a-name\n", "yaml: line 2: cannot unmarshal !!str `just-a-name` into ProviderEntry"},
      {"pinned_models: {provider: a}\n", "yaml: line 1: cannot unmarshal !!map into []PinnedModel"},
      {"pinned_models: [a]\n", "yaml: line 1: cannot unmarshal !!str `a` into PinnedModel"},
      {"coding_clients: codex\n", "yaml: line 1: cannot unmarshal !!str `codex` into []string"},
      {"auto_top_models: many\n", "yaml: line 1: cannot unmarshal !!str `many` into int"},
      {"walk_budget_sec: 99999999999999999999\n",
       "yaml: line 1: cannot unmarshal !!int `99999999999999999999` into int"},
      {"clients: [codex]\n", "yaml: line 1: cannot unmarshal !!seq into map[string]ClientPolicy"},
      {"clients:\n  codex: smart\n", "yaml: line 2: cannot unmarshal !!str `smart` into ClientPolicy"},
      {"clients:\n  codex:\n    protect_tools: edit\n", "yaml: line 3: cannot unmarshal !!str `edit` into []string"},
      {"prepare_hook: http://127.0.0.1/\n",
       "yaml: line 1: cannot unmarshal !!str `http://127.0.0.1/` into PrepareHookConfig"},
      {"prepare_hook:\n  timeout_ms: soon\n", "yaml: line 2: cannot unmarshal !!str `soon` into int"},
      {"- providers\n", "yaml: line 1: cannot unmarshal !!seq into Config"},
      {"just text\n", "yaml: line 1: cannot unmarshal !!str `just text` into Config"},
      {"mode: a\nmode: b\n", "yaml: line 2: mapping key `mode` already defined at line 1"},
      {"providers:\n  - name: a\n    name: b\n", "yaml: line 3: mapping key `name` already defined at line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCatalog(kPath, c.text);
    // Ends the test at the first text that is wrongly accepted, since error() below needs a failed
    // result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "parse provider catalog /home/u/ai.yaml: " + c.want);
    // Putting the path in front of the message must not lose the typed cause.
    EXPECT_NE(got.error().As<base::YAMLErrorDetail>(), nullptr) << "the cause keeps its position";
  }
}

TEST(ParseCatalog, DurationsLongerThanTenYearsAreCappedAndLogged) {
  struct setting {
    std::string shown;  // as the log names it
    std::string yaml;   // the catalog, {} for the value
    // How many of the field's units make one second: 1 for seconds, 1000 for milliseconds.
    int64_t perSecond;
    std::function<int64_t(const Settings&)> field;
  };
  // Formatted twice. The first pass puts in the key name and turns the doubled braces into {},
  // which the second pass fills with the number.
  const std::string provider = "providers:\n  - name: alpha\n    {}: {{}}\n";
  const std::vector<setting> settings = {
      {"provider alpha stream_idle_timeout_sec", fmt::format(fmt::runtime(provider), "stream_idle_timeout_sec"), 1,
       [](const Settings& s) { return s.Providers.at(0).StreamIdleTimeoutSec; }},
      {"provider alpha request_timeout_sec", fmt::format(fmt::runtime(provider), "request_timeout_sec"), 1,
       [](const Settings& s) { return s.Providers.at(0).RequestTimeoutSec; }},
      {"probe_min_interval_ms", "probe_min_interval_ms: {}\n", 1000,
       [](const Settings& s) { return s.ProbeMinIntervalMs; }},
      {"seat_window_sec", "seat_window_sec: {}\n", 1, [](const Settings& s) { return s.SeatWindowSec; }},
      {"walk_budget_sec", "walk_budget_sec: {}\n", 1, [](const Settings& s) { return s.WalkBudgetSec; }},
      {"health_probe_interval_sec", "health_probe_interval_sec: {}\n", 1,
       [](const Settings& s) { return s.HealthProbeIntervalSec; }},
      {"prepare_hook.timeout_ms", "prepare_hook:\n  timeout_ms: {}\n", 1000,
       [](const Settings& s) { return s.PrepareHook.TimeoutMS; }},
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  vastolin::testing::LogCapture logs;
  for (const setting& s : settings) {
    SCOPED_TRACE(s.shown);
    // The cap in the field's own unit, so a millisecond field may hold a number 1000 times larger
    // than a seconds field.
    const int64_t longest = kMaxSettingSeconds * s.perSecond;
    struct value {
      int64_t written, decoded;
    };
    // What loaded before keeps its value, negative ones (off, or the
    // default) included.
    for (const value v : {value{0, 0}, value{250, 250}, value{-1, -1}, value{kMin, kMin}, value{longest, longest},
                          value{longest + 1, longest}, value{9'000'000'000'000, longest}, value{kMax, longest}}) {
      SCOPED_TRACE(v.written);
      const std::string text = fmt::format(fmt::runtime(s.yaml), v.written);
      auto cfg = parse(text);
      EXPECT_EQ(s.field(cfg->settings()), v.decoded);
      // Flushed before the lines are taken, so that a line is neither missed here nor counted
      // against the next value.
      base::FlushLog();
      const std::vector<std::string> logged = logs.take();
      // A value that is kept must also be kept silently. This covers the cap itself, while one
      // above it is already cut and logged.
      if (v.decoded == v.written) {
        EXPECT_THAT(logged, ::testing::IsEmpty());
      } else {
        // The value stands on the last line and the text ends with a line feed, so counting line
        // feeds gives its line: 1 for seat_window_sec, 2 for the hook, 3 for a provider field.
        const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_THAT(logged, ElementsAre(fmt::format("{} {} is longer than ten years; capped at {} (ai.yaml line {})",
                                                    s.shown, v.written, longest, line)));
      }
    }
  }
}

TEST(ParseCatalog, RefusesTextThatIsNotOneYAMLDocument) {
  // Each document would load by itself; the second is refused rather than ignored.
  EXPECT_EQ(parseError("mode: on\n---\nmode: off\n"),
            "parse provider catalog /home/u/ai.yaml: yaml: expected one document, found 2");
  EXPECT_EQ(parseError("providers: [a\n"),
            "parse provider catalog /home/u/ai.yaml: yaml: line 2: did not find expected ',' or ']'");
  EXPECT_EQ(parseError("a: *missing\n"),
            "parse provider catalog /home/u/ai.yaml: yaml: line 1: unknown anchor `missing` referenced");
}

TEST(ParseCatalog, ExpandsAliases) {
  // The key common is unknown and ignored, yet the anchor inside it can still be used. An alias
  // may stand for one field's value or for a whole provider.
  auto cfg = parse(R"(common: &models [m1, m2]
providers:
  - &first
    name: a
    models: *models
  - *first
)");
  const Settings& s = cfg->settings();
  ASSERT_EQ(s.Providers.size(), 2u);
  EXPECT_THAT(s.Providers[0].Models, ElementsAre("m1", "m2"));
  // The alias repeats the entry complete with its name; parsing does not refuse two providers of
  // the same name.
  EXPECT_EQ(s.Providers[1], s.Providers[0]);
}

TEST(IsCodingClient, DefaultList) {
  Config unresolved;  // never validated: the built-in list applies
  struct Case {
    std::string name;
    bool coding;
  };
  // A name matches when it equals a listed one or ends in a hyphen followed by it, in any letter
  // case. So my-codex and even -codex match, while mycodex and codex-cli do not. Blanks in the
  // asked name are not trimmed, and the internal name is refused with or without a prefix.
  const std::vector<Case> cases = {
      {"codex", true},        {"CODEX", true},        {"my-codex", true},     {"team-claude", true},
      {"Cursor", true},       {"codex-cli", false},   {" codex", false},      {"codex ", false},
      {"mycodex", false},     {"-codex", true},       {"", false},            {"x-vastolin-internal", false},
      {"vastolin-internal", false}, {"Vastolin-Internal", false}, {"unknown", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCodingClient(unresolved.settings(), c.name), c.coding) << c.name;
    // An empty catalog, which resolves to the built-in list, must answer exactly like settings
    // that were never resolved.
    EXPECT_EQ(isCodingClient(parse("")->settings(), c.name), c.coding) << c.name;
  }
}

TEST(IsCodingClient, ConfiguredListSkipsTheInternalName) {
  auto cfg = parse("coding_clients: [vastolin-internal, aider]\n");
  const Settings& s = cfg->settings();
  // The internal name stays in the resolved list; it is the lookup that passes over it, so listing
  // it has no effect on the answers below.
  EXPECT_THAT(*s.codingClients, ElementsAre("vastolin-internal", "aider"));
  EXPECT_FALSE(isCodingClient(cfg->settings(), "vastolin-internal"));
  EXPECT_FALSE(isCodingClient(cfg->settings(), "my-vastolin-internal"));
  EXPECT_TRUE(isCodingClient(cfg->settings(), "Aider"));
  // The rule about hyphenated prefixes holds for configured names as well as for built-in ones.
  EXPECT_TRUE(isCodingClient(cfg->settings(), "x-aider"));
  EXPECT_FALSE(isCodingClient(cfg->settings(), "codex"));
}

}  // namespace
}  // namespace vastolin::gateway
