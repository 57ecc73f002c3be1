// install, restart and uninstall as a person meets them: the built
// executable run on a user of the test's own (home, configuration, run and
// temporary folders in a temporary folder) with a fake systemctl alone on
// the search path. The fake starts and stops the installed executable the
// way the user unit would, so the health waits see a real service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "base/temp_dir.h"
#include "cmd/child_process.h"
#include "cmd/fake_tools.h"
#include "cmd/service_units.h"
#include "cmd/version.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using net::testing::FakeServer;
using testutil::Child;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// Bounds a hung command only; an instrumented build starts in seconds, and
// an install that rolls back spends two of its limits of 60s.
constexpr auto kCommandLimit = 240s;

class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest() : tools_(dir_.path(), {"systemctl", "launchctl", "schtasks"}, serviceScript()) {}

  void SetUp() override {
    for (const char* sub : {"user", "home", "run", "tmp"}) ASSERT_FALSE(base::MkdirAll(dir_.Join(sub), 0700));
    port_ = testutil::freeLoopbackPort();
    writeCatalog(port_);
    ASSERT_FALSE(base::WriteFileAtomic(home() + "/keys.env", "UP_KEY=test-key\n", 0600));
  }
  void TearDown() override {
    // A service the test left running ends with it. Only while the pid is
    // still that service's: one that ended may have left its pid to any
    // process, a gateway of another test among them.
    if (auto pid = base::ReadFile(pidFile(), 64)) {
      int n = 0;
      std::from_chars(pid->data(), pid->data() + pid->size(), n);
      const std::string served = std::string("serve") + '\0' + "--home" + '\0' + home() + '\0';
      if (n > 0 && base::ReadFile(fmt::format("/proc/{}/cmdline", n), 1 << 16).value_or("").find(served) !=
                       std::string::npos)
        ::kill(n, SIGKILL);
    }
  }

  std::string home() const { return dir_.Join("home"); }
  std::string dst() const { return dir_.Join("user/.local/bin/vastolin"); }
  std::string unit() const { return dir_.Join("user/.config/systemd/user/vastolin.service"); }
  std::string pidFile() const { return dir_.Join("service.pid"); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/healthz", port_); }

  void writeCatalog(uint16_t port, const std::string& providers = "  - name: upstream\n"
                                                                    "    base_url: http://127.0.0.1:9/v1\n"
                                                                    "    model: m1\n"
                                                                    "    api_key_env: UP_KEY\n"
                                                                    "    tier: free\n"
                                                                    "    enabled: true\n") {
    ASSERT_FALSE(base::WriteFileAtomic(home() + "/ai.yaml",
                                       fmt::format("listen: 127.0.0.1:{}\nproviders:\n{}", port, providers), 0600));
  }

  // What systemd does with the unit: restart stops the running service (an
  // orderly stop: its instance.json goes) and serves the home with the
  // installed executable; stop stops it. With the file "broken" present a
  // restart starts nothing.
  std::string serviceScript() const {
    // The recorded pid is stopped only while it is still the service's (as
    // systemd knows its own): a service that ended may have left its pid to
    // any process.
    const std::string stopService = fmt::format(
        "    if [ -f '{0}' ]; then pid=\"$(cat '{0}')\";\n"
        "      if tr '\\000' ' ' <\"/proc/$pid/cmdline\" 2>/dev/null | grep -qF -- \"serve --home {1} \"; then\n"
        "        kill \"$pid\" 2>/dev/null; fi\n"
        "      rm -f '{0}'; n=0;\n"
        "      while [ -f '{1}/instance.json' ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done; fi\n",
        dir_.Join("service.pid"), dir_.Join("home"));
    return fmt::format(
        "case \"$line\" in\n"
        "  'systemctl --user restart vastolin.service')\n"
        "{0}"
        "    [ -f '{1}/broken' ] && exit 0\n"
        "    '{2}' serve --home '{3}' >>'{1}/service.out' 2>&1 </dev/null &\n"
        "    echo $! > '{1}/service.pid'; exit 0;;\n"
        "  'systemctl --user stop vastolin.service')\n"
        "{0}"
        "    exit 0;;\n"
        "esac\n",
        stopService, dir_.path(), dir_.Join("user/.local/bin/vastolin"), dir_.Join("home"));
  }

  struct outcome {
    std::optional<int> status;
    std::string out, err;
  };
  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    auto env = testutil::childEnvironment({{"HOME", dir_.Join("user")},
                                           {"XDG_CONFIG_HOME", dir_.Join("user/.config")},
                                           {"XDG_RUNTIME_DIR", dir_.Join("run")},
                                           {"TMPDIR", dir_.Join("tmp")},
                                           {"PATH", tools_.bin()},
                                           {"VASTOLIN_HOME", home()}});
    return std::make_unique<Child>(VASTOLIN_EXE, args, env, dir_.path(), "vastolin");
  }
  static outcome ended(Child& child) {
    outcome o;
    o.status = child.wait(kCommandLimit);
    o.out = child.out();
    o.err = child.err();
    return o;
  }
  outcome vastolin(const std::vector<std::string>& args) { return ended(*start(args)); }

  // Waits until pred holds, or limit has passed; for an event the test
  // cannot be told of.
  static bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The version /healthz reports, or the request's failure.
  std::string healthz() const {
    net::ClientOptions opts;
    opts.proxy = "";
    net::HTTPClient client(opts);
    net::ClientRequest req;
    req.url = url();
    req.timeout = 2s;
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) return resp.error().Message();
    auto body = resp->body->ReadAll(1 << 16);
    return fmt::format("{} {}", resp->status, body.value_or(""));
  }

  std::string exeBytes() const { return base::ReadFile(VASTOLIN_EXE, 1u << 30).value_or(""); }
  std::string contentOf(const std::string& path) const { return base::ReadFile(path, 1u << 30).value_or("<missing>"); }
  std::vector<std::string> preflightHomes() const { return base::ListFiles(dir_.Join("tmp"), "vastolin-preflight-*").value(); }

  TempDir dir_;
  testutil::fakeTools tools_;
  uint16_t port_ = 0;
};

