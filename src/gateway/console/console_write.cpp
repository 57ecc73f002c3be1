/*
 * Takes the operator's posts that add, edit, enable, disable or remove a provider and turns them
 * into changes of the catalog. The handler runs its checks in a fixed order: gate, machine home,
 * operator proof, reading the form, then a scan of all submitted values for credentials. The
 * action then picks a helper that checks the fields and prepares the change, and the catalog
 * functions carry it out. A non-empty message means refusal from whichever step it came, and error
 * texts are stripped of submitted values before they are shown.
 */
#include "gateway/console/console_write.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <kainjow/mustache.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "base/yaml.h"
#include "gateway/config/config.h"
#include "gateway/console/catalog_write.h"
#include "gateway/console/console_access.h"
#include "gateway/console/console_page.h"
#include "gateway/console/provider_add.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {

namespace {

// Allows 1 to 64 characters, the first a letter or digit, so ".." or "-x" is refused. The pattern
// is compiled on first use and then shared between requests, which RE2 allows for matching.
const RE2& consoleNameRe() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return re;
}
// Does not match an empty text, so a caller for whom the variable is optional must test for that
// first.
const RE2& consoleEnvRe() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  return re;
}
// The lower bound of 0 lets an empty model pass, since the model is optional.
const RE2& consoleSlugRe() {
  static const RE2 re("^[A-Za-z0-9._:/@+-]{0,128}$");
  return re;
}
// The first alternative holds only at the start of the text; the second finds an unbroken run of
// 24 letters or digits anywhere. "sk-test" matches by its prefix, while "my-long-provider-name"
// does not, as its hyphens keep the runs short.
const RE2& consoleKeyRe() {
  static const RE2 re("(?i)^(?:sk|pk|rk|gsk|xai|xox[a-z])[-_]|[A-Za-z0-9]{24,}");
  return re;
}

// These texts leave out "Nothing was written.", which the handler appends to a refusal that lacks
// it.
constexpr std::string_view kInvalidName = "The provider name is not valid.";
constexpr std::string_view kLastEnabled =
    "This is the last enabled provider: removing it leaves the service with no route. Confirm to remove it anyway.";
constexpr std::string_view kBadPriority = "The priority must be a number from 0 to 1000.";

// Accepts 0 to 1000 and requires the whole text to be used: "12a", "+5" and " 5" are refused, and
// so is a number too large for the type. "-1" parses and then falls to the range check.
std::optional<int64_t> parsePriority(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 1000) return std::nullopt;
  return v;
}

bool nameValid(std::string_view name) { return RE2::FullMatch(name, consoleNameRe()); }

constexpr std::string_view kAnswerTemplate = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vastolin providers</title>
<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;padding:0 1rem}</style>
</head><body>
<p class="answer">{{Text}}</p>
<p><a href="/console">Back to the providers</a></p>
</body></html>
)";

// The fields of the post; false when the body cannot be read.
bool readWriteForm(net::Request& r, consoleForm& form) {
  // ParseForm returns an error when it fails, so a true result here means failure. Past this line
  // the body's fields and the query can both be read.
  if (r.ParseForm(consoleWriteLimit)) return false;
  // The body wins over the query, the first of several equal names wins, and an absent field gives
  // an empty text. The edit form relies on the fallback, since it sends action and name in the
  // query. The key variable is taken from the body alone.
  auto first = [&](std::string_view name, bool postedOnly) {
    for (const auto& [k, v] : r.PostForm())
      if (k == name) return v;
    if (!postedOnly)
      for (const auto& [k, v] : r.QueryParams())
        if (k == name) return v;
    return std::string();
  };
  form.action = first("action", false);
  form.name = first("name", false);
  form.base_url = first("base_url", false);
  form.model = first("model", false);
  form.tier = first("tier", false);
  form.priority = first("priority", false);
  form.api_key_env = first("api_key_env", true);
  form.confirm = first("confirm", false);
  // Collects each value sent, including repeated and unknown fields and a key variable in the
  // query, because the credential scan and the withholding of error texts work from this list.
  for (const auto& kv : r.PostForm()) form.values.push_back(kv.second);
  for (const auto& kv : r.QueryParams()) form.values.push_back(kv.second);
  return true;
}

}  // namespace

// Searches within the text, unlike the other patterns here, which must match the whole of it.
bool consoleKeyShape(std::string_view text) { return RE2::PartialMatch(text, consoleKeyRe()); }

