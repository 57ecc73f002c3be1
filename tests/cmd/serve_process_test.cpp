// The serve command as a person meets it: the built executable started on a
// fresh machine home, stopped by a signal, refused when it must not serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/cooldown_state.h"
#include "base/context.h"
#include "base/file_age.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/temp_dir.h"
#include "cmd/child_process.h"
#include "cmd/dispatch.h"
#include "cmd/instance.h"
#include "cmd/version.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Child;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// Start-up of an instrumented build on a loaded machine takes seconds; the
// limits only bound a hung child.
constexpr auto kStartLimit = 90s;
constexpr auto kExitLimit = 60s;

using vastolin::testing::ModeOf;

// A machine home with one keyless provider whose upstream is a real HTTP
// server on 127.0.0.1 (it answers every request with a model list).
class ServeProcessTest : public ::testing::Test {
 protected:
  // The home is a directory below dir_, not dir_ itself, because dir_ also serves as the child's
  // HOME. Catalog, log, keys and records are all looked up under home_.
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    port_ = testutil::freeLoopbackPort();
    addr_ = fmt::format("127.0.0.1:{}", port_);
  }

  // top is put before the providers key and must end its own last line with a newline, or it would
  // run into "providers:". The mode is a parameter because a start judges it: 0600 passes and 0644
  // is refused.
  void writeCatalog(const std::string& top = "", uint32_t mode = 0600) {
    std::string yaml = top + fmt::format(
                                 "providers:\n"
                                 "  - name: upstream\n"
                                 "    base_url: {}\n"
                                 "    model: m1\n"
                                 "    tier: free\n"
                                 "    enabled: true\n",
                                 upstream_.URL("/v1"));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/ai.yaml", yaml, mode));
  }

  // The child learns its home from VASTOLIN_HOME alone; no test here passes --home. The call
  // returns without waiting for the child to be ready, so a caller follows it with waitForLog or
  // wait. Tests that start several children give each its own tag.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& tag) {
    auto env = testutil::childEnvironment({{"VASTOLIN_HOME", home_}, {"HOME", dir_.path()}});
    return std::make_unique<Child>(VASTOLIN_EXE, args, env, dir_.path(), tag);
  }

  // The log file's lines without their time prefix; every line must carry
  // the prefix of the UTC date and the time to the microsecond.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    // Until a child has created the log there is nothing to read, and the empty list makes the
    // polling helpers count zero instead of failing.
    auto text = base::ReadFile(home_ + "/vastolin.log", 16 << 20);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      EXPECT_THAT(line, ::testing::MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} .*)"));
      // The prefix is 27 characters: 10 for the date, a space, 15 for the time with its
      // microseconds, and a space. A shorter line has already failed the match above and yields an
      // empty string, so substr is not called past its end.
      out.push_back(line.size() > 27 ? line.substr(27) : "");
    }
    return out;
  }

  // Counts over the whole file, which every start on this home appends to. A test that starts a
  // second child therefore has to expect the lines of the first as well.
  int countLines(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : logLines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Waits until the log holds count lines beginning with prefix, or the
  // child has ended.
  bool waitForLog(Child& child, std::string_view prefix, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (countLines(prefix) >= count) return true;
      // The log is counted again after the child has ended, because it may have written the
      // awaited line and exited between the count above and this check. Without the second count
      // such a start would be reported as never having logged it.
      if (child.wait(0ms)) return countLines(prefix) >= count;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The index of the first line at or after from that begins with prefix.
  static size_t find(const std::vector<std::string>& lines, std::string_view prefix, size_t from = 0) {
    // The from argument lets a test look for a line after a known one. A missing line gives npos,
    // the largest size_t, so callers check for it before comparing positions; otherwise a missing
    // line would pass as the later one.
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) return i;
    return std::string::npos;
  }

  std::string lastLine(const std::string& text) const {
    // Log lines go to standard error too, so a refusal is looked for at the end of the text.
    // Trimming first drops the final newline, which would otherwise leave an empty last element.
    auto lines = base::Split(base::TrimSpace(text), "\n");
    return lines.empty() ? "" : lines.back();
  }

  base::Result<net::ClientResponse> get(const std::string& url) const {
    net::ClientOptions opts;
    opts.proxy = "";
    net::HTTPClient client(opts);
    net::ClientRequest req;
    req.url = url;
    // Bounds a server that accepts the connection but does not answer, so the test fails with an
    // error instead of hanging.
    req.timeout = 10s;
    return client.Do(base::Context::Background(), req);
  }

  void stop(Child& child, int sig = SIGTERM) {
    child.signal(sig);
    auto code = child.wait(kExitLimit);
    ASSERT_TRUE(code.has_value()) << "serve did not stop";
    // A child ended by a signal reports a negative code, so zero shows that serve caught the
    // signal and went through its own shutdown. The ASSERT above leaves only this helper, not the
    // calling test.
    EXPECT_EQ(*code, 0) << child.err();
  }

  // Members are built in the order declared and home_ is computed from dir_, so dir_ has to stay
  // above it.
  TempDir dir_;
  std::string home_ = dir_.Join("home");
  // The id in the list is the model that writeCatalog configures, so the upstream offers exactly
  // what the catalog asks for.
  net::testing::FakeServer upstream_{net::testing::FakeServer::Reply(
      net::testing::Response(200, R"({"object":"list","data":[{"id":"m1","object":"model"}]})",
                             {"Content-Type: application/json"}))};
  uint16_t port_ = 0;
  std::string addr_;
};

