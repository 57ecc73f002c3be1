// Provider definitions that a seat credentials endpoint sends: the record
// (the same in the endpoint's answer and in the credential cache), its
// strict decoding and its writing, the checks that make a definition usable
// (definitionProblem), the cleaning of a received list (cleanDefinitions),
// and safeLogName, the form in which a name that a server sent reaches a log
// line.
//
// Thread safety: pure functions; cleanDefinitions logs through the
// process-wide logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vastolin::gateway {

inline constexpr size_t maxDefinitions = 128;
inline constexpr size_t maxDefinitionModels = 64;

// One provider as a credentials endpoint defines it. An absent optional
// member was not sent, which is not the same as 0 or false.
struct providerDefinition {
  std::string Name{};                   // "name"; lower-cased and trimmed on receipt
  std::string BaseURL{};                // "base_url"
  std::string Tier{};                   // "tier"
  std::string Model{};                  // "model"
  std::vector<std::string> Models{};    // "models"
  std::optional<int64_t> Priority{};    // "priority"
  std::optional<bool> Enabled{};        // "enabled"
  std::optional<bool> SupportsTools{};  // "supports_tools"
  int64_t StreamIdleTimeoutSec = 0;     // "stream_idle_timeout_sec"; 0: the provider default
  double CostInput = 0;                 // "cost_per_million_input"
  double CostOutput = 0;                // "cost_per_million_output"
  bool PromptCacheKey = false;          // "prompt_cache_key"
  bool AnthropicCacheControl = false;   // "anthropic_cache_control"
  friend bool operator==(const providerDefinition&, const providerDefinition&) = default;
};

// How a definition treats members it does not know: the credentials
// endpoint's answer refuses them, while the credential cache skips them so
// that a file written by a later version still reads.
enum class unknownMembers { refuse, skip };

// Decodes one definition object: member names matched exactly, else
// ignoring case; a member of the wrong type is an error, and so is one it
// does not know unless unknown says skip. Null leaves a member unset.
base::Result<providerDefinition> decodeProviderDefinition(const nlohmann::json& v,
                                                          unknownMembers unknown = unknownMembers::refuse);

// The record in member order; every member after "base_url" left out when
// it holds its zero value (empty, absent, 0, false).
nlohmann::ordered_json providerDefinitionJSON(const providerDefinition& d);

// Empty when the definition is usable, else the reason.
std::string definitionProblem(const providerDefinition& d);

// The usable definitions of list in order, each name lower-cased and
// trimmed; an unusable one and a later one of a name already kept are
// logged and dropped. More than maxDefinitions fail, keeping none.
base::Result<std::vector<providerDefinition>> cleanDefinitions(std::vector<providerDefinition> list);

// name cut to its first 80 bytes, with every character below U+0020 and
// U+007F replaced by "?" and bytes that no longer form a valid UTF-8
// character (one cut in half, say) by U+FFFD.
std::string safeLogName(std::string_view name);

}  // namespace vastolin::gateway