TEST_F(ServiceProcessTest, InstallRestartAndUninstall) {
  const std::string version(BuildVersion());
  outcome o = vastolin({"install", "--timeout", "60s"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("operator key: {}/operator.key (owner-only; never issued to a seat)\n"
                               "installed {} as the service; Vastolin {} answers at {}\n",
                               home(), dst(), version, url()));
  EXPECT_THAT(tools_.calls(), ElementsAre("systemctl --user daemon-reload", "systemctl --user enable vastolin.service",
                                          "systemctl --user restart vastolin.service"));
  EXPECT_TRUE(contentOf(dst()) == exeBytes());  // not printed: an executable
  EXPECT_EQ(contentOf(unit()), systemdUnitText(dst(), home()).value());
  EXPECT_FALSE(base::Exists(dir_.Join("user/.local/bin.rollback")));
  EXPECT_THAT(preflightHomes(), IsEmpty());
  EXPECT_THAT(healthz(), HasSubstr(fmt::format("\"version\":\"{}\"", version)));

  // Again over the live service: stopped first, the home released, swapped.
  tools_.clearCalls();
  o = vastolin({"install", "--timeout", "60s"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(tools_.calls(),
              ElementsAre("systemctl --user stop vastolin.service", "systemctl --user daemon-reload",
                          "systemctl --user enable vastolin.service", "systemctl --user restart vastolin.service"));
  EXPECT_FALSE(base::Exists(dir_.Join("user/.local/bin.rollback")));

  tools_.clearCalls();
  const std::string before = contentOf(pidFile());
  o = vastolin({"restart", "--timeout", "60s"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "restarted: " + url() + " answers\n");
  EXPECT_THAT(tools_.calls(), ElementsAre("systemctl --user restart vastolin.service"));
  EXPECT_NE(contentOf(pidFile()), before);

  tools_.clearCalls();
  o = vastolin({"uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("uninstalled the service and removed {}; the machine home {} was left alone\n", dst(),
                               home()));
  EXPECT_THAT(tools_.calls(),
              ElementsAre("systemctl --user stop vastolin.service", "systemctl --user stop vastolin.service",
                          "systemctl --user disable vastolin.service"));
  EXPECT_FALSE(base::Exists(dst()));
  EXPECT_FALSE(base::Exists(unit()));
  EXPECT_TRUE(base::Exists(home() + "/ai.yaml"));
  EXPECT_THAT(healthz(), HasSubstr("connection refused"));
}

// The one time limit of install bounds both the candidate's start and the
// wait for the new service, which here lasts it out. It is the limit the
// other installs trust a candidate to start within, so a loaded machine
// cannot send the install down the path of a candidate that cannot serve.
TEST_F(ServiceProcessTest, ANewServiceThatDoesNotAnswerIsRolledBack) {
  ASSERT_FALSE(base::MkdirAll(dir_.Join("user/.local/bin"), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(dst(), "previous build", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("broken"), "", 0600));
  outcome o = vastolin({"install", "--timeout", "60s"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith(fmt::format("vastolin: the new binary did not answer, previous binary restored: {} is "
                                            "not Vastolin {} within 1m0s: ",
                                            url(), BuildVersion())));
  EXPECT_TRUE(contentOf(dst()) == "previous build");
  EXPECT_TRUE(contentOf(dir_.Join("user/.local/bin.rollback/vastolin")) == "previous build");
  EXPECT_THAT(tools_.calls(),
              ElementsAre("systemctl --user daemon-reload", "systemctl --user enable vastolin.service",
                          "systemctl --user restart vastolin.service", "systemctl --user stop vastolin.service",
                          "systemctl --user restart vastolin.service"));
  EXPECT_THAT(preflightHomes(), IsEmpty());
}

// A stop signal ends a wait of any length: status ends at once, as any
// command does; install rolls back as after a new service that does not
// answer.
TEST_F(ServiceProcessTest, AStopSignalEndsTheWaits) {
  {
    SCOPED_TRACE("status");
    FakeServer starting(FakeServer::Reply(net::testing::Response(503, "starting")));
    port_ = starting.Port();
    writeCatalog(port_);
    auto status = start({"status", "--timeout", "1000h"});
    ASSERT_TRUE(eventually([&] { return !starting.Requests().empty(); }));
    status->signal(SIGINT);
    EXPECT_EQ(ended(*status).status, -1) << "not ended by the signal";
  }
  {
    SCOPED_TRACE("install");
    port_ = testutil::freeLoopbackPort();
    writeCatalog(port_);
    ASSERT_FALSE(base::MkdirAll(dir_.Join("user/.local/bin"), 0755));
    ASSERT_FALSE(base::WriteFileAtomic(dst(), "previous build", 0755));
    ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("broken"), "", 0600));
    auto install = start({"install", "--timeout", "1000h"});
    // The new service was asked to start, and is waited for.
    ASSERT_TRUE(eventually([&] { return tools_.calls().size() >= 3; }));
    install->signal(SIGTERM);
    outcome o = ended(*install);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(fmt::format("vastolin: the install was stopped before the new binary answered, "
                                             "previous binary restored: {}: the wait was stopped by a signal\n",
                                             url())));
    EXPECT_TRUE(contentOf(dst()) == "previous build");
    EXPECT_THAT(tools_.calls(),
                ElementsAre("systemctl --user daemon-reload", "systemctl --user enable vastolin.service",
                            "systemctl --user restart vastolin.service", "systemctl --user stop vastolin.service",
                            "systemctl --user restart vastolin.service"));
    EXPECT_THAT(preflightHomes(), IsEmpty());
  }
}

TEST_F(ServiceProcessTest, AForeignHolderOfTheAddressIsRefusedBeforeAnythingStops) {
  net::testing::FakeServer foreign(net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok"})")));
  port_ = foreign.Port();
  writeCatalog(port_);
  outcome o = vastolin({"install", "--timeout", "60s"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, fmt::format("vastolin: nothing was swapped: {} is answered by a service that is not Vastolin; free "
                               "the address or change gateway_addr before installing\n",
                               url()));
  EXPECT_THAT(tools_.calls(), IsEmpty());
  EXPECT_FALSE(base::Exists(dst()));
  EXPECT_FALSE(base::Exists(unit()));
}

TEST_F(ServiceProcessTest, ACandidateThatCannotServeLeavesEverythingAlone) {
  ASSERT_FALSE(base::MkdirAll(dir_.Join("user/.local/bin"), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(dst(), "previous build", 0755));
  // A catalog that does not load.
  ASSERT_FALSE(base::WriteFileAtomic(home() + "/ai.yaml", fmt::format("listen: 127.0.0.1:{}\nproviders: 5\n", port_), 0600));
  outcome o = vastolin({"install", "--timeout", "60s"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "vastolin: the candidate cannot serve, so the installed binary and the live service were left alone: the "
            "candidate exited before answering healthz: exit status 1\n");
  EXPECT_THAT(tools_.calls(), IsEmpty());
  EXPECT_TRUE(contentOf(dst()) == "previous build");
  EXPECT_FALSE(base::Exists(dir_.Join("user/.local/bin.rollback")));
  EXPECT_THAT(preflightHomes(), IsEmpty());
}

}  // namespace
}  // namespace vastolin::cmd
