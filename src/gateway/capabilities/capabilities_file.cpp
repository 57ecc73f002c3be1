// provider-capabilities.json: its codecs. The store's reading, writing and
// clean-up of the file are in capability_file_store.cpp.
#include "gateway/capabilities/capabilities_file.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;
using base::Time;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A string member; null reads as "".
Result<std::string> decodeString(const json& v, const std::string& field) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(base::FieldTypeError(v, field, "string"));
  return v.get<std::string>();
}

// An object of values decoded by each; absent or null reads as empty. Map
// keys match exactly: they are data, not field names.
template <class T, class F>
Error decodeMap(const json* v, const std::string& field, std::map<std::string, T>& out, F&& each) {
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_object()) return base::FieldTypeError(*v, field, "object");
  // The field name grows by one key per level, so a number stored for model m of provider p under
  // "rejected_at" is reported as "rejected_at.p.m". The first bad value ends the walk and leaves
  // out half filled; callers must drop it on an error.
  for (const auto& [key, value] : v->get_ref<const json::object_t&>()) {
    Result<T> item = each(value, field + "." + key);
    if (!item) return item.error();
    out[key] = std::move(*item);
  }
  return Error();
}

// Two levels of decodeMap: the outer one walks the providers and hands each inner object to a
// second decodeMap, which applies the decoder to each model's value. An inner null therefore gives
// a provider with no models, not an error.
template <class T, class F>
Error decodeNested(const json* v, const std::string& field, ProviderModelMap<T>& out, F&& each) {
  return decodeMap(v, field, out, [&](const json& inner, const std::string& name) -> Result<std::map<std::string, T>> {
    std::map<std::string, T> models;
    if (Error err = decodeMap(&inner, name, models, each)) return Fail(err);
    return models;
  });
}

// The fields are read in a row and the reader is asked for its error once at the end, so f must
// not be used before that check. The time stays text here: parseInconclusive parses it later, so
// an unreadable time costs one entry, not the whole file.
Result<probeInconclusiveFile> decodeInconclusive(const json& v, const std::string& field) {
  auto r = base::ObjectReader::Of(v, field);
  if (!r) return Fail(r.error());
  probeInconclusiveFile f;
  r->Field("http_status", f.http_status);
  r->Field("error_code", f.error_code);
  r->Field("cause", f.cause);
  r->Field("at", f.at);
  if (Error err = r->Err()) return Fail(err);
  return f;
}

// As with the inconclusive records, "at" is kept as text and only parseStops decides whether it is
// a usable time.
Result<probeStopFile> decodeStop(const json& v, const std::string& field) {
  auto r = base::ObjectReader::Of(v, field);
  if (!r) return Fail(r.error());
  probeStopFile f;
  r->Field("reason", f.reason);
  r->Field("at", f.at);
  if (Error err = r->Err()) return Fail(err);
  return f;
}

// The spend has no separate file form: the record filled here is the one encodeCapabilitiesFile
// writes, with no parse or format step between, so a change to its fields changes the file too.
Result<spendRecord> decodeSpend(const json& v, const std::string& field) {
  auto r = base::ObjectReader::Of(v, field);
  if (!r) return Fail(r.error());
  spendRecord f;
  r->Field("day", f.Day);
  r->Field("count", f.Count);
  if (Error err = r->Err()) return Fail(err);
  return f;
}

