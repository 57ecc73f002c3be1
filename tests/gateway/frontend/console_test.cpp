// The loopback console through the real server: login, operator unlock and
// its throttle, the providers page with its secrets withheld, each provider
// administration action and refusal, and the request guard (cross-origin
// posts, foreign Host names).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/config.h"
#include "gateway/config/host_resolver.h"
#include "gateway/console/console_access.h"
#include "gateway/console/console_page.h"
#include "gateway/console/catalog_write.h"
#include "gateway/console/console_write.h"
#include "gateway/frontend/live_gateway.h"
#include "gateway/secrets/operator_key.h"
#include "gateway/serving/provider_stats.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::liveGateway;
using testing::localServer;
using testing::reply;

// Most tests here send real HTTP requests to a gateway that start() builds from a catalog file in
// a temporary home. login() and unlock() turn the two credentials into session cookies, and the
// tests pass these back in a Cookie header. What an action wrote is checked by reading the file
// through catalog(), because the served configuration stays as it was until start() runs again.
// The remaining tests call the row builders, the session stores or consoleRemove directly, some
// with a fake clock so that expiry needs no waiting.
const std::string kConsoleClientKey = "vln_console-client-key-0123456789";
// A provider key from keys.env that also sits in a provider's base URL path,
// where only the secret list can find it (it is a harmless-looking word).
const std::string kProviderSecret = "hunter-secret-value";

// The upstream behind the provider local. It serves a model list with coder-1, the model
// catalogText gives that provider, and answers 404 to any other path.
net::Handler quietUpstream() {
  return [](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/v1/models") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"data":[{"id":"coder-1"}]})");
      return;
    }
    w.WriteHeader(404);
  };
}

// Two providers: local is enabled and points at the given upstream, spare is disabled and carries
// kProviderSecret in its URL path. Tests depend on this shape: local is the last enabled provider,
// spare is the last entry, and "CONFIGURED 2" counts both. Tests compare the file with exact
// indented text, and some append entries, so the two-space indentation and the final newline
// matter.
std::string catalogText(const std::string& upstream) {
  return fmt::format(R"(providers:
  - name: local
    base_url: {}/v1
    model: coder-1
    tier: free
    priority: 1
    enabled: true
    supports_tools: true
  - name: spare
    base_url: https://example.com/{}
    api_key_env: SPARE_API_KEY
    model: big-2
    tier: paid
    priority: 7
    enabled: false
)",
                     upstream, kProviderSecret);
}

// The form type is set after the caller's headers are taken over, so extra cookies, Origin or Host
// values travel beside it.
net::Headers formHeaders(net::Headers extra = {}) {
  extra.Set("Content-Type", "application/x-www-form-urlencoded");
  return extra;
}

// The "name=value" part of a Set-Cookie line for name, checked for the
// console's attributes.
std::string cookieOf(const reply& r, const std::string& name, const std::string& maxAge) {
  // An answer may carry several Set-Cookie lines, so each is tried until one matches in full. The
  // full match also pins the attribute order and refuses any further attribute; the id must be
  // exactly 64 lower-case hex digits. The returned "name=id" can go into a Cookie header
  // unchanged.
  for (const std::string& line : r.headers.Values("Set-Cookie")) {
    std::string id;
    if (RE2::FullMatch(line,
                       name + "=([0-9a-f]{64}); Path=/console; Max-Age=" + maxAge + "; HttpOnly; SameSite=Strict",
                       &id))
      return name + "=" + id;
  }
  // The failure is not fatal: the caller goes on with an empty cookie, and its later status checks
  // are likely to fail as well.
  ADD_FAILURE() << "no " << name << " cookie in the answer";
  return "";
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The write reports an error when it fails, so ASSERT_FALSE here means that it succeeded. The
    // file must exist before start() parses it.
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), catalogText(upstream_.url()), 0600));
    start();
  }

  // Serves the catalog as it stands in the home, as the service does when it
  // starts: keys.env holds the key of spare only.
  void start() {
    // The running gateway goes before its configuration is replaced. Tests call start() a second
    // time, after changing the catalog, to see what a restart would serve.
    gw_.reset();
    auto cfg = ParseCatalog(home_.Join("ai.yaml"), catalog());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    cfg_ = *cfg;
    // The resolver has to be in the configuration before buildRouter gets it. A test that sets
    // resolver_ must therefore call start() again for it to count.
    if (resolver_) cfg_->resolver = resolver_;
    ASSERT_FALSE(buildRouter(*cfg_));
    cfg_->BuildVersion = "9.9.9-test";
    cfg_->ConsoleHome = home_.path();
    cfg_->ConsoleSource = "ai.yaml";
    cfg_->ConsoleTrusted = "routing and keys";
    // The key goes straight into the configuration, with no keys.env file written. A provider that
    // names another variable, such as EXTRA_API_KEY, gets no key from here, which the test of the
    // missing credential relies on.
    cfg_->Keys["SPARE_API_KEY"] = kProviderSecret;
    // The key is taken from the home at each start, so unlock() posts the one that belongs to the
    // gateway just built.
    auto key = EnsureOperatorKey(home_.path());
    ASSERT_FALSE(key.err);
    opKey_ = key.key;
    gw_ = std::make_unique<liveGateway>(cfg_, kConsoleClientKey);
  }

  std::string origin() const { return gw_->url(); }
  reply post(const std::string& path, const std::string& body, net::Headers extra = {}) {
    return gw_->call("POST", path, formHeaders(std::move(extra)), body);
  }
  // 28800 seconds is eight hours, the lifetime of a client session; the operator session below
  // lasts 3600 seconds, one hour. Each call logs in anew and so yields a new session.
  std::string login() { return cookieOf(post("/console/login", "credential=" + kConsoleClientKey), "vastolin_console", "28800"); }
  std::string unlock() {
    return cookieOf(post("/console/operator", "operator_key=" + opKey_), "vastolin_console_operator", "3600");
  }
  // Reads at most 1 MiB. A file that cannot be read gives a marker text that equals no expected
  // catalog, so comparisons with an earlier copy fail visibly.
  std::string catalog() const { return base::ReadFile(home_.Join("ai.yaml"), 1 << 20).value_or("<unreadable>"); }

  // Members are destroyed in reverse order, so the gateway stops before its home directory and its
  // upstream go away. Keep gw_ last and upstream_ ahead of it.
  localServer upstream_{quietUpstream()};
  vastolin::testing::TempDir home_;
  // The resolver the service fences with; unset, the system one.
  std::shared_ptr<const hostResolver> resolver_;
  // Shared with the running gateway. Some tests also pass it directly to the row builders and to
  // consoleRemove.
  std::shared_ptr<Config> cfg_;
  std::string opKey_;
  std::unique_ptr<liveGateway> gw_;
};

