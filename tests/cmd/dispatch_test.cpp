/*
 * Runs command lines inside the test process and checks the returned error and what was written to
 * two string streams. The fixture points the environment at temporary folders before each test and
 * puts it back afterwards, because the environment belongs to the whole process and the commands
 * read it. The help text is checked twice over: against a fixed layout and wording, and against
 * the flag lists that the commands print for -h. Turning an error into an exit status is tested
 * apart, without the fixture.
 */
#include "cmd/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cmd/executable_path.h"
#include "cmd/flag_set.h"
#include "cmd/version.h"

namespace vastolin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vastolin::testing::TempDir;

// Every command in these tests works on a home of its own, and the service
// commands on a user of its own: the user's home, configuration and run
// folders lie in a temporary folder and the search path holds no program,
// so no command reaches the real user's services.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All the old values are saved before the first setenv. Each is copied into a string, since
    // the pointer from getenv may not survive a later change of the environment.
    for (const char* name : {"VASTOLIN_HOME", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PATH"}) {
      const char* old = std::getenv(name);
      // An unset variable is kept as nullopt and not as empty text, so that TearDown can remove it
      // again instead of leaving it set to nothing.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("VASTOLIN_HOME", home_.path().c_str(), 1);
    ::setenv("HOME", user_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", user_.Join(".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", user_.path().c_str(), 1);
    ::setenv("PATH", user_.Join("bin").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Both streams are emptied first, so each check sees the output of the latest command alone,
  // even when a test runs many in a loop.
  base::Error dispatch(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return run(args, out_, err_);
  }

  TempDir home_;
  TempDir user_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::ostringstream out_, err_;
};

TEST_F(DispatchTest, UnknownWordsAreRefusedByName) {
  // The words are near misses: wrong case, one letter too many, a trailing line break, nothing at
  // all, and flags where a command belongs. None may be taken for a command, and the message
  // quotes the word so that "key\n" stays on one line.
  for (const char* word : {"Serve", "--listen", "--home", "-x", "servee", "", "key\n", "provider-add"}) {
    base::Error err = dispatch({word, "127.0.0.1:9000"});
    ASSERT_TRUE(err) << word;
    EXPECT_EQ(err.Message(), "unknown command " + base::Quote(word) + " (run vastolin help)");
    EXPECT_EQ(out_.str(), "");
  }
  // A refused word must leave the home untouched, so not even the log file may appear.
  EXPECT_FALSE(base::Exists(home_.Join("vastolin.log")));
}

TEST_F(DispatchTest, VersionAndHelpPrintToStandardOutput) {
  for (const char* word : {"version", "--version", "-v"}) {
    ASSERT_FALSE(dispatch({word, "ignored"})) << word;
    EXPECT_EQ(out_.str(), std::string(BuildVersion()) + "\n");
  }
  for (const char* word : {"help", "--help", "-h"}) {
    ASSERT_FALSE(dispatch({word})) << word;
    EXPECT_EQ(out_.str(), helpText() + "\n");
  }
}

// Columns count from 1: a description at column 50 has 49 characters
// before it, a flag description at column 21 has 20.
TEST(HelpTextTest, Layout) {
  const std::vector<std::string> lines = base::Split(helpText(), "\n");
  // The fixed indexes below need these lines to exist; an ASSERT stops the test before it reads
  // past the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Vastolin — standalone local LLM gateway");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  EXPECT_EQ(lines.back(), "  --timeout D       how long /healthz may take to answer (default 30s)");

  size_t commands = 0, flags = 0;
  std::string section;
  // The scan starts after the three lines checked above with section empty, which stands for the
  // command list.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || !l.starts_with("  ")) {
      // A blank line empties section and a heading fills it, so a flag list must follow its
      // heading directly. An indented line right after a blank one would be judged as a command.
      section = l;
      continue;
    }
    if (section.empty()) {  // the command list follows "Usage:" directly
      ASSERT_THAT(l, StartsWith("  vastolin")) << l;
      ASSERT_GT(l.size(), 49u) << l;
      // Index 49 is column 50. Together with the space required at index 48, this shows that the
      // description starts there and is not merely passing through the column.
      EXPECT_NE(l[49], ' ') << "description must start at column 50: " << l;
      EXPECT_EQ(l[48], ' ') << l;
      ++commands;
    } else if (l.starts_with("  --")) {
      ASSERT_GT(l.size(), 20u) << l;
      EXPECT_NE(l[20], ' ') << "flag description must start at column 21: " << l;
      EXPECT_EQ(l[19], ' ') << l;
      ++flags;
    }
    if (l.starts_with("The console")) section = l;
  }
  // The totals catch a line that was dropped or fell into the wrong branch. The 15 flags are four
  // each for serve, probe and import, and three for the group of install, restart and status.
  EXPECT_EQ(commands, 18u);
  EXPECT_EQ(flags, 15u);
  EXPECT_THAT(helpText(), HasSubstr("\n\nThe console is served at the listen address (default http://127.0.0.1:8788).\n\n"
                                    "Serve flags:\n  --home PATH       machine home"));
  EXPECT_THAT(helpText(),
              HasSubstr("  --force           re-probe models previously marked as not supporting tools\n"
                        "  Probe records its results in provider-capabilities.json only when no service\n"
                        "  is running on the home; while one runs, it prints them and records nothing.\n\n"
                        "Import flags:\n"));
}

TEST_F(DispatchTest, CommandFlagsAreParsedBeforeTheCommandRuns) {
  // An empty message accepts any error text, for the rows where it matters only that parsing
  // failed and the flags were listed.
  struct tc {
    std::vector<std::string> args;
    std::string message;  // prefix of the error
    bool listsFlags;      // the flag list reached standard error
  };
  // The first two rows belong together: "5" has no unit and is refused while parsing, whereas "5s"
  // is accepted and the probe goes on until it finds no catalog in the empty home.
  for (const tc& c : std::vector<tc>{
           {{"probe", "--timeout", "5"}, "invalid value \"5\" for flag --timeout", true},
           {{"probe", "--timeout", "5s"}, "read provider catalog", false},
           {{"probe", "-h"}, "flag: help requested", true},
           {{"status", "--help"}, "flag: help requested", true},
           {{"install", "--bogus"}, "", true},
           {{"import", "--from"}, "", true},
           {{"uninstall", "--home"}, "flag needs an argument", true},
           {{"provider"}, "usage: vastolin provider add --file PATH|- [--home PATH]", false},
           {{"provider", "remove"}, "usage: vastolin provider add --file PATH|- [--home PATH]", false},
           {{"provider", "add"}, "--file is required (use - for standard input)", false},
           {{"provider", "add", "--file", "/nonexistent/entry.yaml"},
            "open /nonexistent/entry.yaml: no such file or directory",
            false},
           {{"import", "--from", " "}, "source and destination homes are required", false},
           {{"key"}, "usage: vastolin key show | operator [--rotate]", false},
       }) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    base::Error err = dispatch(c.args);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.message));
    if (c.listsFlags)
      EXPECT_THAT(err_.str(), HasSubstr("Usage of"));
    else
      EXPECT_EQ(err_.str(), "");
  }
  // The error is compared by identity as well as by its text above, so a caller can tell a request
  // for help from a real mistake.
  EXPECT_TRUE(dispatch({"probe", "-h"}).SameAs(errHelp));
}