TEST_F(ServeProcessTest, NoArgumentServesTheHomeAndStopsInOrderOnTerminate) {
  // The address comes from the catalog and the child gets no argument at all, so this start also
  // covers the default command and the listen setting of ai.yaml.
  writeCatalog(fmt::format("listen: \"{}\"\n", addr_));
  auto child = start({}, "serve");
  ASSERT_TRUE(waitForLog(*child, "ready addr=")) << child->err();

  // The local client key, owner-only.
  const std::string keyFile = home_ + "/gateway.agent.key";
  auto key = base::ReadFile(keyFile, 4096);
  ASSERT_TRUE(key.has_value());
  EXPECT_THAT(*key, StartsWith("vln_"));
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/vastolin.log"), 0600u);

  // The instance record names this child and the address from ai.yaml.
  auto recText = base::ReadFile(home_ + "/instance.json", 4096);
  ASSERT_TRUE(recText.has_value());
  // The record is compared byte by byte in other tests; here its exact ending is pinned as well.
  EXPECT_FALSE(recText->ends_with("\n"));
  EXPECT_EQ(ModeOf(home_ + "/instance.json"), 0600u);
  auto rec = decodeInstanceRecord(*recText);
  ASSERT_TRUE(rec.has_value()) << *recText;
  EXPECT_EQ(rec->pid, child->pid());
  EXPECT_EQ(rec->listen, addr_);
  EXPECT_TRUE(base::ParseRFC3339(rec->started).has_value()) << rec->started;
  EXPECT_TRUE(rec->started.ends_with("Z")) << rec->started;

  // The request carries no client key, so a status of 200 also shows that the health path answers
  // without one.
  auto health = get(fmt::format("http://{}/healthz", addr_));
  // A listening server does not reset a connection it has yet to accept;
  // its process ending does. Whether it ended, how, and what it wrote say
  // why.
  if (!health) {
    // One second gives a child that is just going down time to finish, so the message can tell a
    // crash or an exit from a server that still runs without answering.
    const std::optional<int> ended = child->wait(1s);
    ADD_FAILURE() << health.error().Message() << "\nserve "
                  << (!ended ? std::string("still runs") : *ended < 0 ? std::string("was ended by a signal")
                                                                      : fmt::format("exited with {}", *ended))
                  << "\nserve wrote:\n"
                  << child->err() << "\nits log:\n"
                  << base::ReadFile(home_ + "/vastolin.log", 1 << 20).value_or("");
    return;
  }
  EXPECT_EQ(health->status, 200);
  auto body = health->body->ReadAll(4096);
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr(fmt::format("\"version\":\"{}\"", BuildVersion())));

  // The log is read only after this, since the line of the save on exit appears during shutdown.
  // The record has to be gone by then, while the cooldown file is written even though no cooldown
  // was set.
  stop(*child);
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));
  EXPECT_TRUE(base::Exists(home_ + "/cooldowns.json"));

  const auto lines = logLines();
  const size_t starting = find(lines, "starting version=");
  ASSERT_NE(starting, std::string::npos);
  EXPECT_EQ(lines[starting],
            fmt::format("starting version={} listen={} provider_catalog_entries=1 active_routes=1 client_key_file={}",
                        BuildVersion(), addr_, keyFile));
  // Each search begins at the "starting" line, so a match before it does not count and the
  // positions compared below all belong to this run.
  const size_t restored = find(lines, "cooldowns restored=", starting);
  const size_t ready = find(lines, "ready addr=", starting);
  const size_t signal = find(lines, "stopping on signal terminated", starting);
  const size_t saved = find(lines, "cooldown state saved path=", starting);
  ASSERT_NE(restored, std::string::npos);
  ASSERT_NE(ready, std::string::npos);
  ASSERT_NE(signal, std::string::npos);
  ASSERT_NE(saved, std::string::npos);
  EXPECT_EQ(lines[restored], "cooldowns restored=0");
  EXPECT_EQ(lines[ready], fmt::format("ready addr=http://{} catalog=warming", addr_));
  EXPECT_EQ(lines[saved], fmt::format("cooldown state saved path={}/cooldowns.json", home_));
  // Together the three comparisons fix the whole order: restore, ready, signal, save. Cooldowns
  // restored after "ready" would let early requests reach routes that should be resting.
  EXPECT_LT(restored, ready);
  EXPECT_LT(ready, signal);
  EXPECT_LT(signal, saved);
  EXPECT_EQ(find(lines, "start failed:"), std::string::npos);
  EXPECT_EQ(find(lines, "cooldown state not restored"), std::string::npos);

  // Standard error carries the same lines as the file.
  EXPECT_THAT(child->err(), HasSubstr(fmt::format("ready addr=http://{} catalog=warming", addr_)));
}

