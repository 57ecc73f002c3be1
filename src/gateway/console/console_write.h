// "POST /console/provider": the console's one write route. An operator adds,
// edits, enables, disables or removes a provider of the machine home's
// ai.yaml through the catalog editor; every field is checked before anything
// is written, a value shaped like a credential is refused, and no submitted
// value longer than 7 characters is echoed in an answer.
//
// Thread safety: the handler keeps only the configuration pointer; catalog
// writes are serialised by the catalog lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/console/provider_edits.h"
#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

inline constexpr size_t consoleWriteLimit = 16384;

// The fields of one administration post: first values, a posted field
// winning over a query parameter of the same name; the key variable name
// from the posted body only. values holds every value of both, for the
// credential test.
struct consoleForm {
  std::string action, name, base_url, model, tier, priority, api_key_env, confirm;
  std::vector<std::string> values;
};

// Credential-shaped: ignoring letter case, a text that begins with "sk",
// "pk", "rk", "gsk", "xai" or "xox" and a letter, directly followed by "-"
// or "_"; or one with a run of 24 or more ASCII letters and digits.
bool consoleKeyShape(std::string_view text);

// Empty, or the first failing check's message. The tier is "free" or
// "paid"; with keepsOtherTier (an edit) also "cheap" or "local".
std::string consoleCheckFields(std::string_view baseURL, std::string_view model, std::string_view tier,
                               std::string_view keyEnv, bool keepsOtherTier = false);

// The YAML entry text to add, or a refusal message (second).
std::pair<std::string, std::string> consoleEntry(const consoleForm& form);
// The edit, or a refusal message (second).
std::pair<ProviderEdit, std::string> consoleEdit(const consoleForm& form);
// The refusal message (empty on success) and the note for the success answer.
// Removing the last enabled provider needs confirm "yes"; that is judged
// under the catalog lock, on the text the removal changes.
std::pair<std::string, std::string> consoleRemove(const Config& cfg, const consoleForm& form,
                                                  const catalogWriteSettings& settings = {});

// The answer page with text (escaped).
void consoleWriteAnswer(net::ResponseWriter& w, int status, std::string_view text);

net::Handler consoleWriteHandler(std::shared_ptr<Config> cfg);

}  // namespace vastolin::gateway