TEST_F(DispatchTest, ServiceCommandsTreatAListenConflictTheirOwnWay) {
  // The two addresses differ in the port alone, which is enough for a conflict.
  ASSERT_FALSE(
      base::WriteFileAtomic(home_.Join("ai.yaml"), "listen: 127.0.0.1:8788\ngateway_addr: 127.0.0.1:8789\n", 0600));
  const std::string conflict =
      "ai.yaml names two different addresses: listen: 127.0.0.1:8788 and gateway_addr: 127.0.0.1:8789; delete the "
      "stale one, or pass --listen to choose";
  base::Error err = dispatch({"install"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), conflict);
  // With --listen the install goes on, to the check that stops an install
  // from the installed executable itself (here the test, linked in place).
  ASSERT_FALSE(base::MkdirAll(user_.Join(".local/bin"), 0700));
  auto self = executablePath();
  ASSERT_TRUE(self.has_value());
  // The link makes the running test look like the installed executable. The install therefore
  // stops at that check, and reaching it proves that --listen got past the conflict.
  ASSERT_EQ(::symlink(self->c_str(), user_.Join(".local/bin/vastolin").c_str()), 0);
  EXPECT_EQ(dispatch({"install", "--listen", "127.0.0.1:1"}).Message(),
            "the running binary is already the installed one; run install from the new build");

  // These two commands report the conflict as a warning and carry on. Each still fails here, so
  // the returned error must be about something else.
  for (const char* word : {"status", "restart"}) {
    // status waits for /healthz: not for long here.
    err = word == std::string_view("status") ? dispatch({word, "--timeout", "100ms"}) : dispatch({word});
    ASSERT_TRUE(err) << word;
    EXPECT_EQ(err_.str(), "vastolin: WARNING " + conflict + "\n") << word;
    EXPECT_NE(err.Message(), conflict);
  }
}