TEST_F(ConsoleTest, FormPagesAndLogin) {
  // Both form pages must open without a cookie, since they are where a session begins.
  for (const auto& [path, text] : {std::pair{"/console/login", "Open the console"},
                                   std::pair{"/console/operator", "Unlock administration"}}) {
    auto page = gw_->call("GET", path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(page.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_THAT(page.headers.Get("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_THAT(page.body, HasSubstr(text));
  }

  EXPECT_EQ(gw_->call("GET", "/console").status, 401);
  EXPECT_EQ(post("/console/login", "credential=wrong-credential").status, 401);
  // The credential counts only from the posted body, never the address.
  EXPECT_EQ(post("/console/login?credential=" + kConsoleClientKey, "").status, 401);

  // The %20 on either side decodes to a space, so this shows that a credential pasted with blanks
  // around it is accepted. The answer is a 303, which makes the browser fetch /console with a GET
  // and not post the credential again.
  auto in = post("/console/login", "credential=%20" + kConsoleClientKey + "%20");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers.Get("Location"), "/console");
  std::string cookie = cookieOf(in, "vastolin_console", "28800");

  // A client session opens the page for reading: it offers the way to unlock but not the form that
  // adds a provider.
  auto page = gw_->call("GET", "/console", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("vastolin providers"));
  EXPECT_THAT(page.body, HasSubstr("read only"));
  EXPECT_THAT(page.body, HasSubstr("Unlock administration"));
  EXPECT_THAT(page.body, Not(HasSubstr("Add a provider")));
  // An unknown session id is ignored, and client admission refuses.
  EXPECT_EQ(gw_->call("GET", "/console", {{"Cookie", "vastolin_console=" + std::string(64, 'a')}}).status, 401);
  // A request's own Authorization header wins over the cookie.
  EXPECT_EQ(gw_->call("GET", "/console", {{"Cookie", cookie}, {"Authorization", "Bearer wrong"}}).status, 401);
}

TEST_F(ConsoleTest, PageShowsEveryProviderWithSecretsWithheld) {
  auto page = gw_->call("GET", "/console", {{"Cookie", login()}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr(">local<"));
  EXPECT_THAT(page.body, HasSubstr("data-name=\"spare\""));
  EXPECT_THAT(page.body, HasSubstr("state <span class=\"nn\">disabled</span>"));
  // The disabled provider counts as configured too: local and spare make 2.
  EXPECT_THAT(page.body, HasSubstr("CONFIGURED 2"));
  EXPECT_THAT(page.body, HasSubstr("Trusted for: ai.yaml: routing and keys"));
  // The provider key in spare's base URL, the client key and the operator
  // key never reach the page.
  EXPECT_THAT(page.body, Not(HasSubstr(kProviderSecret)));
  EXPECT_THAT(page.body, Not(HasSubstr(kConsoleClientKey)));
  EXPECT_THAT(page.body, Not(HasSubstr(opKey_)));

  // With both cookies the page also carries the edit forms, a second place where spare's base URL
  // could show the secret. The value is replaced by a marker, while the name of its key variable
  // stays visible because the form needs it.
  auto op = gw_->call("GET", "/console", {{"Cookie", login() + "; " + unlock()}});
  ASSERT_EQ(op.status, 200);
  EXPECT_THAT(op.body, HasSubstr("[withheld]"));
  EXPECT_THAT(op.body, Not(HasSubstr(kProviderSecret)));
  EXPECT_THAT(op.body, HasSubstr("value=\"SPARE_API_KEY\""));
  EXPECT_THAT(op.body, HasSubstr("action=\"/console/provider?action=enable&amp;name=spare\""));
}

// Renders a hand-built view without a request, which allows a provider name with characters that
// matter in HTML and in addresses.
TEST_F(ConsoleTest, PageEscapesAndEncodesDynamicValues) {
  consoleView view;
  view.Version = "1<2";
  view.Operator = true;
  consoleProvider p;
  p.Name = "a&b <c>";
  p.Ready = "ready";
  p.classes();
  view.Providers.push_back(p);
  std::string html = consolePageHTML(view);
  EXPECT_THAT(html, HasSubstr("version 1&lt;2"));
  EXPECT_THAT(html, HasSubstr("a&amp;b &lt;c&gt;"));
  // The same name is encoded differently by place. In text, "a&b <c>" becomes "a&amp;b &lt;c&gt;";
  // in a form's address it is percent-encoded, & as %26, the space as %20, < as %3C and > as %3E.
  // With HTML escaping alone, the & would end the name parameter after "a".
  EXPECT_THAT(html, HasSubstr("name=a%26b%20%3Cc%3E\""));
  EXPECT_THAT(html, Not(HasSubstr("<c>")));
}

// A secret in a provider's cool cause is withheld on its row; the counters
// of one ready, one cooling and one disabled provider.
TEST_F(ConsoleTest, RowsWithholdSecretsAndCount) {
  std::vector<std::string> secrets = {kProviderSecret};
  providerStatsItem cooling;
  cooling.Provider = "local";
  cooling.State = "open";
  // The secret sits inside a longer text, and the whole text is withheld, not just the matching
  // part: "upstream said" disappears as well.
  cooling.CoolCause = "upstream said " + kProviderSecret;
  cooling.CooldownUntil = base::Now();
  consoleProvider row = consoleRow(*cfg_, secrets, cooling);
  EXPECT_EQ(row.CoolCause, "[withheld]");
  EXPECT_EQ(row.Cooldown, "cooling");
  EXPECT_EQ(row.CoolClass, "cl");
  EXPECT_EQ(row.Ready, "not_ready");
  EXPECT_EQ(row.Circuit, "open");

  providerStatsItem ready;
  ready.Provider = "other";
  ready.State = "closed";
  ready.CredentialState = "present";
  ready.Models = {{"other", "vastolin/m", "capable", "eligible", "ready"}};
  consoleProvider readyRow = consoleRow(*cfg_, secrets, ready);
  EXPECT_EQ(readyRow.Ready, "ready");
  EXPECT_EQ(readyRow.Capability, "capable");
  EXPECT_EQ(readyRow.Glyph, "\u25CF");
  EXPECT_EQ(readyRow.CredClass, "ok");

  // back() is spare, since it stands last in catalogText. Its URL contains the secret and is
  // withheld as a whole; the variable name is not a secret and stays.
  consoleProvider disabled = consoleDisabledRow(secrets, cfg_->settings().Providers.back());
  EXPECT_EQ(disabled.BaseURL, "[withheld]");
  EXPECT_EQ(disabled.KeyEnv, "SPARE_API_KEY");

  consoleView view;
  // The counters overlap. The cooling row and the disabled row are both not ready, so 1 ready and
  // 2 not ready make 3 configured, and the 1 cooling is already among the 2.
  view.Providers = {readyRow, row, disabled};
  view.count();
  EXPECT_EQ(view.NReady, 1);
  EXPECT_EQ(view.NNotReady, 2);
  EXPECT_EQ(view.NCooling, 1);
  EXPECT_EQ(view.NConfigured, 3);
  EXPECT_EQ(view.NRoutes, 3);
}

TEST_F(ConsoleTest, OperatorUnlockAndThrottle) {
  auto in = post("/console/operator", "operator_key=%20" + opKey_ + "%20");
  EXPECT_EQ(in.status, 303);
  std::string cookie = cookieOf(in, "vastolin_console_operator", "3600");
  // The operator cookie alone opens the page with its forms.
  auto page = gw_->call("GET", "/console", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Add a provider"));

  // The key is taken from the body only.
  auto inQuery = post("/console/operator?operator_key=" + opKey_, "");
  EXPECT_EQ(inQuery.status, 401);
  EXPECT_THAT(inQuery.body, HasSubstr("vastolin_operator_invalid"));
  // The post with the key in its address was already the first failure, so these four bring the
  // count to five. The next post carries the right key and still gets 429: the throttle is applied
  // before a correct key can help.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/console/operator", "operator_key=vln_op_wrong").status, 401);
  auto throttled = post("/console/operator", "operator_key=" + opKey_);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_THAT(throttled.body, HasSubstr("vastolin_operator_throttled"));
  // While throttled, even a live operator session is refused.
  EXPECT_EQ(gw_->call("GET", "/console", {{"Cookie", cookie}}).status, 429);
}

// After a rotation the old unlock proves nothing: each console request with
// its cookie counts a failure, and from the fifth on it is throttled.
TEST_F(ConsoleTest, StaleOperatorCookieCountsFailures) {
  // The client login is there so that the page still opens once the operator proof is stale.
  // Without it the requests would be refused for want of admission and could not show "read only".
  std::string cookie = unlock() + "; " + login();
  // Replaces the operator key in the home while the gateway keeps running. The unlock behind the
  // cookie was made with the old key and no longer counts.
  ASSERT_FALSE(writeOperatorKey(home_.path(), {}).err);
  // Five requests are still answered as a plain client's, each adding one failure; the sixth finds
  // the limit reached and gets 429, although its client session is still good.
  for (int i = 0; i < 5; ++i) {
    auto page = gw_->call("GET", "/console", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("read only"));
  }
  EXPECT_EQ(gw_->call("GET", "/console", {{"Cookie", cookie}}).status, 429);
}

TEST(OperatorThrottle, LiftsSixtySecondsAfterTheFirstFailure) {
  base::FakeClock clock;
  vastolin::testing::TempDir home;
  auto key = EnsureOperatorKey(home.path());
  ASSERT_FALSE(key.err);
  EXPECT_EQ(base::ReadFile(home.Join("operator.key"), 100).value_or("").size(), 51u);
  Config cfg;
  cfg.ConsoleHome = home.path();
  // Time passes for this object only when the test advances the clock, so the one-minute wait
  // costs nothing.
  operatorSessions ops(clock.Func());
  // Builds a request that presents the key in a header, so judge can be asked directly, with
  // neither a server nor an unlock session.
  auto withKey = [](const std::string& k) {
    net::RequestInit init;
    init.method = "GET";
    init.target = "/console";
    init.headers.Set("X-Vastolin-Operator", k);
    return std::move(net::Request::Make(std::move(init)).value());
  };
  // The pair says whether the operator is proven and whether the request is throttled. The blanks
  // around the key are ignored, and a success adds no failure.
  EXPECT_EQ(ops.judge(cfg, withKey(" " + key.key + " ")), std::make_pair(true, false));
  EXPECT_EQ(ops.judge(cfg, withKey(key.key + "x")), std::make_pair(false, false));
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(ops.judge(cfg, withKey("wrong")), std::make_pair(false, false));
  }
  EXPECT_EQ(ops.judge(cfg, withKey(key.key)), std::make_pair(false, true));
  // The first failure was at 0 s and the others at 1, 2, 3 and 4 s, so 4 + 56 = 60. The last four
  // are then still younger than a minute, and yet the right key is accepted again.
  clock.Advance(std::chrono::seconds(56));  // 60 s after the first failure
  EXPECT_EQ(ops.judge(cfg, withKey(key.key)), std::make_pair(true, false));
}

TEST(ConsoleSessionStore, CrowdedAndExpiredSessionsGo) {
  base::FakeClock clock;
  consoleSessions store(std::chrono::hours(8), clock.Func());
  std::string first = store.create("c0");
  std::vector<std::string> ids;
  // With the first session this makes 64, the most the store keeps. The clock moves one second
  // before each, so their ages differ and it is certain which is the oldest.
  for (int i = 1; i < 64; ++i) {
    clock.Advance(std::chrono::seconds(1));
    ids.push_back(store.create("c" + std::to_string(i)));
  }
  // Looking a session up does not renew its place: this one is used here and is still the one
  // dropped when the 65th arrives, while the next oldest, c1, stays.
  EXPECT_EQ(store.lookup(first), "c0");
  clock.Advance(std::chrono::seconds(1));
  std::string crowd = store.create("c64");  // the 65th
  EXPECT_EQ(store.lookup(first), std::nullopt);
  EXPECT_EQ(store.lookup(ids[0]), "c1");
  EXPECT_EQ(crowd.size(), 64u);
  // Nine hours exceed the eight-hour lifetime given to the store, so even the newest session has
  // expired.
  clock.Advance(std::chrono::hours(9));
  EXPECT_EQ(store.lookup(crowd), std::nullopt);
}

TEST_F(ConsoleTest, EachAdministrationAction) {
  net::Headers op = {{"Cookie", unlock()}};
  // An empty inCatalog skips the catalog check for that step.
  struct step {
    std::string query, body;
    int status;
    std::string answer;
    std::string inCatalog;
  };
  // The steps build on one another and must keep their order. The added provider starts disabled
  // with priority 100, is enabled, edited to priority 5 and disabled again. That leaves local as
  // the last enabled provider, so its removal is refused until confirmed. Removing spare needs no
  // confirmation, because it is not enabled.
  const std::vector<step> steps = {
      {"?action=add",
       "name=extra&base_url=http%3A%2F%2F127.0.0.1%3A9%2Fv1&tier=free&model=m-1&api_key_env=EXTRA_API_KEY", 200,
       "Saved. The catalog is read at start", "  - name: extra\n    base_url: http://127.0.0.1:9/v1\n    api_key_env: "
                                              "EXTRA_API_KEY\n    model: m-1\n    tier: free\n    priority: 100\n"
                                              "    enabled: false\n"},
      {"?action=enable&name=extra", "", 200, "Saved.", "    priority: 100\n    enabled: true\n"},
      {"?action=edit&name=extra",
       "base_url=https%3A%2F%2Fapi.example.org%2Fv1&model=m-2&tier=paid&priority=5&api_key_env=EXTRA_API_KEY", 200,
       "Saved.", "    base_url: https://api.example.org/v1\n"},
      {"?action=disable&name=extra", "", 200, "Saved.", "    priority: 5\n    enabled: false\n"},
      {"?action=remove&name=local", "", 422, "This is the last enabled provider", "  - name: local\n"},
      {"?action=remove&name=local", "confirm=yes", 200, "WARNING: there is no enabled provider left", ""},
      {"?action=remove&name=spare", "", 200, "Saved.", "  - name: extra\n"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.query + " " + s.body);
    auto r = post("/console/provider" + s.query, s.body, op);
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(s.answer));
    EXPECT_THAT(r.body, HasSubstr("Back to the providers"));
    if (!s.inCatalog.empty()) {
      EXPECT_THAT(catalog(), HasSubstr(s.inCatalog));
    }
  }
  EXPECT_THAT(catalog(), Not(HasSubstr("name: local")));
  EXPECT_THAT(catalog(), Not(HasSubstr("name: spare")));
}

TEST_F(ConsoleTest, EachRefusalWritesNothing) {
  net::Headers op = {{"Cookie", unlock()}};
  const std::string before = catalog();
  const std::string add = "?action=add";
  // A complete, valid addition. Cases that append one field to it are refused for that field
  // alone, and the end of the test posts it unchanged and succeeds.
  const std::string ok = "name=extra&model=m-1&tier=free&base_url=http%3A%2F%2Fh.example%2Fv1";
  struct Case {
    std::string name, query, body;
    int status;
    std::string answer;
  };
  // The credential check covers the address as well as the body, and a plain run of 26 letters is
  // enough to trip it. LOCAL clashes with local, so names are compared without regard to case. The
  // last body is one byte over 16 KiB (16384 + 1) and fails as unreadable, with 400 where the
  // refused fields give 422.
  const std::vector<Case> cases = {
      {"vendor key prefix", add, ok + "&api_key_env=sk-abc", 422, "Refused: a field looks like a credential"},
      {"long run in the name", add, "name=abcdefghijklmnopqrstuvwxyz&tier=free", 422, "looks like a credential"},
      {"key shape in the address", add + "&x=gsk_123", ok, 422, "looks like a credential"},
      {"bad name", add, "name=-x&tier=free&base_url=http%3A%2F%2Fh.example", 422, "The provider name is not valid."},
      {"bad model", add, "name=extra&model=a%20b&tier=free&base_url=http%3A%2F%2Fh.example", 422,
       "The model is not valid."},
      {"bad tier", add, "name=extra&tier=gold&base_url=http%3A%2F%2Fh.example", 422, "The tier must be free or paid."},
      {"lower-case key variable", add, ok + "&api_key_env=extra_key", 422,
       "The key variable must be an environment variable name like OPENAI_API_KEY"},
      {"token in the path", add, "name=extra&tier=free&base_url=http%3A%2F%2Fh.example%2FAbC", 422,
       "The base URL path holds a segment that looks like a credential"},
      {"query in the URL", add, "name=extra&tier=free&base_url=http%3A%2F%2Fh.example%2Fv1%3Fk%3D1", 422,
       "The base URL must not contain spaces, a query or a fragment"},
      {"user info", add, "name=extra&tier=free&base_url=http%3A%2F%2Fu%40h.example%2Fv1", 422,
       "The base URL must be http or https with a host."},
      {"other scheme", add, "name=extra&tier=free&base_url=ftp%3A%2F%2Fh.example%2Fv1", 422,
       "The base URL must be http or https with a host."},
      {"priority out of range", add, ok + "&priority=2000", 422, "The priority must be a number from 0 to 1000."},
      {"existing name", add, "name=LOCAL&model=m-1&tier=free&base_url=http%3A%2F%2Fh.example%2Fv1", 422, "Refused: "},
      {"bad name to enable", "?action=enable&name=a%20b", "", 422, "The provider name is not valid."},
      {"unknown action", "?action=rename&name=local", "", 422, "Refused: Unknown action. Nothing was written."},
      {"body too large", add, std::string(16385, 'a'), 400, "The form could not be read. Nothing was written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/console/provider" + c.query, c.body, op);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.answer));
    // The refusal and the page around it could both add this sentence; it must not appear twice.
    EXPECT_THAT(r.body, Not(HasSubstr("Nothing was written. Nothing was written.")));
    EXPECT_EQ(catalog(), before);
  }

  // Without operator proof: a logged-in client is refused.
  auto client = post("/console/provider?action=enable&name=spare", "", {{"Cookie", login()}});
  EXPECT_EQ(client.status, 403);
  EXPECT_THAT(client.body, HasSubstr("vastolin_console_operator_required"));

  // The key variable comes from the posted body only.
  auto r = post("/console/provider?action=add&api_key_env=EXTRA_API_KEY", ok, op);
  EXPECT_EQ(r.status, 200) << r.body;
  // The model line follows the base URL directly. Had the variable in the address been used, an
  // api_key_env line would stand between them, as it does for the provider added in
  // EachAdministrationAction.
  EXPECT_THAT(catalog(), HasSubstr("  - name: extra\n    base_url: http://h.example/v1\n    model: m-1\n"));
}

// Beside an acceptance provider, a new destination must resolve; the console
// asks the resolver the service fences its routes with, here one that knows
// a name no system resolver does.
TEST_F(ConsoleTest, TheDestinationRuleAsksTheServicesResolver) {
  // An empty list means that the name does not resolve. The .invalid domain is reserved and never
  // resolves publicly, so a success for mirror.invalid can come only from this resolver.
  resolver_ = std::make_shared<const hostResolver>([](const std::string& host) {
    return host == "mirror.invalid" ? std::vector<std::string>{"10.1.2.3"} : std::vector<std::string>{};
  });
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"),
                                     catalogText(upstream_.url()) +
                                         "  - name: acceptance\n    base_url: http://10.9.9.9:1/v1\n    enabled: false\n",
                                     0600));
  // SetUp already started a gateway without the resolver or the acceptance entry; this start takes
  // up both.
  start();
  net::Headers op = {{"Cookie", unlock()}};

  auto known = post("/console/provider?action=add",
                    "name=mirror&model=m-1&tier=free&base_url=http%3A%2F%2Fmirror.invalid%2Fv1", op);
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_THAT(catalog(), HasSubstr("  - name: mirror\n    base_url: http://mirror.invalid/v1\n"));

  // Taken after the accepted addition, so the comparison below concerns the refused one alone.
  const std::string before = catalog();
  auto unknown = post("/console/provider?action=add",
                      "name=other&model=m-1&tier=free&base_url=http%3A%2F%2Fother.invalid%2Fv1", op);
  EXPECT_EQ(unknown.status, 422) << unknown.body;
  EXPECT_THAT(unknown.body, HasSubstr("does not resolve"));
  EXPECT_EQ(catalog(), before);
}

