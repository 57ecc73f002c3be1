/*
 * Fetches a seat's provider keys and definitions over HTTP and turns the answer into a grant.
 * fetchProviderCredentials sends the token as a bearer header, decodeAnswer checks the JSON shape
 * of the body, and expiry, counts and lengths are checked before cleanDefinitions filters the
 * definitions. The first failure ends the fetch, so a caller gets a whole grant or an error, never
 * a part. grantFingerprint reduces keys and definitions to one SHA-256 digest, by which the
 * contents of two grants can be compared.
 */
#include "gateway/seats/provider_credentials.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/time_format.h"
#include "net/client.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kMaxCredentialProviderName = 80;

const net::HTTPClient& credentialClient() {
  // Made on first use and never deleted, so a thread still fetching while the process exits does
  // not meet a destroyed client.
  static const net::HTTPClient* client = new net::HTTPClient();
  return *client;
}

// One text for every refused entry; it repeats neither the provider name nor the key.
Error badEntry() { return Error::New("provider credential entry is invalid"); }

// The providers member as received: names and key lists, types checked.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> decodeProviders(const nlohmann::json& v) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(base::FieldTypeError(v, "providers", "map[string][]string"));
  for (const auto& [name, list] : v.items()) {
    std::vector<std::string> keys;
    if (!list.is_null()) {
      if (!list.is_array()) return Fail(base::FieldTypeError(list, "providers", "[]string"));
      for (const auto& key : list) {
        if (key.is_null()) {
          // A null key is kept as an empty string here, and fetchProviderCredentials then refuses
          // the answer because of it. A null list, by contrast, is a provider with no keys and
          // passes.
          keys.emplace_back();
          continue;
        }
        if (!key.is_string()) return Fail(base::FieldTypeError(key, "providers", "string"));
        keys.push_back(key.get<std::string>());
      }
    }
    out.emplace_back(name, std::move(keys));
  }
  return out;
}