// The flag lists of the help text are written from the commands' own flag
// definitions, with the defaults the commands set themselves: nothing of
// the environment (the home here) shows.
TEST_F(DispatchTest, HelpFlagListsAsWritten) {
  const std::string help = helpText();
  const size_t at = help.find("\n\nServe flags:\n");
  // Without this stop, substr would throw on npos. The comparison runs to the end of the text, so
  // anything added after the last flag fails too.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(help.substr(at),
            "\n\nServe flags:\n"
            "  --home PATH       machine home (default: VASTOLIN_HOME or OS default)\n"
            "  --listen ADDRESS  HTTP bind address (default: listen: in ai.yaml, else 127.0.0.1:8788)\n"
            "  --allow-remote    permit a non-loopback --listen (refused otherwise)\n"
            "  --hide-console    hide the Windows console when running as a background service\n"
            "\n"
            "Probe flags:\n"
            "  --home PATH       Vastolin machine home\n"
            "  --provider NAME   probe one configured provider (default: all)\n"
            "  --timeout D       timeout per provider request (default 12s)\n"
            "  --force           re-probe models previously marked as not supporting tools\n"
            "  Probe records its results in provider-capabilities.json only when no service\n"
            "  is running on the home; while one runs, it prints them and records nothing.\n"
            "\n"
            "Import flags:\n"
            "  --from PATH       machine home to import from (required)\n"
            "  --keys-from PATH  source llms.env (falls back to keys.env in --from when absent)\n"
            "  --home PATH       Vastolin machine home\n"
            "  --force           replace existing files\n"
            "\n"
            "Install, restart and status flags:\n"
            "  --home PATH       Vastolin machine home (never modified)\n"
            "  --listen ADDRESS  address the service listens on (default: as for serve)\n"
            "  --timeout D       how long /healthz may take to answer (default 30s)");
  EXPECT_THAT(help, ::testing::Not(HasSubstr(home_.path())));
}

// A flag a command defines is listed in the help text's section for the
// command, and the section lists no flag the command lacks.
TEST_F(DispatchTest, HelpListsEveryFlagOfTheCommands) {
  // "  --name..." lines from the first line equal to from to the next empty
  // one (or the end), as the flag names.
  auto flagNames = [](const std::string& text, const std::string& from) {
    std::set<std::string> names;
    // An empty from means that the list starts at the first line, with no heading to look for.
    bool in = from.empty();
    for (const std::string& l : base::Split(text, "\n")) {
      if (!in) {
        in = l == from;
        continue;
      }
      if (l.empty()) break;
      // The name runs from index 4 to the next space: in "  --home PATH" the space is at 8, which
      // leaves four characters, "home". With no space the length is cut at the end of the line, so
      // a bare "  --force" works as well.
      if (l.starts_with("  --")) names.insert(l.substr(4, l.find(' ', 4) - 4));
    }
    return names;
  };
  const std::string help = helpText();
  // install, restart and status share one section, so the check holds only while the three define
  // the same set of flags.
  for (const auto& [word, section] : std::vector<std::pair<std::string, std::string>>{
           {"serve", "Serve flags:"},
           {"probe", "Probe flags:"},
           {"import", "Import flags:"},
           {"install", "Install, restart and status flags:"},
           {"restart", "Install, restart and status flags:"},
           {"status", "Install, restart and status flags:"},
       }) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(dispatch({word, "-h"}).SameAs(errHelp));
    const std::set<std::string> defined = flagNames(err_.str(), "Usage of " + word + ":");
    // Two empty sets would be equal, so this guards against a heading that was not found or a list
    // that was not printed.
    EXPECT_GE(defined.size(), 3u);
    // Comparing the sets for equality covers both directions: a flag missing from the help and a
    // flag that the command does not know.
    EXPECT_EQ(flagNames(help, section), defined);
  }
}

TEST(ExitStatusTest, FailureIsOneLineWithThePrefix) {
  std::ostringstream err;
  // Success writes nothing, which the next check confirms; the stream is therefore still empty
  // when the failure's single line is compared as a whole.
  EXPECT_EQ(exitStatus(base::Error(), err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(exitStatus(base::Error::New("it broke"), err), 1);
  EXPECT_EQ(err.str(), "vastolin: it broke\n");
}

}  // namespace
}  // namespace vastolin::cmd
