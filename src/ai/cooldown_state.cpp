/*
 * Builds the normalized keys that cooldowns are stored under and converts lists of cooldown
 * records to and from JSON text. The two directions mirror each other: a record without a deadline
 * is written with a null "until", and an empty list as null, and both are read back as such.
 * Decoding is all or nothing, so the first bad record fails the whole call. Keys and reasons are
 * taken as they stand, without a check by knownCoolReason.
 */
#include "ai/cooldown_state.h"

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

// ---------------------------------------------------------------------------
// Keys, reasons, file format

namespace internal {
std::string providerKey(std::string_view provider) { return base::TrimmedLower(provider); }

std::string modelCooldownKey(std::string_view provider, std::string_view model) {
  // " Acme " with "Big-1" gives "acme|big-1". An empty model gives "acme|", which is not the
  // provider's own key "acme".
  return providerKey(provider) + "|" + base::TrimmedLower(model);
}

bool knownCoolReason(std::string_view reason) {
  return reason == kClassQuota || reason == kClassTimeout || reason == kClassUnusable || reason == kClassInconclusive ||
         reason == kClassRateLimited;
}
}  // namespace internal

std::string EncodeCooldownFile(const std::vector<cooldownRecord>& records) {
  // The ordered type writes members in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  if (records.empty()) {
    doc["cooldowns"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : records) {
      nlohmann::ordered_json rec = nlohmann::ordered_json::object();
      rec["key"] = r.key;
      if (r.until) {
        rec["until"] = base::FormatRFC3339Nano(*r.until);
      } else {
        rec["until"] = nullptr;
      }
      if (!r.reason.empty()) rec["reason"] = r.reason;
      list.push_back(std::move(rec));
    }
    doc["cooldowns"] = std::move(list);
  }
  return base::MustWriteJSON(doc);
}

base::Result<std::vector<cooldownRecord>> DecodeCooldownFile(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "cooldown state");
  if (!r) return base::Fail(r.error());
  int64_t version = 0;  // read for its type only; any number is accepted
  // The result is not tested here because the reader keeps the error for the Err call that
  // follows.
  r->Field("version", version);
  if (base::Error err = r->Err()) return base::Fail(err);

  std::vector<cooldownRecord> out;
  const nlohmann::json* list = r->Find("cooldowns");
  // A missing list and a null one both mean no cooldowns, not an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return base::Fail(base::Error::New(
        fmt::format("json: cannot unmarshal {} into field \"cooldowns\" of type array", list->type_name())));
  }
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto rr = base::ObjectReader::Of(item, "cooldown record");
    if (!rr) return base::Fail(rr.error());
    cooldownRecord rec;
    rr->Field("key", rec.key);
    rr->Field("reason", rec.reason);
    std::string until;
    const nlohmann::json* u = rr->Find("until");
    // A missing or null deadline leaves until unset, and the record is still kept.
    if (u != nullptr && !u->is_null()) {
      if (!rr->Field("until", until)) return base::Fail(rr->Err());
      // A valid time beyond what Time holds is a damaged deadline like any
      // other far one: the restore caps it, the rest of the file still counts.
      auto t = base::ParseRFC3339Clamped(until);
      if (!t) return base::Fail(base::Errorf("json: field \"until\": {}", t.error()));
      rec.until = *t;
    }
    // Catches a failed read of key or reason above, so a record with a wrongly typed member is
    // never added.
    if (base::Error err = rr->Err()) return base::Fail(err);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace vastolin::ai