Result<std::vector<providerDefinition>> decodeDefinitions(const nlohmann::json& v) {
  std::vector<providerDefinition> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(base::FieldTypeError(v, "definitions", "[]providerDefinition"));
  out.reserve(v.size());
  for (const auto& item : v) {
    auto d = decodeProviderDefinition(item);
    if (!d) return Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

struct credentialsBody {
  std::string expiresAt;
  std::vector<std::pair<std::string, std::vector<std::string>>> providers;
  std::vector<providerDefinition> definitions;
};

// One JSON value decoded strictly, then nothing but white space.
Result<credentialsBody> decodeAnswer(std::string_view body) {
  // The scan finds where the first value ends, so only that span is parsed and whatever follows it
  // can be judged separately at the end.
  auto span = base::ScanValue(body);
  if (!span) return Fail(span.error());
  auto doc = base::ParseJSON(span->Of(body));
  if (!doc) return Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "provider credentials response");
  if (!r) return Fail(r.error());
  credentialsBody a;
  nlohmann::json providers;
  nlohmann::json definitions;
  r->Field("expires_at", a.expiresAt);
  r->Field("providers", providers);
  r->Field("definitions", definitions);
  if (Error err = r->Err()) return Fail(err);
  if (Error err = r->Strict()) return Fail(err);
  auto p = decodeProviders(providers);
  if (!p) return Fail(p.error());
  a.providers = std::move(*p);
  auto d = decodeDefinitions(definitions);
  if (!d) return Fail(d.error());
  a.definitions = std::move(*d);
  // A second value, or anything that is not white space, after the first.
  if (body.substr(span->end).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return Fail(Error::New("provider credential response has trailing data"));
  return a;
}

}  // namespace

// The status goes into the message and into a typed detail, so a caller can branch on the number
// without parsing text.
Error providerCredentialHTTPFailure(int status) {
  return Error::WithDetail(fmt::format("provider credential endpoint returned HTTP {}", status),
                           std::make_shared<providerCredentialHTTPError>(status));
}

Result<providerGrant> fetchProviderCredentials(const base::Context& ctx, const std::string& endpoint,
                                               const std::string& token, int64_t tokenExpires,
                                               const base::NowFunc& now) {
  auto [fetchCtx, cancel] = base::WithTimeout(ctx, providerCredentialTimeout);
  // Cancels the timed context on every way out, the early failures included.
  base::ScopeGuard end{[&cancel] { cancel(); }};
  net::ClientRequest req;
  req.method = "GET";
  req.url = endpoint;
  req.headers.Set("Authorization", "Bearer " + token);
  req.timeout = providerCredentialTimeout;
  auto resp = credentialClient().Do(fetchCtx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    // The body is closed unread, so the error tells only the status and nothing the endpoint
    // wrote.
    resp->body->Close();
    return Fail(providerCredentialHTTPFailure(resp->status));
  }
  auto body = resp->body->ReadAll(maxProviderCredentialBody);
  resp->body->Close();
  if (!body) return Fail(Error::New("provider credential response too large or unreadable"));

  auto answer = decodeAnswer(*body);
  if (!answer) return Fail(answer.error());

  auto expires = base::ParseRFC3339(answer->expiresAt);
  // The expiry must lie after now and, cut to whole seconds, not after the token's own. With
  // tokenExpires 1000, an expiry at 1000.9 floors to 1000 and passes, while 1001.0 fails. An
  // expiry equal to now fails too, and an empty now falls back to base::Now.
  if (!expires || *expires <= (now ? now() : base::Now()) ||
      std::chrono::floor<std::chrono::seconds>(*expires).time_since_epoch().count() > tokenExpires)
    return Fail(Error::New("provider credential expiry is invalid"));

  // Counts the names as received, before those that differ only in case or outer spaces fall
  // together.
  if (answer->providers.size() > maxProviderCredentialProviders)
    return Fail(Error::New("provider credential response has too many providers"));
  providerGrant grant;
  for (auto& [rawName, rawKeys] : answer->providers) {
    std::string name = base::TrimmedLower(rawName);
    // Lengths are bytes after trimming: a name of 80 passes, one of 81 fails. One bad entry
    // refuses the whole answer rather than being skipped.
    if (name.empty() || name.size() > kMaxCredentialProviderName || rawKeys.size() > maxProviderCredentialKeys)
      return Fail(badEntry());
    std::vector<std::string> keys;
    for (const std::string& raw : rawKeys) {
      std::string_view key = base::TrimSpace(raw);
      if (key.empty() || key.size() > maxProviderCredentialKeyBytes) return Fail(badEntry());
      keys.emplace_back(key);
    }
    // Names equal after trimming and lower-casing share one entry and the last one wins, without
    // joining the lists. The JSON object iterates in byte order, so of "Alpha" and "alpha" the
    // keys of "alpha" stay.
    grant.keys.insert_or_assign(std::move(name), std::move(keys));
  }

  auto kept = cleanDefinitions(std::move(answer->definitions));
  if (!kept) return Fail(kept.error());
  grant.definitions = std::move(*kept);
  grant.expires = *expires;
  return grant;
}

Result<std::array<uint8_t, 32>> grantFingerprint(const std::map<std::string, std::vector<std::string>>& keys,
                                                 const std::vector<providerDefinition>& definitions) {
  // The digest depends on the exact text, so member order must be stable: ordered_json keeps
  // insertion order and the map supplies names sorted. The order of keys within a list and of
  // definitions does count. The expiry is no input, so a renewed grant with the same contents
  // gives the same digest.
  nlohmann::ordered_json k = nlohmann::ordered_json::object();
  for (const auto& [name, list] : keys) k[name] = list;
  nlohmann::ordered_json d = nlohmann::ordered_json::array();
  for (const providerDefinition& def : definitions) d.push_back(providerDefinitionJSON(def));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["k"] = std::move(k);
  doc["d"] = std::move(d);
  auto text = base::WriteJSON(doc);
  if (!text) return Fail(text.error());
  return base::SHA256(*text);
}

}  // namespace vastolin::gateway
