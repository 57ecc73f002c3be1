/*
 * Pins down how the gateway's listen address is chosen, checked and turned into a health URL. The
 * first tests feed plain strings to the host check, the address check and the URL builder, and
 * compare exact results and messages. The later ones write an ai.yaml into a temporary home and
 * ask which address wins and whether its two address keys disagree. A base::Error converts to true
 * when it holds a failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "cmd/listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/log_capture.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;

TEST(LoopbackHostTest, OnlyLoopbackLiteralsAndLocalhost) {
  struct tc {
    const char* host;
    bool loopback;
  };
  for (const tc& c : {tc{"localhost", true}, tc{"LOCALHOST", true}, tc{"LocalHost", true}, tc{"127.0.0.1", true},
                      tc{"127.0.0.2", true}, tc{"127.255.255.254", true}, tc{"::1", true}, tc{"[::1]", true},
                      tc{"::ffff:127.0.0.1", true}, tc{"", false}, tc{"0.0.0.0", false}, tc{"::", false},
                      tc{"128.0.0.1", false}, tc{"10.0.0.1", false}, tc{"localhost.", false},
                      tc{"localhost.example", false}, tc{"127.0.0.1.example", false}, tc{"::2", false},
                      tc{"::1%lo", false}, tc{"example.com", false}, tc{"0127.0.0.1", false}}) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(CheckListenTest, LoopbackPassesOthersNeedAllowRemote) {
  // Captures from the start, so the emptiness check below proves that loopback addresses pass
  // without a warning. take() also clears the lines, which leaves only the --allow-remote warning
  // for the later check.
  vastolin::testing::LogCapture log;
  for (const char* ok : {"localhost:8788", "LOCALHOST:8788", "127.0.0.2:8788", "[::1]:8788", "127.0.0.1:0"}) {
    EXPECT_FALSE(checkListen(ok, false)) << ok;
  }
  EXPECT_THAT(log.take(), IsEmpty());

  struct tc {
    const char* addr;
    const char* message;
  };
  // The first two rows are well formed but not loopback; an empty host counts as non-loopback. The
  // other four fail earlier, while host and port are split, and get the "invalid --listen" text
  // instead.
  for (const tc& c : {
           tc{":8788",
              "--listen \":8788\" is not a loopback address; Vastolin serves model keys and must stay on 127.0.0.1 "
              "or ::1. Pass --allow-remote to expose it deliberately"},
           tc{"0.0.0.0:8788",
              "--listen \"0.0.0.0:8788\" is not a loopback address; Vastolin serves model keys and must stay on "
              "127.0.0.1 or ::1. Pass --allow-remote to expose it deliberately"},
           tc{"8788", "invalid --listen \"8788\": address 8788: missing port in address"},
           tc{"::1:8788", "invalid --listen \"::1:8788\": address ::1:8788: too many colons in address"},
           tc{"[::1:8788", "invalid --listen \"[::1:8788\": address [::1:8788: missing ']' in address"},
           tc{"[::1]", "invalid --listen \"[::1]\": address [::1]: missing port in address"},
       }) {
    base::Error err = checkListen(c.addr, false);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.Message(), c.message);
  }

  // With --allow-remote the address passes with a warning; a malformed one
  // still fails.
  EXPECT_FALSE(checkListen("0.0.0.0:8788", true));
  EXPECT_THAT(log.take(),
              ElementsAre("WARNING: --allow-remote set: listening on non-loopback address 0.0.0.0:8788; /healthz is "
                          "unauthenticated and the machine's network can reach this gateway"));
  EXPECT_TRUE(checkListen("8788", true));
}

TEST(HealthURLTest, ReachesTheListenAddress) {
  struct tc {
    const char* listen;
    const char* url;
  };
  for (const tc& c : {tc{"127.0.0.1:8788", "http://127.0.0.1:8788/healthz"},
                      tc{":8788", "http://127.0.0.1:8788/healthz"},
                      tc{"0.0.0.0:9000", "http://127.0.0.1:9000/healthz"},
                      tc{"[::]:9000", "http://127.0.0.1:9000/healthz"},
                      tc{"[::1]:9000", "http://[::1]:9000/healthz"},
                      tc{"localhost:1", "http://localhost:1/healthz"},
                      tc{"8788", "http://8788/healthz"}}) {
    EXPECT_EQ(healthURL(c.listen), c.url) << c.listen;
  }
}

class CatalogAddressTest : public ::testing::Test {
 protected:
  void catalog(const std::string& yaml) { ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), yaml, 0600)); }
  TempDir home_;
};

TEST_F(CatalogAddressTest, ResolveTakesFlagThenListenThenGatewayAddr) {
  struct tc {
    const char* yaml;  // nullptr: no ai.yaml
    const char* flag;
    const char* resolved;
  };
  for (const tc& c : {
           tc{nullptr, "", "127.0.0.1:8788"},
           tc{nullptr, "  127.0.0.1:9000 \t", "127.0.0.1:9000"},
           tc{"listen: \" 127.0.0.1:9001 \"\ngateway_addr: 127.0.0.1:9002\n", "", "127.0.0.1:9001"},
           tc{"gateway_addr: 127.0.0.1:9002\n", "", "127.0.0.1:9002"},
           tc{"listen: 127.0.0.1:9001\n", "127.0.0.1:9000", "127.0.0.1:9000"},
           tc{"listen: ''\ngateway_addr: '[::1]:9003'\n", "", "[::1]:9003"},
           tc{"listen: ~\n", "", "127.0.0.1:8788"},
           // Not YAML, or not the expected shape: the file gives nothing.
           tc{"listen: [unclosed\n", "", "127.0.0.1:8788"},
           tc{"listen: {a: 1}\ngateway_addr: 127.0.0.1:9002\n", "", "127.0.0.1:8788"},
           tc{"- a list\n", "", "127.0.0.1:8788"},
           // Only the top level counts.
           tc{"server:\n  listen: 127.0.0.1:9004\n", "", "127.0.0.1:8788"},
       }) {
    SCOPED_TRACE(c.yaml ? c.yaml : "(none)");
    // The rows share one home, so the previous row's file has to go before a nullptr row can mean
    // "no ai.yaml".
    std::remove(home_.Join("ai.yaml").c_str());
    if (c.yaml) catalog(c.yaml);
    EXPECT_EQ(resolveListen(c.flag, home_.path()), c.resolved);
  }
}

TEST_F(CatalogAddressTest, ConflictOnlyWithoutFlagAndWhenBothDiffer) {
  // One text serves both checks: the error carries it bare, and the warning adds a prefix and a
  // newline.
  const std::string message =
      "ai.yaml names two different addresses: listen: 127.0.0.1:8788 and gateway_addr: 127.0.0.1:8789; delete the "
      "stale one, or pass --listen to choose";
  catalog("listen: 127.0.0.1:8788\ngateway_addr: 127.0.0.1:8789\n");
  base::Error err = listenConflict("", home_.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), message);
  EXPECT_TRUE(listenConflict("  ", home_.path())) << "a blank flag is no flag";
  // An explicit flag settles the choice, so the disagreement in the file no longer matters.
  EXPECT_FALSE(listenConflict("127.0.0.1:1", home_.path()));

  std::ostringstream warned;
  warnListenConflict("", home_.path(), warned);
  EXPECT_EQ(warned.str(), "vastolin: WARNING " + message + "\n");

  for (const char* same : {"listen: 127.0.0.1:8788\ngateway_addr: ' 127.0.0.1:8788'\n",
                           "listen: 127.0.0.1:8788\n", "gateway_addr: 127.0.0.1:8789\n"}) {
    catalog(same);
    EXPECT_FALSE(listenConflict("", home_.path())) << same;
    std::ostringstream quiet;
    warnListenConflict("", home_.path(), quiet);
    EXPECT_EQ(quiet.str(), "");
  }
}

}  // namespace
}  // namespace vastolin::cmd
