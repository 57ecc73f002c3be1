/*
 * Builds the providers page and answers the GET for it. A request first passes consoleGate, which
 * yields the configuration to show; the handler then gathers rows from the router's statistics,
 * from enabled entries the router left out and from disabled entries, in that order. Each row
 * builder fills the plain state words first and calls classes() last, because the display fields
 * are derived from them. The finished view is tallied by count(), withheld once more and rendered
 * through one template. The secrets list is built once per request and handed down to every step
 * that withholds text.
 */
#include "gateway/assembly/seat_configs.h"
#include "gateway/console/console_page.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "ai/router.h"
#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "gateway/console/console_access.h"
#include "gateway/seats/request_credential.h"
#include "gateway/secrets/withholding.h"
#include "gateway/serving/provider_stats.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

namespace {

namespace mu = kainjow::mustache;

// A query value for an attribute: percent-encoded here, HTML-escaped by the
// template.
std::string queryValue(std::string_view v) { return boost::urls::encode(v, boost::urls::unreserved_chars); }

// Double braces make the template engine HTML-escape the value; triple braces would not, so keep
// to double ones. A name is looked up from the innermost section outwards: {{Name}} inside Models
// is the model's, while {{NameQ}} inside the Operator section is still the row's. The forms put
// action and name in the query and the edited fields in the body, and the write handler reads
// both. A derived row shows its origin in place of forms, even to an operator.
constexpr std::string_view kPageTemplate = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Vastolin providers</title>
<style>
body{font-family:system-ui,sans-serif;margin:2rem;color:#222}
table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;padding:.4rem;text-align:left;vertical-align:top}
.counters span{display:inline-block;margin-right:1.5rem}.y{color:#080}.n{color:#a00}.ok{color:#080}.no{color:#a00}.cl{color:#a60}.nn{color:#666}
form{margin:.2rem 0}label{margin-right:.5rem}
</style></head><body>
<h1>vastolin providers</h1>
<p>version {{Version}} &middot; changes are written to the catalog and need a service restart &middot; no secret value is shown, masked or truncated</p>
<p class="counters"><span>READY {{NReady}}</span><span>NOT READY {{NNotReady}}</span><span>COOLING {{NCooling}}</span><span>CONFIGURED {{NConfigured}}</span><span>ROUTES {{NRoutes}}</span></p>
<table>
<thead><tr><th>provider</th><th>Readiness: can serve now</th><th>evidence: Credential &middot; Capability &middot; Cooldown</th><th>actions</th></tr></thead>
<tbody>
{{#Providers}}
<tr class="provider" data-name="{{Name}}">
<td>{{Name}}{{#HasModels}}<details><summary>{{ModelCount}} {{ModelWord}}</summary><ul>{{#Models}}<li>{{Name}} &middot; {{Capability}} &middot; {{Ready}}</li>{{/Models}}</ul></details>{{/HasModels}}</td>
<td class="{{ReadyClass}}">{{Glyph}} {{ReadyText}}</td>
<td>{{#Disabled}}state <span class="nn">disabled</span>{{/Disabled}}{{^Disabled}}cred <span class="{{CredClass}}">{{Credential}}</span> &middot; tools <span class="{{CapClass}}">{{CapText}}</span> &middot; cooldown <span class="{{CoolClass}}">{{Cooldown}}</span>{{#HasCoolCause}} {{CoolCause}}{{/HasCoolCause}} &middot; circuit {{Circuit}}{{/Disabled}}</td>
<td>{{#HasDerivedFrom}}derived from {{DerivedFrom}}{{/HasDerivedFrom}}{{^HasDerivedFrom}}{{^Operator}}read only{{/Operator}}{{#Operator}}
{{#Disabled}}<form method="post" action="/console/provider?action=enable&amp;name={{NameQ}}"><button type="submit">Enable</button></form>{{/Disabled}}
{{^Disabled}}<form method="post" action="/console/provider?action=disable&amp;name={{NameQ}}"><button type="submit">Disable</button></form>{{/Disabled}}
<details><summary>edit or remove</summary>
<form method="post" action="/console/provider?action=edit&amp;name={{NameQ}}" autocomplete="off">
<label>base URL <input name="base_url" value="{{BaseURL}}"></label>
<label>model <input name="model" value="{{Model}}"></label>
<label>tier <select name="tier"><option value="free"{{#TierFree}} selected{{/TierFree}}>free</option><option value="paid"{{#TierPaid}} selected{{/TierPaid}}>paid</option>{{#TierOther}}<option value="{{Tier}}" selected>{{Tier}}</option>{{/TierOther}}</select></label>
<label>priority <input name="priority" value="{{Priority}}"></label>
<label>key variable <input name="api_key_env" value="{{KeyEnv}}"></label>
<button type="submit">Save changes</button></form>
<form method="post" action="/console/provider?action=remove&amp;name={{NameQ}}">
<label><input type="checkbox" name="confirm" value="yes"> confirm if this is the last enabled provider</label>
<button type="submit">Remove</button></form>
</details>{{/Operator}}{{/HasDerivedFrom}}</td>
</tr>
{{/Providers}}
{{^HasProviders}}<tr><td colspan="4">No provider is configured.</td></tr>{{/HasProviders}}
</tbody></table>
{{#Operator}}
<h2>Add a provider</h2>
<form method="post" action="/console/provider?action=add" autocomplete="off">
<label>name <input name="name" required></label>
<label>base URL <input name="base_url" required></label>
<label>model <input name="model"></label>
<label>tier <select name="tier"><option value="free">free</option><option value="paid">paid</option></select></label>
<label>priority <input name="priority" value="100"></label>
<label>key variable <input name="api_key_env"></label>
<button type="submit">Add (starts disabled)</button></form>
<p>Name the environment variable that holds the key. The key itself is never typed here and never shown.</p>
{{/Operator}}
{{^Operator}}<p><a href="/console/operator">Unlock administration</a> to add, edit, enable, disable or remove a provider.</p>{{/Operator}}
<p>Models appear once the provider catalog has been fetched; until then capability and readiness are judged from the configured model of each entry.</p>
<p>Trusted for: {{Source}}: {{Trusted}}</p>
</body></html>
)";

// Turns one row into the data that the Providers section reads. A key used in that section and not
// set here would be looked up in the page's own data, so a new template field needs its line here
// as well.
mu::data rowData(const consoleProvider& p, bool op) {
  mu::data d;
  d.set("Name", p.Name);
  d.set("NameQ", queryValue(p.Name));
  d.set("CoolCause", p.CoolCause);
  d.set("Circuit", p.Circuit);
  d.set("Credential", p.Credential);
  d.set("Capability", p.Capability);
  d.set("Ready", p.Ready);
  d.set("Cooldown", p.Cooldown);
  mu::data models{mu::data::type::list};
  for (const consoleModel& m : p.Models) {
    mu::data md;
    md.set("Name", m.Name);
    md.set("Capability", m.Capability);
    md.set("Ready", m.Ready);
    models.push_back(md);
  }
  d.set("Models", models);
  // A flag of its own, because a section over the Models list repeats its body for each model,
  // while the details element around the list must appear once.
  d.set("HasModels", !p.Models.empty());
  d.set("ModelCount", std::to_string(p.Models.size()));
  // With no model the word would be "models", but HasModels is then false and the text is not
  // shown.
  d.set("ModelWord", p.Models.size() == 1 ? "model" : "models");
  d.set("Disabled", p.Disabled);
  d.set("DerivedFrom", p.DerivedFrom);
  // Sections test booleans: an empty text would count as present.
  d.set("HasDerivedFrom", !p.DerivedFrom.empty());
  d.set("HasCoolCause", !p.CoolCause.empty());
  d.set("ReadyClass", p.ReadyClass);
  d.set("ReadyText", p.ReadyText);
  d.set("Glyph", p.Glyph);
  d.set("CredClass", p.CredClass);
  d.set("CapClass", p.CapClass);
  d.set("CapText", p.CapText);
  d.set("CoolClass", p.CoolClass);
  d.set("BaseURL", p.BaseURL);
  d.set("Model", p.Model);
  // The form shows the tier the entry has, so that saving it unchanged
  // keeps it: an entry without a tier (or "premium", "Paid") is paid, and
  // a cheap or local one gets its own option beside the two the console
  // offers.
  const std::string kind = parseTier(p.Tier);
  const bool other = kind == "cheap" || kind == "local";
  d.set("Tier", kind);
  d.set("TierFree", kind == "free");
  // kind is the word parseTier gives, not the word the form posts: an entry written "Paid" becomes
  // "premium" here, selects the paid option, and is posted back as "paid".
  d.set("TierPaid", kind == "premium");
  d.set("TierOther", other);
  d.set("KeyEnv", p.KeyEnv);
  d.set("Priority", p.Priority);
  // Repeated in each row so that the Operator sections inside a row find the value on the row
  // itself.
  d.set("Operator", op);
  return d;
}

void withholdInPlace(std::string& text, const std::vector<std::string>& secrets) { text = safeText(text, secrets); }

}  // namespace

void consoleProvider::settings(const ProviderEntry& entry, const std::vector<std::string>& secrets) {
  BaseURL = safeText(entry.BaseURL, secrets);
  Model = safeText(entry.Model, secrets);
  KeyEnv = safeText(entry.APIKeyEnv, secrets);
  // Taken over unchanged here; withholdView gives it its pass through safeText before the page is
  // rendered.
  Tier = entry.Tier;
  Priority = std::to_string(entry.Priority);
  // Must come after the plain assignment of KeyEnv above, which it overwrites: a variable name
  // that itself carries a credential is replaced as a whole.
  if (envNameCarriesCredential(entry.APIKeyEnv)) KeyEnv = std::string(kWithheld);
}

// Call this after the state words are final; a later change to Ready, Credential, Capability or
// Cooldown would leave the old colours and texts on the page.
void consoleProvider::classes() {
  bool ready = Ready == "ready";
  ReadyClass = ready ? "y" : "n";
  ReadyText = ready ? "ready" : "not ready";
  Glyph = ready ? "\u25CF" : "\u25CB";
  // Only "missing" is marked bad and only "present" good; other states such as "unknown" and
  // "not_required" get the neutral class.
  CredClass = Credential == "missing" ? "no" : Credential == "present" ? "ok" : "nn";
  // Capability may hold a word taken over from the tool route, so everything except "capable" is
  // shown as "not capable".
  bool capable = Capability == "capable";
  CapClass = capable ? "ok" : "no";
  CapText = capable ? "capable" : "not capable";
  CoolClass = Cooldown == "cooling" ? "cl" : "nn";
}

// Starts from zero, so a second call does not double the numbers. For a ready provider, a ready
// one derived from it and a disabled one, the result is 3 routes, 2 configured, 2 ready and 1 not
// ready. Ready and not ready together equal the number of routes.
void consoleView::count() {
  NReady = NNotReady = NCooling = NConfigured = NRoutes = 0;
  for (const consoleProvider& p : Providers) {
    ++NRoutes;
    if (p.DerivedFrom.empty()) ++NConfigured;
    // A disabled row counts as not ready whatever its Ready word says.
    if (p.Ready == "ready" && !p.Disabled)
      ++NReady;
    else
      ++NNotReady;
    if (p.Cooldown == "cooling") ++NCooling;
  }
}

// When the second value is false the refusal is already written and the pointer is null, so the
// caller must return without writing anything. The peer is checked first, so a caller off loopback
// is turned away before its credential is considered.
std::pair<std::shared_ptr<Config>, bool> consoleGate(const std::shared_ptr<Config>& cfg, net::ResponseWriter& w,
                                                     net::Request& r) {
  if (!loopbackOnly(w, r)) return {nullptr, false};
  auto reqCfg = forRequest(cfg, r.Context());
  // Two cases are refused here: an error in place of a configuration, and a result that holds a
  // null pointer. The second has no error of its own, so one is made for it, and both are then
  // mapped to status, type and message in the same way.
  if (!reqCfg || !*reqCfg) {
    credentialsAnswer a = credentialsRefusal(reqCfg ? base::Error::New("no configuration") : reqCfg.error());
    writeResponseError(w, a.status, a.type, a.message);
    return {nullptr, false};
  }
  return {*reqCfg, true};
}

// Joins two sources: live state comes from the router's item, the editable settings from the
// catalog entry of the same name. Without such an entry the settings stay empty and the row keeps
// what the item alone can tell.
consoleProvider consoleRow(const Config& cfg, const std::vector<std::string>& secrets, const providerStatsItem& item) {
  consoleProvider p;
  p.Name = safeText(item.Provider, secrets);
  p.Circuit = item.State;
  p.Credential = item.CredentialState.empty() ? "unknown" : item.CredentialState;
  p.Cooldown = "none";
  // Either sign is enough: an end time without a cause shows as cooling with no reason beside it,
  // and a cause without an end time shows as cooling too.
  if (item.CooldownUntil || !item.CoolCause.empty()) {
    p.Cooldown = "cooling";
    p.CoolCause = safeText(item.CoolCause, secrets);
  }
  // One model is enough to lift the provider: with three models of which one is "ready", the row
  // is ready. The words are left empty when no model qualifies, and the fallbacks further down
  // fill them in.
  for (const providerModelRoute& m : item.Models) {
    p.Models.push_back({safeText(m.Model, secrets), m.ToolCapable, m.Ready});
    if (m.ToolCapable == "capable") p.Capability = "capable";
    if (m.Ready == "ready") p.Ready = "ready";
  }
  const ProviderEntry* entry = nullptr;
  // Names are compared without regard to letter case, and the first match wins.
  for (const ProviderEntry& e : cfg.settings().Providers)
    if (base::EqualFold(e.Name, item.Provider)) {
      entry = &e;
      break;
    }
  // Without a model list the entry's configured model stands in for it. This branch is skipped
  // when models are known, so it does not override what they showed.
  if (item.Models.empty() && entry) {
    toolRouteAnswer route = toolRouteFor(cfg, entry->Name, entry->Model);
    p.Capability = route.toolRoute == "eligible" ? "capable" : route.toolRoute;
    // The item is the router's own statistics of the provider: its cooldown
    // is the one to judge by, without asking the router again per row.
    const bool cooling = p.Cooldown == "cooling";
    // Only a credential known to be missing blocks readiness. With "unknown", an "eligible" route
    // and no cooldown the row is "ready"; the same row while cooling is "not_ready".
    p.Ready = (p.Credential != "missing" && route.toolRoute == "eligible" && !cooling) ? "ready" : "not_ready";
  }
  // Reached with an empty word when no listed model qualified, or when there was neither a model
  // nor a matching entry.
  if (p.Capability.empty()) p.Capability = "not_capable";
  if (p.Ready.empty()) p.Ready = "not_ready";
  if (entry) {
    p.settings(*entry, secrets);
    // An entry whose keyBase is its own name, in any letter case, is an original and not derived.
    // DerivedFrom decides two things later: the page shows no forms for the row, and count()
    // leaves it out of the configured ones.
    if (!entry->keyBase.empty() && !base::EqualFold(entry->keyBase, entry->Name))
      p.DerivedFrom = safeText(entry->keyBase, secrets);
  }
  p.classes();
  return p;
}

// Uses fixed states and looks up no key, hence the credential "unknown". The page prints just
// "disabled" as evidence for such a row, and DerivedFrom is left empty, so an operator gets its
// forms, with Enable in place of Disable.
consoleProvider consoleDisabledRow(const std::vector<std::string>& secrets, const ProviderEntry& entry) {
  consoleProvider p;
  p.Name = safeText(entry.Name, secrets);
  p.Circuit = "-";
  p.Credential = "unknown";
  p.Capability = "not_capable";
  p.Ready = "not_ready";
  p.Cooldown = "none";
  p.Disabled = true;
  p.settings(entry, secrets);
  p.classes();
  return p;
}

consoleProvider consoleUnroutedRow(const Config& cfg, const std::vector<std::string>& secrets,
                                   const ProviderEntry& entry) {
  consoleProvider p;
  p.Name = safeText(entry.Name, secrets);
  p.Circuit = "-";
  // A blank variable name, including one of spaces alone, means that the provider needs no key.
  // Otherwise only whether a key was found enters the row, not the key.
  if (base::TrimSpace(entry.APIKeyEnv).empty())
    p.Credential = "not_required";
  else
    p.Credential = resolveKeys(keySourceOf(cfg), entry).empty() ? "missing" : "present";
  p.Capability = "not_capable";
  p.Ready = "not_ready";
  p.Cooldown = "none";
  p.settings(entry, secrets);
  if (!entry.keyBase.empty() && !base::EqualFold(entry.keyBase, entry.Name))
    p.DerivedFrom = safeText(entry.keyBase, secrets);
  p.classes();
  return p;
}

// A second pass over texts that the row builders have mostly treated already, so that a view put
// together in another way is covered too. A new text field that can hold configured or fetched
// text has to be added to this list.
void withholdView(consoleView& view, const std::vector<std::string>& secrets) {
  withholdInPlace(view.Source, secrets);
  withholdInPlace(view.Trusted, secrets);
  for (consoleProvider& p : view.Providers) {
    for (std::string* t : {&p.Name, &p.CoolCause, &p.DerivedFrom, &p.BaseURL, &p.Model, &p.Tier, &p.KeyEnv})
      withholdInPlace(*t, secrets);
    for (consoleModel& m : p.Models) withholdInPlace(m.Name, secrets);
  }
}

std::string consolePageHTML(const consoleView& view) {
  // Rendering changes the template object, so each page gets its own.
  mu::mustache tmpl{std::string(kPageTemplate)};
  mu::data d;
  d.set("Version", view.Version);
  d.set("Source", view.Source);
  d.set("Trusted", view.Trusted);
  d.set("NReady", std::to_string(view.NReady));
  d.set("NNotReady", std::to_string(view.NNotReady));
  d.set("NCooling", std::to_string(view.NCooling));
  d.set("NConfigured", std::to_string(view.NConfigured));
  d.set("NRoutes", std::to_string(view.NRoutes));
  d.set("Operator", view.Operator);
  // False when there is no row at all; the template then prints its single "No provider is
  // configured." line, which stands outside the Providers section.
  d.set("HasProviders", !view.Providers.empty());
  mu::data rows{mu::data::type::list};
  for (const consoleProvider& p : view.Providers) rows.push_back(rowData(p, view.Operator));
  d.set("Providers", rows);
  return tmpl.render(d);
}

// Must run before WriteHeader, since headers set after the status has gone out do not reach the
// client. "no-store" keeps the page, which depends on who asks, out of caches.
void consoleHTMLHeaders(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", std::string(kConsoleCSP));
}

// Takes the view by value, so withholding changes this copy alone. The headers must be set
// already, because the status is sent here.
void renderConsolePage(net::ResponseWriter& w, consoleView view, const std::vector<std::string>& secrets) {
  withholdView(view, secrets);
  // The page is rendered in full before the status goes out, so a failure while rendering does not
  // leave a 200 with half a page.
  std::string html = consolePageHTML(view);
  w.WriteHeader(200);
  (void)w.Write(html);
}

// Two configurations are in play: the request's own one supplies the providers and the router, the
// service's one supplies the operator key, the version and the trust texts. Mixing them up would
// show one caller the providers of another configuration.
net::Handler consoleHandler(std::shared_ptr<Config> cfg, std::string clientKey) {
  return [cfg = std::move(cfg), clientKey = std::move(clientKey)](net::ResponseWriter& w, net::Request& r) {
    auto [reqCfg, admitted] = consoleGate(cfg, w, r);
    if (!admitted) return;
    std::vector<std::string> secrets = consoleSecrets(*reqCfg, clientKey, r);
    consoleView view;
    // This decides only whether the forms are shown; the write handler asks for the proof again on
    // each post.
    view.Operator = cfg && operatorProof(*cfg, r);
    view.Version = cfg ? cfg->BuildVersion : std::string();
    view.Source = safeText(cfg ? cfg->ConsoleSource : std::string(), secrets);
    view.Trusted = safeText(cfg ? cfg->ConsoleTrusted : std::string(), secrets);
    // A configuration without a router gives empty statistics rather than an error.
    std::vector<ai::ProviderStats> stats = reqCfg->Router ? reqCfg->Router->Stats() : std::vector<ai::ProviderStats>{};
    std::vector<std::string> routed;
    for (const providerStatsItem& item : providerStatsItems(*reqCfg, stats)) {
      view.Providers.push_back(consoleRow(*reqCfg, secrets, item));
      // Keeps the raw name, not the row's Name: safeText may have changed that one, and the
      // comparison with the catalog below would then miss it and list the provider twice.
      routed.push_back(item.Provider);
    }
    // The page shows every provider of the catalog: an enabled one that the
    // router left out (its key is missing, say) is a row that is not ready,
    // with its forms, so that it can still be fixed, disabled or removed.
    for (const ProviderEntry& e : reqCfg->settings().Providers)
      if (e.Enabled && std::none_of(routed.begin(), routed.end(),
                                    [&](const std::string& name) { return base::EqualFold(name, e.Name); }))
        view.Providers.push_back(consoleUnroutedRow(*reqCfg, secrets, e));
    for (const ProviderEntry& e : reqCfg->settings().Providers)
      if (!e.Enabled) view.Providers.push_back(consoleDisabledRow(secrets, e));
    // Has to follow the last row added, or the counters would not match the table.
    view.count();
    consoleHTMLHeaders(w);
    renderConsolePage(w, std::move(view), secrets);
  };
}

}  // namespace vastolin::gateway
