/*
 * Checks how the installed service is restarted on each system and how the result is verified.
 * serviceRestartCmds picks the command lines, restartAndVerify runs them and then asks the health
 * address, and restartService does both and, on Windows, first ends the recorded process. A
 * recording runner takes the place of real commands, while instance.json in a temporary home and
 * fake HTTP servers supply the state the code looks at.
 */
#include "cmd/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/instance.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using net::testing::FakeServer;
using net::testing::Response;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

TEST(RestartTest, TheRestartCommandsOfEachSystem) {
  using cmds = std::vector<commandLine>;
  // The user id is part of the launchctl target, so 501 becomes gui/501. On Linux it does not
  // appear in the command, and a system without its own case gets the Linux one.
  EXPECT_EQ(serviceRestartCmds("darwin", 501), (cmds{{"launchctl", {"kickstart", "-k", "gui/501/com.plim.vastolin"}}}));
  EXPECT_EQ(serviceRestartCmds("windows", 0),
            (cmds{{"schtasks", {"/End", "/TN", "Vastolin"}}, {"schtasks", {"/Run", "/TN", "Vastolin"}}}));
  EXPECT_EQ(serviceRestartCmds("linux", 1000), (cmds{{"systemctl", {"--user", "restart", "vastolin.service"}}}));
  EXPECT_EQ(serviceRestartCmds("freebsd", 1000), serviceRestartCmds("linux", 1000));
}

// Records each command line; fails those in failing.
struct recordingRunner {
  // A call is recorded before its result is looked up, so failed commands are listed too.
  // Arguments are joined by spaces: a key in failing must match that text exactly, and the borders
  // between arguments are lost.
  std::vector<std::string> calls{};
  std::map<std::string, base::Error> failing{};
  // The returned function holds a pointer to this struct, so the struct must outlive it and must
  // not be moved.
  cmdRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      auto it = failing.find(line);
      return it == failing.end() ? base::Error() : it->second;
    };
  }
};

class RestartAndVerifyTest : public ::testing::Test {
 protected:
  TempDir home_;
  FakeServer healthy_{FakeServer::Reply(Response(200, R"({"version":"x"})"))};
};

TEST_F(RestartAndVerifyTest, ATaskThatDoesNotRunIsStartedAnyway) {
  recordingRunner run{.failing = {{"schtasks /End /TN Vastolin", base::Error::New("exit status 1: not running")}}};
  // The home has no instance.json, so no taskkill comes first. The failed /End does not surface as
  // an error because /Run and the health check succeed.
  EXPECT_FALSE(restartService(run.runner(), "windows", 0, home_.path(), 1s, 1s, healthy_.URL("/healthz")));
  EXPECT_THAT(run.calls, ElementsAre("schtasks /End /TN Vastolin", "schtasks /Run /TN Vastolin"));
}

TEST_F(RestartAndVerifyTest, OnWindowsTheRecordedProcessIsEndedFirst) {
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("instance.json"), encodeInstanceRecord({77, "127.0.0.1:1", ""}), 0600));
  recordingRunner run;
  EXPECT_FALSE(restartService(run.runner(), "windows", 0, home_.path(), 1s, 1s, healthy_.URL("/healthz")));
  // The pid comes from the record. The image name filter keeps taskkill from ending another
  // program that has since been given pid 77.
  EXPECT_THAT(run.calls, ElementsAre("taskkill /PID 77 /FI IMAGENAME eq vastolin.exe /F", "schtasks /End /TN Vastolin",
                                     "schtasks /Run /TN Vastolin"));
}

TEST_F(RestartAndVerifyTest, FailuresOfTheCommands) {
  const base::Error failed = base::Error::New("exit status 1: Failed to connect to bus");
  recordingRunner run{.failing = {{"systemctl --user restart vastolin.service", failed}}};
  // The health address would answer here, so this proves that a failed command is reported even
  // while some service is up. The message gains the command line, and the original error can still
  // be found with Is.
  base::Error err = restartService(run.runner(), "linux", 1000, home_.path(), 1s, 1s, healthy_.URL("/healthz"));
  EXPECT_EQ(err.Message(), "systemctl --user restart vastolin.service: exit status 1: Failed to connect to bus");
  EXPECT_TRUE(err.Is(failed));

  // Only the first of several schtasks commands may fail.
  recordingRunner win{.failing = {{"schtasks /Run /TN Vastolin", failed}}};
  EXPECT_EQ(restartAndVerify(win.runner(), serviceRestartCmds("windows", 0), home_.path(), 1s, healthy_.URL("/healthz"), 1s)
                .Message(),
            "schtasks /Run /TN Vastolin: exit status 1: Failed to connect to bus");
  // The same command as a list of one: it is the first, but no later command could start the
  // service, so its failure counts.
  recordingRunner one{.failing = {{"schtasks /Run /TN Vastolin", failed}}};
  EXPECT_TRUE(restartAndVerify(one.runner(), {{"schtasks", {"/Run", "/TN", "Vastolin"}}}, home_.path(), 1s,
                               healthy_.URL("/healthz"), 1s));
}

TEST_F(RestartAndVerifyTest, NoSecondInstanceWhileTheStoppedOneHoldsTheHome) {
  // The recorded address is that of healthy_, which answers, so the old instance counts as still
  // running. /Run must then not be issued.
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("instance.json"),
                                     encodeInstanceRecord({1, fmt::format("127.0.0.1:{}", healthy_.Port()), "then"}),
                                     0600));
  recordingRunner run;
  base::Error err = restartAndVerify(run.runner(), serviceRestartCmds("windows", 0), home_.path(), 300ms,
                                     healthy_.URL("/healthz"), 1s);
  EXPECT_THAT(err.Message(), StartsWith("the stopped service still holds the home, not starting a second instance: "
                                        "already running: Vastolin pid 1"));
  EXPECT_THAT(run.calls, ElementsAre("schtasks /End /TN Vastolin"));
}

TEST_F(RestartAndVerifyTest, AServiceThatDoesNotAnswer) {
  recordingRunner run;
  const std::string closed = net::testing::ClosedPortURL("/healthz");
  // Only the beginning is compared, since the rest is the connection error, whose wording depends
  // on the system.
  EXPECT_THAT(restartAndVerify(run.runner(), serviceRestartCmds("linux", 0), home_.path(), 1s, closed, 300ms).Message(),
              StartsWith(closed + " did not answer healthz within 300ms: "));

  // An HTTP answer of the wrong kind is told apart from silence: something else holds the address,
  // so the message names that cause instead of a timeout.
  FakeServer foreign(FakeServer::Reply(Response(404, "404 page not found")));
  EXPECT_EQ(restartAndVerify(run.runner(), serviceRestartCmds("linux", 0), home_.path(), 1s, foreign.URL("/healthz"),
                             300ms)
                .Message(),
            foreign.URL("/healthz") +
                " is answered by a service that is not Vastolin, so the restarted service could not take the address: "
                "free it or change gateway_addr (see vastolin.log for the start failure)");
}

}  // namespace
}  // namespace vastolin::cmd