TEST_F(ServeProcessTest, SecondStartOnTheSameHomeIsRefusedAndLoggedOncePerHour) {
  writeCatalog();
  auto first = start({"serve", "--listen", addr_}, "first");
  ASSERT_TRUE(waitForLog(*first, "ready addr=")) << first->err();
  auto recBefore = base::ReadFile(home_ + "/instance.json", 4096);
  ASSERT_TRUE(recBefore.has_value());
  auto rec = decodeInstanceRecord(*recBefore);
  ASSERT_TRUE(rec.has_value());

  // A free port of its own, so the later starts cannot fail because the address is taken; only the
  // shared home can be the reason.
  const std::string other = fmt::format("127.0.0.1:{}", testutil::freeLoopbackPort());
  const std::string refusal = fmt::format(
      "vastolin: already running: Vastolin pid {}, listening on {}, started {}, owns {}; stop it (vastolin restart / "
      "stop the Vastolin service) or use another --home",
      first->pid(), addr_, rec->started, home_);
  // Two refusals are needed to test the hourly rule: the first is logged, the second is not. Each
  // is a separate process, so the rule cannot rest on anything kept in memory.
  for (const char* tag : {"second", "third"}) {
    SCOPED_TRACE(tag);
    auto again = start({"serve", "--listen", other}, tag);
    auto code = again->wait(kExitLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    // The sentence names the first child's pid, address and start time, the last taken from its
    // record. The address asked for by the refused start does not appear in it.
    EXPECT_EQ(lastLine(again->err()), refusal);
    // The refused start leaves the first one's record alone.
    EXPECT_EQ(base::ReadFile(home_ + "/instance.json", 4096).value_or(""), *recBefore);
  }
  // Both refusals reached standard error, only the first the log.
  EXPECT_EQ(countLines("start failed: already running: Vastolin pid"), 1);
  EXPECT_TRUE(base::Exists(home_ + "/already-running.last"));

  stop(*first);
}

TEST_F(ServeProcessTest, TwoStartsAtOnceOnOneHomeServeOnce) {
  writeCatalog();
  // Different ports, so that binding cannot decide the race. If both used addr_, the second bind
  // would fail and hide a missing instance check.
  const std::string addrB = fmt::format("127.0.0.1:{}", testutil::freeLoopbackPort());
  // Started together: both reach the instance check at about the same time.
  std::vector<std::unique_ptr<Child>> starts;
  starts.push_back(start({"serve", "--listen", addr_}, "a"));
  starts.push_back(start({"serve", "--listen", addrB}, "b"));

  // One of them ends, refused; the other serves.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  int loser = -1;
  // The loop ends in one of three ways: a child has exited, two "ready" lines show that both
  // serve, or time has run out. Only the first leaves loser at 0 or 1; the other two leave -1 and
  // fail the assertion below.
  while (loser < 0 && countLines("ready addr=") < 2 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2 && loser < 0; ++i)
      if (starts[i]->wait(0ms)) loser = i;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(loser, 0) << "neither start was refused:\n" << starts[0]->err() << "\n" << starts[1]->err();
  Child& lost = *starts[loser];
  // With two children the indexes are 0 and 1, so 1 - loser is the other one: loser 1 gives winner
  // 0, which was started on addr_.
  Child& won = *starts[1 - loser];
  const std::string wonAddr = loser == 0 ? addrB : addr_;
  EXPECT_EQ(lost.wait(0ms), 1);
  // The loser may be gone while the winner is still starting, so the winner's "ready" line has to
  // be awaited before the log and the record are judged.
  ASSERT_TRUE(waitForLog(won, "ready addr=")) << won.err();
  EXPECT_EQ(countLines("ready addr="), 1);
  // An empty result from a wait of zero means the child has not exited. This catches a winner that
  // logged "ready" and then stopped.
  EXPECT_FALSE(won.wait(0ms).has_value()) << won.err();

  // The loser is refused in the words of the instance check, naming the
  // winner, and leaves the winner's record as it was.
  auto recText = base::ReadFile(home_ + "/instance.json", 4096);
  ASSERT_TRUE(recText.has_value());
  auto rec = decodeInstanceRecord(*recText);
  ASSERT_TRUE(rec.has_value()) << *recText;
  EXPECT_EQ(rec->pid, won.pid());
  EXPECT_EQ(rec->listen, wonAddr);
  const std::string refusal = fmt::format(
      "vastolin: already running: Vastolin pid {}, listening on {}, started {}, owns {}; stop it (vastolin restart / "
      "stop the Vastolin service) or use another --home",
      won.pid(), wonAddr, rec->started, home_);
  EXPECT_EQ(lastLine(lost.err()), refusal);
  // The log file is shared by both children, so it cannot tell who wrote a line. Standard error
  // belongs to one child and shows that the loser never got as far as serving.
  EXPECT_EQ(lost.err().find("ready addr="), std::string::npos) << lost.err();

  // A third start is refused while the winner serves.
  auto third = start({"serve", "--listen", fmt::format("127.0.0.1:{}", testutil::freeLoopbackPort())}, "c");
  auto code = third->wait(kExitLimit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(lastLine(third->err()), refusal);
  // The record must match byte for byte, so a refused start that rewrote it with equal values in
  // another form would be noticed too.
  EXPECT_EQ(base::ReadFile(home_ + "/instance.json", 4096).value_or(""), *recText);

  stop(won);
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));
  EXPECT_TRUE(base::Exists(home_ + "/instance.lock")) << "the lock file is kept, so every start locks the same file";
}