// Null must read as an empty list because encodeCapabilitiesFile writes an empty list as null.
// Items go through decodeString, so ["a", null] gives "a" and an empty string, while a number
// fails the whole list.
Result<std::vector<std::string>> decodeList(const json& v, const std::string& field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(base::FieldTypeError(v, field, "array"));
  for (const json& item : v) {
    auto s = decodeString(item, field);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

ojson stringsObject(const std::map<std::string, std::string>& in) {
  ojson out = ojson::object();
  for (const auto& [k, v] : in) out[k] = v;
  return out;
}

// Nesting it with stringsObject or another objectOf gives the provider, then model, shape that
// decodeNested reads back. Keys come out in the map's sorted order, so equal tables encode alike.
template <class T, class F>
ojson objectOf(const std::map<std::string, T>& in, F&& each) {
  ojson out = ojson::object();
  for (const auto& [k, v] : in) out[k] = each(v);
  return out;
}

// The parse error is dropped on purpose: callers treat an empty result as "skip this entry" and go
// on with the rest of the table.
std::optional<Time> parseTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string formatTime(Time t) { return base::FormatRFC3339(t); }

}  // namespace

// ---- Codecs

Result<capabilitiesFile> decodeCapabilitiesFile(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "capabilities file");
  if (!r) return Fail(r.error());

  capabilitiesFile f;
  // Each table is decoded only while err is still clear, so the first error is the one returned
  // and f is thrown away whole. A caller gets the complete file or an error, never some of its
  // tables.
  Error err = decodeNested(r->Find("models_without_tools"), "models_without_tools", f.models_without_tools,
                           decodeString);
  if (!err) err = decodeNested(r->Find("rejected_at"), "rejected_at", f.rejected_at, decodeString);
  if (!err) err = decodeNested(r->Find("models_with_tools"), "models_with_tools", f.models_with_tools, decodeString);
  if (!err)
    err = decodeNested(r->Find("probe_inconclusive"), "probe_inconclusive", f.probe_inconclusive, decodeInconclusive);
  if (!err) err = decodeMap(r->Find("probe_stops"), "probe_stops", f.probe_stops, decodeStop);
  if (!err) err = decodeMap(r->Find("provider_models"), "provider_models", f.provider_models, decodeList);
  if (!err) err = decodeMap(r->Find("probe_spend"), "probe_spend", f.probe_spend, decodeSpend);
  if (!err) err = decodeNested(r->Find("probe_samples"), "probe_samples", f.probe_samples, decodeString);
  if (err) return Fail(err);

  // An absent or null sweep leaves f.sweep unset, which differs from a sweep object whose two
  // texts are empty; the encoder writes neither.
  if (const json* sweep = r->Find("sweep"); sweep != nullptr && !sweep->is_null()) {
    auto s = base::ObjectReader::Of(*sweep, "sweep");
    if (!s) return Fail(s.error());
    sweepFile sf;
    s->Field("last", sf.last);
    s->Field("next", sf.next);
    if (Error e = s->Err()) return Fail(e);
    f.sweep = std::move(sf);
  }
  // updated_at is for people reading the file; the store never uses it.
  return f;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// members in the file. The first five tables are written even when empty; the later ones are left
// out when they hold nothing.
Result<std::string> encodeCapabilitiesFile(const capabilitiesFile& f) {
  ojson root = ojson::object();
  root["models_without_tools"] = objectOf(f.models_without_tools, stringsObject);
  root["rejected_at"] = objectOf(f.rejected_at, stringsObject);
  root["models_with_tools"] = objectOf(f.models_with_tools, stringsObject);
  root["probe_inconclusive"] = objectOf(f.probe_inconclusive, [](const auto& models) {
    return objectOf(models, [](const probeInconclusiveFile& rec) {
      ojson o = ojson::object();
      if (rec.http_status != 0) o["http_status"] = rec.http_status;
      if (!rec.error_code.empty()) o["error_code"] = rec.error_code;
      if (!rec.cause.empty()) o["cause"] = rec.cause;
      // Written even when empty, unlike the members above, because parseInconclusive drops a
      // record whose time it cannot parse.
      o["at"] = rec.at;
      return o;
    });
  });
  root["probe_stops"] = objectOf(f.probe_stops, [](const probeStopFile& s) {
    ojson o = ojson::object();
    o["reason"] = s.reason;
    o["at"] = s.at;
    return o;
  });
  if (!f.provider_models.empty()) {
    root["provider_models"] = objectOf(f.provider_models, [](const std::vector<std::string>& ids) {
      // The provider's key survives with null as its value, so a known but empty list reads back
      // as empty instead of vanishing.
      if (ids.empty()) return ojson(nullptr);
      ojson a = ojson::array();
      for (const std::string& id : ids) a.push_back(id);
      return a;
    });
  }
  if (!f.probe_spend.empty()) {
    root["probe_spend"] = objectOf(f.probe_spend, [](const spendRecord& s) {
      ojson o = ojson::object();
      o["day"] = s.Day;
      o["count"] = s.Count;
      return o;
    });
  }
  if (!f.probe_samples.empty()) root["probe_samples"] = objectOf(f.probe_samples, stringsObject);
  if (f.sweep && (!f.sweep->last.empty() || !f.sweep->next.empty())) {
    ojson o = ojson::object();
    if (!f.sweep->last.empty()) o["last"] = f.sweep->last;
    if (!f.sweep->next.empty()) o["next"] = f.sweep->next;
    root["sweep"] = std::move(o);
  }
  root["updated_at"] = f.updated_at;
  return base::WriteJSON(root, {.indent = 2, .escape_html = true});
}

// The texts are carried over unparsed, so a rejection stays even when its text is no valid time. A
// provider whose model names all normalise to nothing still gets an entry, an empty one.
ProviderModelMap<std::string> cleanRejections(const ProviderModelMap<std::string>& in) {
  ProviderModelMap<std::string> out;
  for (const auto& [provider, models] : in) {
    std::string pk = normalizeProvider(provider);
    if (pk.empty()) continue;
    std::map<std::string, std::string> cleaned;
    for (const auto& [model, text] : models)
      if (std::string mk = normalizeCapabilityModel(model); !mk.empty()) cleaned[mk] = text;
    // A whole new entry: a provider key that normalises alike is replaced.
    out[pk] = std::move(cleaned);
  }
  return out;
}

// Unlike cleanRejections, this merges provider keys that normalise alike: models of both are kept,
// and for the same model the later key in map order wins. A provider appears only once one of its
// times has parsed, so the result holds no empty inner maps.
ProviderModelMap<Time> parseCapabilityTimes(const ProviderModelMap<std::string>& in) {
  ProviderModelMap<Time> out;
  for (const auto& [provider, models] : in) {
    std::string pk = normalizeProvider(provider);
    if (pk.empty()) continue;
    for (const auto& [model, text] : models) {
      std::string mk = normalizeCapabilityModel(model);
      if (mk.empty()) continue;
      if (auto t = parseTime(text)) out[pk][mk] = *t;
    }
  }
  return out;
}

// Keys are written as they stand, without normalising. Providers with no models are skipped before
// out[provider] is touched, since that access alone would create an empty entry.
ProviderModelMap<std::string> formatCapabilityTimes(const ProviderModelMap<Time>& in) {
  ProviderModelMap<std::string> out;
  for (const auto& [provider, models] : in) {
    if (models.empty()) continue;
    auto& dst = out[provider];
    for (const auto& [model, t] : models) dst[model] = formatTime(t);
  }
  return out;
}

ProviderModelMap<probeInconclusive> parseInconclusive(const ProviderModelMap<probeInconclusiveFile>& in) {
  ProviderModelMap<probeInconclusive> out;
  for (const auto& [provider, models] : in) {
    std::string pk = normalizeProvider(provider);
    if (pk.empty()) continue;
    for (const auto& [model, rec] : models) {
      std::string mk = normalizeCapabilityModel(model);
      if (mk.empty()) continue;
      auto at = parseTime(rec.at);
      // A record without a readable time is dropped before out[pk] is touched, so it cannot leave
      // an empty provider behind.
      if (!at) continue;
      // Older files carry no cause; the listed-model refinement needs the
      // provider's list, which a file entry does not come with.
      std::string cause = rec.cause.empty() ? storedProbeCause(rec.http_status, rec.error_code) : rec.cause;
      out[pk][mk] = probeInconclusive{rec.http_status, rec.error_code, std::move(cause), *at};
    }
  }
  return out;
}

// A provider with no models is written here as an empty object; parseInconclusive drops it again
// on the next read.
ProviderModelMap<probeInconclusiveFile> formatInconclusive(const ProviderModelMap<probeInconclusive>& in) {
  ProviderModelMap<probeInconclusiveFile> out;
  for (const auto& [provider, models] : in) {
    auto& dst = out[provider];
    for (const auto& [model, rec] : models)
      dst[model] = probeInconclusiveFile{rec.HTTPStatus, rec.ErrorCode, rec.Cause, formatTime(rec.At)};
  }
  return out;
}

// There is one stop per provider: of two keys that normalise alike, the later in map order with a
// readable time wins. A later key with a bad time does not erase the earlier stop.
ProviderMap<probeStopRecord> parseStops(const ProviderMap<probeStopFile>& in) {
  ProviderMap<probeStopRecord> out;
  for (const auto& [provider, stop] : in) {
    std::string pk = normalizeProvider(provider);
    if (pk.empty()) continue;
    if (auto at = parseTime(stop.at)) out[pk] = probeStopRecord{stop.reason, *at};
  }
  return out;
}

ProviderMap<probeStopFile> formatStops(const ProviderMap<probeStopRecord>& in) {
  ProviderMap<probeStopFile> out;
  for (const auto& [provider, stop] : in) out[provider] = probeStopFile{stop.Reason, formatTime(stop.At)};
  return out;
}

// All three must agree. A file put in place by a rename can match in time and size and still be
// another file, while an edit in place keeps the identity but usually changes time or size.
bool sameCapabilityFile(const base::FileInfo& a, const base::FileInfo& b) {
  return a.mtime == b.mtime && a.size == b.size && base::SameFile(a, b);
}

}  // namespace vastolin::gateway
