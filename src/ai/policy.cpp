/*
 * Turns constant tables into JSON text and decodes that text, or a policy file's, through one
 * parser into a policy that callers share. LoadPolicy holds the mutex while LoadPolicyNow tries
 * its sources in turn, and keeps the result for later calls. ParsePolicy hands each use case to
 * DecodeUseCase, so one bad entry fails the whole document. Lookups read the finished map without
 * a lock.
 */
#include "ai/policy.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {

// A policy file is a few kilobytes; anything far beyond is not a policy.
constexpr size_t kMaxPolicyFileBytes = 4 << 20;

// ---- the built-in policy, kept as tables and written out once

using Texts = std::vector<std::string_view>;

// The views here point at string literals; a row built from a temporary string would dangle.
struct PrefRow {
  std::string_view provider;
  Texts patterns;
};

struct UseCaseRow {
  std::string_view name;
  bool cloudForbidden;
  Texts requiredCaps;
  Texts tierLadder;
  int64_t maxPerTier;
  int64_t maxModelsPerProvider;
  std::vector<PrefRow> prefs;
};

const std::vector<PrefRow> kChatPrefs = {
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

// The tool-calling use cases run no ollama and a narrower groq list.
const std::vector<PrefRow> kToolPrefs = {
    {"llamacpp", {"*"}},
    {"groq", {"llama-3.3-70b*", "*"}},
    {"cerebras", {"gpt-oss-120b", "*"}},
    {"nvidia-nim", {"meta/llama-3.3-70b*", "*"}},
    {"google-ai", {"*gemini*flash*", "*"}},
    {"openrouter", {"*:free", "*"}},
    {"moonshot", {"*"}},
    {"deepseek", {"*"}},
};

const std::vector<PrefRow> kLocalPrefs = {
    {"llamacpp", {"*"}},
    {"ollama", {"*"}},
};

// Each row copies a preference table during static initialisation, which runs in order of
// definition within a file. Moved above those tables, this one would copy vectors not yet
// constructed.
const std::vector<UseCaseRow> kDefaultUseCases = {
    {"junior_chat", false, {}, {"free", "local", "cheap", "premium"}, 4, 3, kChatPrefs},
    {"junior_guide", false, {"tool_call"}, {"free", "local", "cheap", "premium"}, 4, 3, kToolPrefs},
    {"agent_tools", false, {"tool_call"}, {"free", "local", "cheap", "premium"}, 4, 3, kToolPrefs},
    {"contract_intake", true, {}, {"local"}, 4, 3, kLocalPrefs},
    {"payment_email_parser", true, {"structured_output"}, {"local"}, 4, 3, kLocalPrefs},
};

nlohmann::ordered_json TextList(const Texts& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view s : items) out.push_back(std::string(s));
  return out;
}