// One start that must fail, with the catalog it finds and the sentence it must end with. The
// placeholders exist because the port is chosen in SetUp, after the table of cases has been built.
struct refusedStart {
  const char* name;
  std::vector<std::string> args;  // "{addr}" stands for a free loopback address, "{port}" for its port
  std::string catalogTop;
  uint32_t catalogMode;
  std::string stderrLine;  // the last line; "{addr}"/"{port}" as above
  bool logged;             // the failure reaches the log file
};

// GoogleTest finds this by its name and argument types and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const refusedStart& c, std::ostream* os) { *os << c.name; }

class RefusedStartTest : public ServeProcessTest, public ::testing::WithParamInterface<refusedStart> {
 protected:
  std::string fill(std::string s) const {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{addr}", addr_}, {"{port}", std::to_string(port_)}})
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    return s;
  }
};

TEST_P(RefusedStartTest, EndsWithStatusOneBeforeServing) {
  const refusedStart& c = GetParam();
  writeCatalog(fill(c.catalogTop), c.catalogMode);
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(fill(a));
  auto child = start(args, "refused");
  auto code = child->wait(kExitLimit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(lastLine(child->err()), fill(c.stderrLine));
  // Whatever the reason, a refused start leaves no record behind; one would name a process that no
  // longer runs.
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));
  if (c.logged) {
    // The log has its own frame around the same sentence, so the leading "vastolin: " is cut off
    // first. "vastolin: invalid --listen ..." on standard error is "start failed: invalid --listen
    // ..." in the log.
    EXPECT_EQ(countLines("start failed: " + fill(c.stderrLine).substr(std::string("vastolin: ").size())), 1);
  } else {
    // The unlogged cases fail before serve opens its log, so the file must not exist at all, which
    // is stricter than finding no matching line in it.
    EXPECT_FALSE(base::Exists(home_ + "/vastolin.log"));
  }
}