// Returns the first problem found, or an empty text when all fields pass. The messages do not
// quote the submitted value, so they can be shown as they are.
std::string consoleCheckFields(std::string_view baseURL, std::string_view model, std::string_view tier,
                               std::string_view keyEnv, bool keepsOtherTier) {
  if (!RE2::FullMatch(model, consoleSlugRe())) return "The model is not valid.";
  const bool other = keepsOtherTier && (tier == "cheap" || tier == "local");
  if (tier != "free" && tier != "paid" && !other) return "The tier must be free or paid.";
  // An empty key variable is allowed and stands for a provider without a key.
  if (!keyEnv.empty() && (!RE2::FullMatch(keyEnv, consoleEnvRe()) || envNameCarriesCredential(keyEnv)))
    return "The key variable must be an environment variable name like OPENAI_API_KEY; keys are never typed here.";
  if (pathCarriesToken(baseURL))
    return "The base URL path holds a segment that looks like a credential: credentials are never stored in a URL.";
  if (baseURL.find_first_of(" \t\r\n#?") != std::string_view::npos)
    return "The base URL must not contain spaces, a query or a fragment: credentials are never stored in a URL.";
  // The scheme test also catches a missing scheme that still parses: in "host:8080/v1" the part
  // before the colon is taken as the scheme "host". User information is refused because it would
  // put a name and password into the catalog.
  auto u = boost::urls::parse_uri(baseURL);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority() || u->host().empty() ||
      u->has_userinfo())
    return "The base URL must be http or https with a host.";
  return {};
}

// Returns the entry's text first and the refusal second; one of the two is empty. With no priority
// given, the text ends in "priority: 100" and "enabled: false", so a new provider takes no traffic
// until it is enabled.
std::pair<std::string, std::string> consoleEntry(const consoleForm& form) {
  if (!nameValid(form.name)) return {{}, std::string(kInvalidName)};
  if (std::string m = consoleCheckFields(form.base_url, form.model, form.tier, form.api_key_env); !m.empty())
    return {{}, m};
  int64_t priority = 100;
  if (!form.priority.empty()) {
    auto p = parsePriority(form.priority);
    if (!p) return {{}, std::string(kBadPriority)};
    priority = *p;
  }
  std::string text;
  bool firstKey = true;
  // Appends one line of a YAML list item: the first key gets "- ", later ones two spaces, which
  // keeps them in the same mapping. Submitted texts go through WriteYAMLScalar so that they stay
  // one value; the number and "false" are written bare to keep their types.
  auto add = [&](std::string_view key, std::string_view value, bool quote) -> bool {
    std::string v(value);
    if (quote) {
      auto w = base::WriteYAMLScalar(value);
      if (!w) return false;
      v = *w;
    }
    text += firstKey ? "- " : "  ";
    firstKey = false;
    text += std::string(key) + ": " + v + "\n";
    return true;
  };
  // The chain stops at the first value that cannot be written, and the partial text is then
  // dropped. Empty optional fields are left out instead of being written as empty values.
  bool ok = add("name", form.name, true) && add("base_url", form.base_url, true) &&
            (form.api_key_env.empty() || add("api_key_env", form.api_key_env, true)) &&
            (form.model.empty() || add("model", form.model, true)) && add("tier", form.tier, true) &&
            add("priority", std::to_string(priority), false) && add("enabled", "false", false);
  if (!ok) return {{}, "The entry could not be built."};
  return {text, {}};
}

std::pair<ProviderEdit, std::string> consoleEdit(const consoleForm& form) {
  if (!nameValid(form.name)) return {{}, std::string(kInvalidName)};
  // The edit form offers a cheap or local entry its own tier, so that
  // saving other fields keeps it.
  if (std::string m = consoleCheckFields(form.base_url, form.model, form.tier, form.api_key_env, true); !m.empty())
    return {{}, m};
  ProviderEdit edit;
  edit.BaseURL = form.base_url;
  edit.Model = form.model;
  edit.Tier = form.tier;
  edit.APIKeyEnv = form.api_key_env;
  // An empty priority leaves the member as ProviderEdit initialises it, where consoleEntry puts
  // 100.
  if (!form.priority.empty()) {
    auto p = parsePriority(form.priority);
    if (!p) return {{}, std::string(kBadPriority)};
    edit.Priority = *p;
  }
  return {edit, {}};
}