TEST_F(ConsoleTest, CrossOriginPostsAndForeignHostsAreRefused) {
  net::Headers op = {{"Cookie", unlock()}};
  const std::string before = catalog();
  struct Case {
    std::string name;
    net::Headers headers;
    std::string code;  // empty: passes the guard
  };
  // With a null Origin, Sec-Fetch-Site decides: same-origin passes, while cross-site or no such
  // header is refused. An Origin that agrees with a foreign Host does not help, because the Host
  // is judged by itself. The gateway's own origin includes its real port, so port 1 on the same
  // address counts as another origin.
  const std::vector<Case> cases = {
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, "vastolin_console_cross_origin"},
      {"null origin alone", {{"Origin", "null"}}, "vastolin_console_cross_origin"},
      {"null origin, cross-site", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       "vastolin_console_cross_origin"},
      {"null origin, same-origin fetch", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "vastolin_console_cross_origin"},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, "vastolin_console_cross_origin"},
      {"foreign host", {{"Host", "attacker.example"}}, "vastolin_console_host_refused"},
      {"foreign host, own origin", {{"Host", "evil.test:80"}, {"Origin", "http://evil.test:80"}},
       "vastolin_console_host_refused"},
      // Hosts that only look loopback once read loosely.
      {"host with two ports", {{"Host", "[::1]:80:90"}}, "vastolin_console_host_refused"},
      {"host with a zone", {{"Host", "[::1%lo]:80"}}, "vastolin_console_host_refused"},
      {"own origin", {{"Origin", origin()}}, ""},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h = c.headers;
    // Every case carries a valid operator session, so a 403 comes from the guard and not from
    // missing proof.
    h.Set("Cookie", op.Get("Cookie"));
    auto r = post("/console/provider?action=enable&name=spare", "", h);
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      // A case that passes really enables spare. The catalog is put back so that later cases can
      // still be compared with the first copy.
      ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), before, 0600));
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_THAT(r.body, HasSubstr(c.code));
      EXPECT_EQ(catalog(), before);
    }
  }
  // The Host check covers reading as well: a logged-in client gets no page under a foreign name.
  // The name localhost is accepted even with a port that is not the server's.
  auto page = gw_->call("GET", "/console", {{"Host", "rebind.example:8080"}, {"Cookie", login()}});
  EXPECT_EQ(page.status, 403);
  EXPECT_THAT(page.body, HasSubstr("vastolin_console_host_refused"));
  EXPECT_EQ(gw_->call("GET", "/console/login", {{"Host", "localhost:1"}}).status, 200);
}