// The cases fall into two groups. An address that is known but not acceptable is logged; a catalog
// that names two addresses, or a word that is not a command, ends the program before there is a
// log. An address from the catalog is reported as --listen as well. The lambda at the end turns
// each name into the test's suffix, so names have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Serve, RefusedStartTest,
    ::testing::Values(
        refusedStart{"NonLoopback",
                     {"serve", "--listen", "0.0.0.0:{port}"},
                     "",
                     0600,
                     "vastolin: --listen \"0.0.0.0:{port}\" is not a loopback address; Vastolin serves model keys and "
                     "must stay on 127.0.0.1 or ::1. Pass --allow-remote to expose it deliberately",
                     true},
        refusedStart{"EmptyHostFromCatalog",
                     {"serve"},
                     "listen: \":{port}\"\n",
                     0600,
                     "vastolin: --listen \":{port}\" is not a loopback address; Vastolin serves model keys and must "
                     "stay on 127.0.0.1 or ::1. Pass --allow-remote to expose it deliberately",
                     true},
        refusedStart{"NoPort",
                     {"serve", "--listen", "{port}"},
                     "",
                     0600,
                     "vastolin: invalid --listen \"{port}\": address {port}: missing port in address",
                     true},
        refusedStart{"ConflictingCatalogAddresses",
                     {},
                     "listen: 127.0.0.1:8788\ngateway_addr: 127.0.0.1:8789\n",
                     0600,
                     "vastolin: ai.yaml names two different addresses: listen: 127.0.0.1:8788 and gateway_addr: "
                     "127.0.0.1:8789; delete the stale one, or pass --listen to choose",
                     false},
        refusedStart{"ServeFlagWithoutServe",
                     {"--listen", "{addr}"},
                     "",
                     0600,
                     "vastolin: unknown command \"--listen\" (run vastolin help)",
                     false},
        refusedStart{"CapitalisedWord", {"Serve"}, "", 0600, "vastolin: unknown command \"Serve\" (run vastolin help)",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// The secret-file refusal's sentence belongs to the check; here only its
// frame and its effect are the serve command's.
TEST_F(ServeProcessTest, CatalogReadableByOthersRefusesToStart) {
  // The mode is the only thing wrong here: the same catalog with 0600 starts in the tests above.
  writeCatalog("", 0644);
  auto child = start({"serve", "--listen", addr_}, "open-catalog");
  auto code = child->wait(kExitLimit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(lastLine(child->err()), StartsWith("vastolin: refusing to start: "));
  EXPECT_THAT(lastLine(child->err()), HasSubstr("ai.yaml"));
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));
  EXPECT_EQ(countLines("start failed: refusing to start: "), 1);
  EXPECT_EQ(ModeOf(home_ + "/ai.yaml"), 0644u) << "the check must not change a secret file";
}

TEST_F(ServeProcessTest, TerminateSavesRunningCooldownsAndARestartRestoresThem) {
  writeCatalog();
  // Cut to whole seconds, because the value goes through its text form in the file and is later
  // compared for equality.
  const auto until = std::chrono::floor<std::chrono::seconds>(base::Now() + 1h);
  const std::string live = base::FormatRFC3339(until);
  const std::string expired = base::FormatRFC3339(base::Now() - 1h);
  // Written by hand, indented: a save rewrites it in its own compact form.
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/cooldowns.json",
                                     fmt::format("{{\n  \"version\": 1,\n  \"cooldowns\": [\n"
                                                 "    {{\"key\": \"upstream|m1\", \"until\": \"{}\", \"reason\": \"quota\"}},\n"
                                                 "    {{\"key\": \"upstream|old\", \"until\": \"{}\"}}\n  ]\n}}\n",
                                                 live, expired),
                                     0600));

  auto first = start({"serve", "--listen", addr_}, "first");
  ASSERT_TRUE(waitForLog(*first, "ready addr=")) << first->err();
  // The file holds two records but only one is restored: the other ended an hour ago. The save on
  // exit writes what the router holds, so the expired record is gone from the file too.
  EXPECT_EQ(countLines("cooldowns restored=1"), 1);
  stop(*first, SIGTERM);

  auto saved = base::ReadFile(home_ + "/cooldowns.json", 1 << 20);
  ASSERT_TRUE(saved.has_value());
  auto records = ai::DecodeCooldownFile(*saved);
  ASSERT_TRUE(records.has_value()) << *saved;
  ASSERT_EQ(records->size(), 1u) << *saved;
  EXPECT_EQ((*records)[0].key, "upstream|m1");
  ASSERT_TRUE((*records)[0].until.has_value());
  EXPECT_EQ(*(*records)[0].until, until);
  EXPECT_EQ((*records)[0].reason, "quota");
  // Encoding the records again gives the compact form, which the indented text written above
  // cannot equal. Equality therefore proves that the child wrote the file and that the test is not
  // reading back its own input.
  EXPECT_EQ(*saved, ai::EncodeCooldownFile(*records)) << "the file was not rewritten by the save on exit";

  // An interrupt stops it the same way.
  auto second = start({"serve", "--listen", addr_}, "second");
  // Both runs write to one log, so the second start is ready only when two such lines exist.
  // Waiting for one would return at once on the line of the first run.
  ASSERT_TRUE(waitForLog(*second, "ready addr=", 2)) << second->err();
  // The second start read what the first had saved, so this covers the full round trip from file
  // to router and back.
  EXPECT_EQ(countLines("cooldowns restored=1"), 2);
  stop(*second, SIGINT);
  EXPECT_EQ(countLines("stopping on signal interrupt"), 1);
  // One save for each run, the one on exit. A periodic save during either short run would raise
  // the count.
  EXPECT_EQ(countLines("cooldown state saved path="), 2);
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));
}