// Returns the refusal first and a note for the success answer second, the reverse of
// consoleEntry's order.
std::pair<std::string, std::string> consoleRemove(const Config& cfg, const consoleForm& form,
                                                  const catalogWriteSettings& settings) {
  if (!nameValid(form.name)) return {std::string(kInvalidName), {}};
  std::string path = cfg.ConsoleHome + "/" + std::string(kCatalogFile);
  // This read, limited to 16 MiB, serves to answer plainly when the catalog cannot be read or
  // parsed; the decision about the last provider does not use it.
  auto text = base::ReadFile(path, 16u << 20);
  if (!text) return {"The catalog could not be read.", {}};
  auto parsed = ParseCatalog(path, *text);
  if (!parsed || !*parsed) return {"The catalog is unparseable.", {}};
  // Whether this is the last enabled provider is judged on the catalog that
  // the removal changes, under its lock: judged on an earlier read, two
  // removals at once could each see the other's provider still enabled.
  bool last = false;
  bool unconfirmed = false;
  removalGuard lastEnabled = [&](const Config& old) -> base::Error {
    bool targetEnabled = false, otherEnabled = false;
    for (const ProviderEntry& p : old.settings().Providers) {
      if (base::EqualFold(p.Name, form.name))
        targetEnabled = p.Enabled;
      else if (p.Enabled)
        otherEnabled = true;
    }
    // With "a" enabled and "b" disabled, removing "a" sets last, and without confirm "yes" the
    // guard's error stops the removal. Removing "b" needs no confirmation, as it was not serving.
    last = targetEnabled && !otherEnabled;
    unconfirmed = last && form.confirm != "yes";
    return unconfirmed ? base::Error::New(std::string(kLastEnabled)) : base::Error();
  };
  base::Error err = RemoveProvider(cfg.ConsoleHome, form.name, cfg.ConsoleRestrict, lastEnabled, settings);
  // The program's own refusal names no submitted value.
  if (unconfirmed) return {std::string(kLastEnabled), {}};
  // Also covers failures before the guard ran, when both flags are still false.
  if (err) return {withholdSubmitted(err.Message(), form.values), {}};
  // Reached once the removal has succeeded. The note starts with a space because the handler
  // appends it to its own sentence.
  if (last)
    return {{}, " WARNING: there is no enabled provider left; every request will fail until one is added and enabled."};
  return {};
}

void consoleWriteAnswer(net::ResponseWriter& w, int status, std::string_view text) {
  kainjow::mustache::mustache tmpl{std::string(kAnswerTemplate)};
  kainjow::mustache::data d;
  d.set("Text", std::string(text));
  consoleHTMLHeaders(w);
  w.WriteHeader(status);
  (void)w.Write(tmpl.render(d));
}

net::Handler consoleWriteHandler(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](net::ResponseWriter& w, net::Request& r) {
    auto [reqCfg, admitted] = consoleGate(cfg, w, r);
    if (!admitted) return;
    if (!cfg || cfg->ConsoleHome.empty()) {
      consoleWriteAnswer(w, 503, "This service has no machine home to edit. Nothing was written.");
      return;
    }
    // Asked before the body is parsed, so a caller without proof gets no further than the refusal.
    if (!operatorProof(*cfg, r)) {
      operatorRequired(w);
      return;
    }
    consoleForm form;
    if (!readWriteForm(r, form)) {
      consoleWriteAnswer(w, 400, "The form could not be read. Nothing was written.");
      return;
    }
    // Runs before the action is looked at, so a credential in any field, even an unknown one,
    // stops the request. The answer does not say which field it was.
    for (const std::string& v : form.values)
      if (consoleKeyShape(v) || carriesTokenSegment(v)) {
        consoleWriteAnswer(
            w, 422, "Refused: a field looks like a credential, and credentials are never accepted here. Nothing was written.");
        return;
      }
    std::string message, note;
    base::Error err;
    // The destination rule asks the resolver that fences this service's routes.
    const catalogWriteSettings writes{.resolver = cfg->resolver};
    if (form.action == "add") {
      auto [entry, m] = consoleEntry(form);
      message = m;
      if (message.empty()) err = AddProviders(cfg->ConsoleHome, entry, cfg->ConsoleRestrict, writes);
    } else if (form.action == "edit") {
      auto [edit, m] = consoleEdit(form);
      message = m;
      if (message.empty()) err = EditProvider(cfg->ConsoleHome, form.name, edit, cfg->ConsoleRestrict, writes);
    } else if (form.action == "enable" || form.action == "disable") {
      if (nameValid(form.name))
        err = SetProviderEnabled(cfg->ConsoleHome, form.name, form.action == "enable", cfg->ConsoleRestrict, writes);
      else
        message = kInvalidName;
    } else if (form.action == "remove") {
      std::tie(message, note) = consoleRemove(*cfg, form, writes);
    } else {
      message = "Unknown action.";
    }
    // The catalog's error may quote what was posted, so submitted values are withheld from it.
    // message is still empty when err is set, so nothing is overwritten.
    if (err) message = withholdSubmitted(err.Message(), form.values);
    if (!message.empty()) {
      std::string text = "Refused: " + message;
      // Compared in lower case, so a message that already says so in any letter case does not get
      // the sentence twice.
      if (base::ToLower(message).find("nothing was written") == std::string::npos) text += " Nothing was written.";
      consoleWriteAnswer(w, 422, text);
      return;
    }
    consoleWriteAnswer(w, 200,
                       "Saved. The catalog is read at start: restart the service for this change to take effect." + note);
  };
}

}  // namespace vastolin::gateway