// The row of one provider on the page, from its opening tag to its end.
std::string rowOf(const std::string& page, const std::string& name) {
  // Gives an empty string when the provider has no row; the callers assert on that before they
  // look inside.
  const size_t at = page.find("<tr class=\"provider\" data-name=\"" + name + "\">");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

// A provider added and enabled on the console, whose key is not in keys.env
// when the service starts again, is not routed; the page still shows it, not
// ready for want of its credential, with the forms that can fix or remove
// it.
TEST_F(ConsoleTest, AnEnabledProviderWithoutItsKeyKeepsItsRow) {
  net::Headers op = {{"Cookie", unlock()}};
  ASSERT_EQ(post("/console/provider?action=add",
                 "name=extra&base_url=http%3A%2F%2F127.0.0.1%3A9%2Fv1&tier=free&model=m-1&api_key_env=EXTRA_API_KEY", op)
                .status,
            200);
  ASSERT_EQ(post("/console/provider?action=enable&name=extra", "", op).status, 200);
  // The catalog is read at start, so the restart is what makes the service meet an enabled
  // provider whose key it lacks.
  start();

  auto page = gw_->call("GET", "/console", {{"Cookie", unlock()}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("CONFIGURED 3"));
  const std::string row = rowOf(page.body, "extra");
  ASSERT_FALSE(row.empty()) << page.body;
  EXPECT_THAT(row, HasSubstr("not ready"));
  EXPECT_THAT(row, HasSubstr("cred <span class=\"no\">missing</span>"));
  // The provider has no route, so there is no circuit state to show and the page prints a dash.
  EXPECT_THAT(row, HasSubstr("circuit -"));
  EXPECT_THAT(row, HasSubstr("action=disable&amp;name=extra"));
  EXPECT_THAT(row, HasSubstr("action=edit&amp;name=extra"));
  EXPECT_THAT(row, HasSubstr("action=remove&amp;name=extra"));
  EXPECT_THAT(row, HasSubstr("value=\"EXTRA_API_KEY\""));
  // Routed rows first, then this one, then the disabled ones.
  EXPECT_LT(page.body.find("data-name=\"local\""), page.body.find("data-name=\"extra\""));
  EXPECT_LT(page.body.find("data-name=\"extra\""), page.body.find("data-name=\"spare\""));
}

// The edit form shows every entry's own tier, so that saving a change of
// another field, as a browser posts the form, keeps it: the console offers
// free and paid, an entry without a tier is paid, and a cheap or local one
// gets its own option.
TEST_F(ConsoleTest, SavingAnEditKeepsTheEntrysTier) {
  struct tierCase {
    std::string name, tierLine, selected, after;
  };
  // The premium and Free entries show that saving can rewrite the line: a tier the form does not
  // offer is selected and saved as paid, and Free is written in lower case. The untiered entry
  // gains an explicit tier line.
  const std::vector<tierCase> cases = {
      {"cheapone", "    tier: cheap\n", "cheap", "    tier: cheap\n"},
      {"localone", "    tier: local\n", "local", "    tier: local\n"},
      {"untiered", "", "paid", "    tier: paid\n"},
      {"premiumone", "    tier: premium\n", "paid", "    tier: paid\n"},
      {"freeone", "    tier: Free\n", "free", "    tier: free\n"},
  };
  std::string text = catalogText(upstream_.url());
  for (const tierCase& c : cases)
    text += fmt::format("  - name: {}\n    base_url: http://127.0.0.1:9/v1\n    model: m-1\n{}    enabled: false\n",
                        c.name, c.tierLine);
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), text, 0600));
  start();
  net::Headers op = {{"Cookie", unlock()}};
  auto page = gw_->call("GET", "/console", op);
  ASSERT_EQ(page.status, 200) << page.body;
  for (const tierCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = rowOf(page.body, c.name);
    ASSERT_FALSE(row.empty()) << page.body;
    std::string selected;
    // Takes the option the form marks as selected and posts it back below, as a browser would when
    // the user leaves the tier alone.
    ASSERT_TRUE(RE2::PartialMatch(row, R"re(<option value="([a-z]+)" selected>)re", &selected)) << row;
    EXPECT_EQ(selected, c.selected);
    auto r = post("/console/provider?action=edit&name=" + c.name,
                  "base_url=http%3A%2F%2F127.0.0.1%3A10%2Fv1&model=m-1&tier=" + selected + "&priority=100", op);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string now = catalog();
    const size_t at = now.find("  - name: " + c.name + "\n");
    ASSERT_NE(at, std::string::npos) << now;
    // Cuts out one entry, so that a matching line in a neighbour cannot satisfy the checks. The
    // search starts one character on to skip the entry's own name line; for the last entry it
    // finds nothing and the cut runs to the end of the file.
    const std::string entry = now.substr(at, now.find("  - name:", at + 1) - at);
    EXPECT_THAT(entry, HasSubstr("    base_url: http://127.0.0.1:10/v1\n"));
    EXPECT_THAT(entry, HasSubstr(c.after)) << entry;
  }
  // A tier the console does not know is still refused.
  auto r = post("/console/provider?action=edit&name=cheapone",
                "base_url=http%3A%2F%2F127.0.0.1%3A10%2Fv1&model=m-1&tier=gold&priority=100", op);
  EXPECT_EQ(r.status, 422);
  EXPECT_THAT(r.body, HasSubstr("The tier must be free or paid."));
}

