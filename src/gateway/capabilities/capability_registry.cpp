/*
 * Holds the built-in list as JSON text and turns such a text into a lookup map.
 * loadCapabilityRegistry parses the document, decodes every model through decodeEntry, and only
 * then checks the version, ids, evidence, dates and aliases. The first problem found ends the load
 * with an error, so a caller gets a complete map or none. Each alias holds its own copy of the
 * entry, so one lookup by slug is enough.
 */
#include "gateway/capabilities/capability_registry.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "gateway/names/model_names.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// The evidence texts say only what is true of these entries: they were
// written into the registry by hand and carry no probe result of their own.
// What the store learns about a model always comes first.
const std::string_view embeddedCapabilityRegistry = R"({
  "version": 1,
  "models": [
    {
      "id": "free/glm-5.3-flash",
      "supports_tools": true,
      "evidence": "entered by hand as supporting tool calls; not yet confirmed by a recorded probe",
      "reviewed": "2026-12-15"
    },
    {
      "id": "qwen/qwen3.7-plus:free",
      "supports_tools": true,
      "evidence": "entered by hand as supporting tool calls; not yet confirmed by a recorded probe",
      "reviewed": "2026-12-15"
    }
  ]
}
)";

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only; validCalendarDate checks them first. "2026" builds up as 2, 20, 202, 2026,
// and with slices of at most four digits v cannot overflow.
int digitValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

Result<registryEntry> decodeEntry(const nlohmann::json& v) {
  auto r = base::ObjectReader::Of(v, "registry entry");
  if (!r) return Fail(r.error());
  registryEntry e;
  r->Field("id", e.id);
  r->Field("aliases", e.aliases);
  r->Field("supports_tools", e.supports_tools);
  r->Field("evidence", e.evidence);
  r->Field("reviewed", e.reviewed);
  if (Error err = r->Err()) return Fail(err);
  return e;
}

}  // namespace

bool validCalendarDate(std::string_view s) {
  // The length test comes first because it keeps the fixed indexes here and in the loop below
  // within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isDigit(s[i])) return false;
  const std::chrono::year_month_day date{std::chrono::year(digitValue(s.substr(0, 4))),
                                         std::chrono::month(static_cast<unsigned>(digitValue(s.substr(5, 2)))),
                                         std::chrono::day(static_cast<unsigned>(digitValue(s.substr(8, 2))))};
  // Refuses dates that have the right shape but do not exist: 30 February passes the digit checks
  // and fails here, while 29 February passes in leap years only.
  return date.ok();
}

Result<std::map<std::string, registryEntry>> loadCapabilityRegistry(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Fail(Errorf("capability registry: {}", doc.error()));

  auto r = base::ObjectReader::Of(*doc, "capability registry");
  if (!r) return Fail(Errorf("capability registry: {}", r.error()));
  int64_t version = 0;
  r->Field("version", version);
  std::vector<registryEntry> entries;
  // A missing or null "models" leaves the list empty, and the load then succeeds with an empty map
  // if the version is right.
  if (const nlohmann::json* models = r->Find("models"); models != nullptr && !models->is_null()) {
    if (!models->is_array())
      return Fail(Errorf("capability registry: json: cannot unmarshal {} into field \"models\" of type array",
                         models->type_name()));
    for (const nlohmann::json& m : *models) {
      auto e = decodeEntry(m);
      if (!e) return Fail(Errorf("capability registry: {}", e.error()));
      entries.push_back(std::move(*e));
    }
  }
  if (Error err = r->Err()) return Fail(Errorf("capability registry: {}", err));
  // version starts at 0, so a text that leaves it unset cannot pass as version 1. As the entries
  // are decoded earlier, a malformed entry is reported before a wrong version.
  if (version != 1) return Fail(Errorf("capability registry: unsupported version {}", version));

  std::map<std::string, registryEntry> out;
  for (const registryEntry& e : entries) {
    const std::string slug = normalizeModel(e.id);
    if (slug.empty()) return Fail(Error::New("capability registry: entry with empty id"));
    if (base::TrimSpace(e.evidence).empty())
      return Fail(Errorf("capability registry: entry {} has no evidence", base::Quote(e.id)));
    if (!validCalendarDate(e.reviewed))
      return Fail(Errorf("capability registry: entry {} has no valid reviewed date", base::Quote(e.id)));
    out[slug] = e;
    // Aliases share the entry's verdict, so they must be on the same side as the id: a slug ending
    // in "-free" takes only aliases whose slugs end that way, and any other slug takes none of
    // them.
    const bool freeID = slug.ends_with("-free");
    for (const std::string& alias : e.aliases) {
      const std::string aliasSlug = normalizeModel(alias);
      if (aliasSlug.empty() || aliasSlug.ends_with("-free") != freeID)
        return Fail(Errorf("capability registry: entry {} alias {} is empty or crosses the free tier",
                           base::Quote(e.id), base::Quote(alias)));
      // Finding the slug under the same id is accepted, so an entry may repeat an alias or name
      // its own slug; only a different id is a conflict.
      if (auto it = out.find(aliasSlug); it != out.end() && it->second.id != e.id)
        return Fail(Errorf("capability registry: alias {} of {} already declared by {}", base::Quote(alias),
                           base::Quote(e.id), base::Quote(it->second.id)));
      out[aliasSlug] = e;
    }
  }
  return out;
}

}  // namespace vastolin::gateway