// Writers killed between writing and renaming left copies of what they
// wrote (a client key, every provider key) beside the files of the home.
// A start removes those too old to be a write still under way, whichever
// file they were meant for, and leaves everything else.
TEST_F(ServeProcessTest, AStartRemovesTheStaleTemporaryFilesOfInterruptedReplaces) {
  writeCatalog();
  // The names have three shapes: the target's name followed by a token and ".tmp", a leading dot
  // with ".tmp-" before the token, and one with the token directly after the name. A cleanup that
  // knew only one shape would leave some of these behind.
  const std::vector<std::string> stale = {
      "gateway.agent.key.a1b2c3d4e5f6.tmp", "keys.env.a1b2c3d4e5f6.tmp",
      "ai.yaml.a1b2c3d4e5f6.tmp",           "operator.key.a1b2c3d4e5f6.tmp",
      "credential-cache.bin.a1b2c3d4e5f6.tmp", ".cooldowns.json.tmp-a1b2c3d4e5f6",
      ".instance.json.tmp-a1b2c3d4e5f6",    ".coding-ranking.json.tmp-a1b2c3d4e5f6",
      ".coding-ranking.json.sig.tmp-a1b2c3d4e5f6", ".provider-capabilities-a1b2c3d4e5f6",
  };
  // Names that look similar but carry no token. They are made an hour old below, so age alone must
  // not be enough to remove a file.
  const std::vector<std::string> mine = {"ai.yaml.bak", "keys.env.old", "notes.tmp"};
  std::vector<std::string> kept = mine;
  for (const std::string& name : stale) {
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/" + name, "a copy", 0600));
    // Eleven minutes here and one minute below put the age limit somewhere between the two,
    // without fixing its exact value.
    vastolin::testing::AgeFile(home_ + "/" + name, 11min);
    // The same file a moment old: a write that is still under way.
    std::string young = name;
    // Every name in stale contains the token, so find cannot miss. The replacement is also 12
    // characters long, so the young file has the same shape as the old one and only its age can
    // save it.
    young.replace(young.find("a1b2c3d4e5f6"), 12, "youngwrite00");
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/" + young, "a copy", 0600));
    vastolin::testing::AgeFile(home_ + "/" + young, 1min);
    kept.push_back(young);
  }
  for (const std::string& name : mine) {
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/" + name, "mine", 0600));
    vastolin::testing::AgeFile(home_ + "/" + name, 60min);
  }

  auto child = start({"serve", "--listen", addr_}, "serve");
  ASSERT_TRUE(waitForLog(*child, "ready addr=")) << child->err();
  // Checked while the child is still serving, so the cleanup has to be finished by the time
  // "ready" is logged, not at shutdown.
  for (const std::string& name : stale) EXPECT_FALSE(base::Exists(home_ + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(base::Exists(home_ + "/" + name)) << name;
  stop(*child);
}

TEST_F(ServeProcessTest, AddressInUseUndoesTheStartInReverseOrder) {
  writeCatalog();
  // Hold the port: the child's listen must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was. The
  // socket stays open until the child has exited, or the child could bind the address after all.
  sa.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  auto child = start({"serve", "--listen", busy}, "busy");
  auto code = child->wait(kExitLimit);
  ::close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(lastLine(child->err()), StartsWith(fmt::format("vastolin: listen {}: ", busy)));
  EXPECT_FALSE(base::Exists(home_ + "/instance.json"));

  // The failure comes from listening, after the cooldowns were restored, so the start has
  // something to undo. The save on exit still runs and its line must come before "start failed:",
  // which shows that the error is reported only after the inner steps have been wound up.
  const auto lines = logLines();
  const size_t restored = find(lines, "cooldowns restored=0");
  const size_t saved = find(lines, "cooldown state saved path=");
  const size_t failed = find(lines, fmt::format("start failed: listen {}: ", busy));
  ASSERT_NE(restored, std::string::npos);
  ASSERT_NE(saved, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(restored, saved);
  EXPECT_LT(saved, failed);
  EXPECT_EQ(find(lines, "ready addr="), std::string::npos);
}

// The small commands, through the executable: output, status and the
// "vastolin:" error form.
TEST_F(ServeProcessTest, SmallCommandsAnswerOnStandardOutput) {
  // One command line and the exact standard output it must produce. The spellings of a command
  // share one expected text, so they cannot drift apart.
  struct tc {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string version = std::string(BuildVersion()) + "\n";
  const std::string help = helpText() + "\n";
  for (const tc& c : std::vector<tc>{{{"version"}, version},
                                     {{"--version"}, version},
                                     {{"-v"}, version},
                                     {{"help"}, help},
                                     {{"--help"}, help},
                                     {{"-h"}, help}}) {
    SCOPED_TRACE(c.args[0]);
    // No catalog is written in this test, so these commands must also work on a home that holds
    // nothing yet.
    auto child = start(c.args, "small");
    auto code = child->wait(kExitLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << child->err();
    // Both streams are compared whole: the final newline counts, and a stray line on standard
    // error fails the case even when the status is 0.
    EXPECT_EQ(child->out(), c.out);
    EXPECT_EQ(child->err(), "");
  }
  EXPECT_FALSE(base::Exists(home_ + "/vastolin.log")) << "only serve opens the log";
}

TEST_F(ServeProcessTest, KeyShowUsesTheEnvironmentsHome) {
  // The home has no key file yet, so the command has to create the one that is read below. The
  // extra word after "show" is accepted.
  auto child = start({"key", "show", "anything"}, "key");
  auto code = child->wait(kExitLimit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child->err();
  auto key = base::ReadFile(home_ + "/gateway.agent.key", 4096);
  ASSERT_TRUE(key.has_value());
  // The key is trimmed because the file's own line ending, if it has one, is not part of the
  // output format.
  EXPECT_EQ(child->out(),
            fmt::format("{}\nkey file: {}/gateway.agent.key\n", base::TrimSpace(*key), home_));

  // Here a surplus word is an error, unlike after "show": the command prints its usage line and
  // ends with status 1. Standard error is compared whole, so nothing may be logged beside it.
  auto usage = start({"key", "operator", "--rotate", "now"}, "usage");
  code = usage->wait(kExitLimit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(usage->err(), "vastolin: usage: vastolin key operator [--rotate]\n");
  EXPECT_EQ(usage->out(), "");
}

}  // namespace
}  // namespace vastolin::cmd