std::string BuildDefaultPolicyText() {
  // ordered_json keeps insertion order, so the text lists use cases and providers as the tables
  // do.
  nlohmann::ordered_json useCases = nlohmann::ordered_json::object();
  for (const UseCaseRow& row : kDefaultUseCases) {
    nlohmann::ordered_json uc = nlohmann::ordered_json::object();
    // Members the tables leave empty are left out, as a hand-written policy
    // would.
    if (row.cloudForbidden) uc["cloud_forbidden"] = true;
    if (!row.requiredCaps.empty()) uc["required_caps"] = TextList(row.requiredCaps);
    uc["tier_ladder"] = TextList(row.tierLadder);
    uc["max_per_tier"] = row.maxPerTier;
    uc["max_models_per_provider"] = row.maxModelsPerProvider;
    nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
    for (const PrefRow& p : row.prefs) prefs[std::string(p.provider)] = TextList(p.patterns);
    uc["provider_prefs"] = std::move(prefs);
    useCases[std::string(row.name)] = std::move(uc);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["use_cases"] = std::move(useCases);
  return base::MustWriteJSON(doc, {.indent = 2});
}

// ---- decoding

base::Error DecodeUseCase(const nlohmann::json& v, std::string_view name, UseCasePolicy& out) {
  auto r = base::ObjectReader::Of(v, fmt::format("use case {}", base::Quote(name)));
  if (!r) return r.error();
  r->Field("cloud_forbidden", out.CloudForbidden);
  r->Field("required_caps", out.RequiredCaps);
  r->Field("tier_ladder", out.TierLadder);
  r->Field("max_per_tier", out.MaxPerTier);
  r->Field("max_models_per_provider", out.MaxModelsPerProvider);
  // One check covers the five reads above, and it ends the decode before the preferences are
  // looked at.
  if (base::Error err = r->Err()) return err;

  const nlohmann::json* prefs = r->Find("provider_prefs");
  if (prefs == nullptr || prefs->is_null()) return base::Error();
  auto pr = base::ObjectReader::Of(*prefs, "field \"provider_prefs\"");
  if (!pr) return pr.error();
  for (const auto& [provider, patterns] : prefs->items()) {
    // Reading each member by its own name finds exactly that member.
    std::vector<std::string> list;
    if (!pr->Field(provider, list)) return pr->Err();
    // The map sorts providers by name, while each pattern list keeps its written order: llamacpp,
    // first in the chat table, comes after cerebras, deepseek, google-ai and groq here.
    out.ProviderPrefs[provider] = std::move(list);
  }
  return base::Error();
}

// Held across the whole first load, file read included, so it is not only a guard for the pointer.
std::mutex gPolicyMu;
std::shared_ptr<const Policy> gPolicy;  // guarded by gPolicyMu

std::shared_ptr<const Policy> LoadPolicyNow() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The result is null when the variable is unset.
  const char* env = std::getenv(std::string(kPolicyPathEnv).c_str());
  const std::string path(base::TrimSpace(env ? env : ""));
  if (!path.empty()) {
    auto raw = base::ReadFile(path, kMaxPolicyFileBytes);
    if (raw && !base::TrimSpace(*raw).empty()) {
      if (auto p = ParsePolicy(*raw)) return std::make_shared<const Policy>(std::move(*p));
    }
  }
  // Reached without a path and after any failure above, so a broken policy file gives the same
  // policy as no file.
  if (auto p = ParsePolicy(DefaultPolicyText())) return std::make_shared<const Policy>(std::move(*p));
  return std::make_shared<const Policy>();
}

}  // namespace

bool Policy::IsCloudForbidden(std::string_view useCase) const {
  // With the built-in policy, " contract_intake " is found and gives true, while "Contract_Intake"
  // is not found and gives false.
  auto it = UseCases.find(std::string(base::TrimSpace(useCase)));
  return it != UseCases.end() && it->second.CloudForbidden;
}

std::pair<UseCasePolicy, bool> Policy::UseCase(std::string_view name) const {
  auto it = UseCases.find(std::string(base::TrimSpace(name)));
  if (it == UseCases.end()) return {UseCasePolicy{}, false};
  // The entry is copied, so the caller may keep it after the policy is gone.
  return {it->second, true};
}

base::Result<Policy> ParsePolicy(std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  if (!doc) return base::Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "policy");
  if (!r) return base::Fail(r.error());
  Policy p;
  const nlohmann::json* useCases = r->Find("use_cases");
  if (useCases == nullptr || useCases->is_null()) return p;
  auto ur = base::ObjectReader::Of(*useCases, "field \"use_cases\"");
  if (!ur) return base::Fail(ur.error());
  for (const auto& [name, value] : useCases->items()) {
    // A fresh value for each entry keeps settings of one use case from leaking into the next.
    UseCasePolicy uc;
    if (base::Error err = DecodeUseCase(value, name, uc)) return base::Fail(err);
    p.UseCases[name] = std::move(uc);
  }
  return p;
}

const std::string& DefaultPolicyText() {
  // Built at the first call, once even with several threads; the returned reference stays valid
  // until the program exits.
  static const std::string text = BuildDefaultPolicyText();
  return text;
}

std::shared_ptr<const Policy> LoadPolicy() {
  std::lock_guard lock(gPolicyMu);
  // Later changes to the variable or the file go unseen while a policy is held. LoadPolicyNow must
  // not call back here, since the mutex is not recursive.
  if (!gPolicy) gPolicy = LoadPolicyNow();
  return gPolicy;
}

void ResetPolicyForTesting() {
  std::lock_guard lock(gPolicyMu);
  // Drops only this reference; callers that hold the earlier policy keep it alive and unchanged.
  gPolicy.reset();
}

}  // namespace vastolin::ai
