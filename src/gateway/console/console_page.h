// The providers page, "GET /console": every provider of the request's
// configuration with its readiness and the evidence behind it, read-only or
// with the operator's forms. Every text from the configuration, the catalog
// or the router passes through safeText before it reaches the page, and the
// template escapes every value it writes.
//
// Thread safety: the handler keeps only the configuration pointer and the
// client key; each request builds its own view.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/handler.h"

namespace vastolin::gateway {

struct Config;
struct ProviderEntry;
struct providerStatsItem;

struct consoleModel {
  std::string Name{};
  std::string Capability{};
  std::string Ready{};
};

struct consoleProvider {
  std::string Name{};
  std::string CoolCause{};
  std::string Circuit{};
  std::string Credential{};
  std::string Capability{};
  std::string Ready{};
  std::string Cooldown{};
  std::vector<consoleModel> Models{};
  bool Disabled = false;
  std::string DerivedFrom{};
  std::string ReadyClass{}, ReadyText{}, Glyph{};
  std::string CredClass{};
  std::string CapClass{}, CapText{};
  std::string CoolClass{};
  std::string BaseURL{}, Model{}, Tier{}, KeyEnv{};
  std::string Priority{};

  // The five settings of the edit form from entry, withheld as shown.
  void settings(const ProviderEntry& entry, const std::vector<std::string>& secrets);
  // The display classes from Ready, Credential, Capability and Cooldown.
  void classes();
};

struct consoleView {
  std::string Version{};
  std::string Source{};
  std::string Trusted{};
  std::vector<consoleProvider> Providers{};
  int NReady = 0, NNotReady = 0, NCooling = 0, NConfigured = 0, NRoutes = 0;
  bool Operator = false;

  void count();
};

// The request's configuration, or false after the refusal was written: 403
// off loopback, then 401 for a revoked seat credential, else 503.
std::pair<std::shared_ptr<Config>, bool> consoleGate(const std::shared_ptr<Config>& cfg, net::ResponseWriter& w,
                                                     net::Request& r);

consoleProvider consoleRow(const Config& cfg, const std::vector<std::string>& secrets, const providerStatsItem& item);
consoleProvider consoleDisabledRow(const std::vector<std::string>& secrets, const ProviderEntry& entry);
// The row of an enabled provider that the router does not hold (its key is
// missing, or its base URL): not ready, no circuit ("-"), its credential
// state from its key variable and the keys at hand.
consoleProvider consoleUnroutedRow(const Config& cfg, const std::vector<std::string>& secrets,
                                   const ProviderEntry& entry);

// safeText on every text of the view that is not of the program's own
// vocabulary, through the rows and their models.
void withholdView(consoleView& view, const std::vector<std::string>& secrets);

// The page's HTML for a view already withheld.
std::string consolePageHTML(const consoleView& view);

// Withholds the view, then writes the page (status 200).
void renderConsolePage(net::ResponseWriter& w, consoleView view, const std::vector<std::string>& secrets);

// The headers of every console HTML answer.
void consoleHTMLHeaders(net::ResponseWriter& w);

// "GET /console".
net::Handler consoleHandler(std::shared_ptr<Config> cfg, std::string clientKey);

}  // namespace vastolin::gateway