// Two removals at once of the last two enabled providers: the other one
// finishes after this one was asked for and before it takes the catalog
// lock. Whether this one removes the last enabled provider is judged on the
// catalog that the other left.
TEST_F(ConsoleTest, TheLastEnabledProviderIsJudgedUnderTheCatalogLock) {
  const std::string one = "  - name: one\n    base_url: http://127.0.0.1:9/v1\n    enabled: true\n";
  const std::string two = "  - name: two\n    base_url: http://127.0.0.1:8/v1\n    enabled: true\n";
  const std::string lock = home_.Join("ai.yaml.lock");
  // The same race runs twice, first without confirmation, which must be refused, then with it,
  // which must succeed with a warning.
  for (const std::string& confirm : {std::string(), std::string("yes")}) {
    SCOPED_TRACE("confirm=" + confirm);
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), "providers:\n" + one + two, 0600));
    // A lock file left by a writer that died: the removal takes it over, and
    // the other removal's catalog is in place just before it does.
    ASSERT_FALSE(base::WriteFileExclusive(lock, "", 0600));
    const timespec old{::time(nullptr) - 60, 0};
    const timespec times[2] = {old, old};
    // Sets the lock file's access and modification times 60 seconds back, so that it counts as
    // left behind and not as held.
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    catalogWriteSettings otherFirst;
    // Runs when the stale lock is noticed, and stands for the other removal finishing first: two
    // is gone and one is left. A check made on the earlier catalog would still see two enabled and
    // let the removal through without asking.
    otherFirst.lock.staleSeen = [&] { ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), "providers:\n" + one, 0600)); };

    consoleForm form;
    form.action = "remove";
    form.name = "one";
    form.confirm = confirm;
    form.values = {"one", confirm};
    // Called directly, because the hook cannot be set through a request. A message means a
    // refusal; with an empty message the removal was made, and note holds the warning.
    auto [message, note] = consoleRemove(*cfg_, form, otherFirst);
    if (confirm.empty()) {
      EXPECT_EQ(message,
                "This is the last enabled provider: removing it leaves the service with no route. Confirm to remove it "
                "anyway.");
      EXPECT_EQ(catalog(), "providers:\n" + one);
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(note,
                " WARNING: there is no enabled provider left; every request will fail until one is added and enabled.");
      EXPECT_EQ(catalog(), "providers:\n");
    }
    // The lock must be released on the refused path as well as on the successful one; the second
    // pass could not create its own lock file otherwise.
    EXPECT_FALSE(base::Exists(lock));
  }
}

}  // namespace
}  // namespace vastolin::gateway
