#include "cmd/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cmd/flag_set.h"
#include "cmd/version.h"

namespace vastolin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vastolin::testing::TempDir;

// Every command in these tests works on a home of its own.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("VASTOLIN_HOME");
    if (old) oldHome_ = old;
    ::setenv("VASTOLIN_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_)
      ::setenv("VASTOLIN_HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("VASTOLIN_HOME");
  }
  base::Error dispatch(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return run(args, out_, err_);
  }

  TempDir home_;
  std::optional<std::string> oldHome_;
  std::ostringstream out_, err_;
};

TEST_F(DispatchTest, UnknownWordsAreRefusedByName) {
  for (const char* word : {"Serve", "--listen", "--home", "-x", "servee", "", "key\n", "provider-add"}) {
    base::Error err = dispatch({word, "127.0.0.1:9000"});
    ASSERT_TRUE(err) << word;
    EXPECT_EQ(err.Message(), "unknown command " + base::Quote(word) + " (run vastolin help)");
    EXPECT_EQ(out_.str(), "");
  }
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
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Vastolin — standalone local LLM gateway");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  EXPECT_EQ(lines.back(), "  --timeout D       how long /healthz may take to answer (default 30s)");

  size_t commands = 0, flags = 0;
  std::string section;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || !l.starts_with("  ")) {
      section = l;
      continue;
    }
    if (section.empty()) {  // the command list follows "Usage:" directly
      ASSERT_THAT(l, StartsWith("  vastolin")) << l;
      ASSERT_GT(l.size(), 49u) << l;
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
  struct tc {
    std::vector<std::string> args;
    std::string message;  // prefix of the error
    bool listsFlags;      // the flag list reached standard error
  };
  for (const tc& c : std::vector<tc>{
           {{"probe", "--timeout", "5"}, "invalid value \"5\" for flag --timeout", true},
           {{"probe", "--timeout", "5s"}, "the probe command is not built yet", false},
           {{"probe", "-h"}, "flag: help requested", true},
           {{"status", "--help"}, "flag: help requested", true},
           {{"install", "--bogus"}, "", true},
           {{"import", "--from"}, "", true},
           {{"uninstall", "--home", "x"}, "the uninstall command is not built yet", false},
           {{"provider"}, "usage: vastolin provider add --file PATH|- [--home PATH]", false},
           {{"provider", "remove"}, "usage: vastolin provider add --file PATH|- [--home PATH]", false},
           {{"provider", "add"}, "--file is required (use - for standard input)", false},
           {{"provider", "add", "--file", "-"}, "the provider add command is not built yet", false},
           {{"report", "--home", "x"}, "the report command is not built yet", false},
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
  EXPECT_TRUE(dispatch({"probe", "-h"}).SameAs(errHelp));
}

TEST_F(DispatchTest, ServiceCommandsTreatAListenConflictTheirOwnWay) {
  ASSERT_FALSE(
      base::WriteFileAtomic(home_.Join("ai.yaml"), "listen: 127.0.0.1:8788\ngateway_addr: 127.0.0.1:8789\n", 0600));
  const std::string conflict =
      "ai.yaml names two different addresses: listen: 127.0.0.1:8788 and gateway_addr: 127.0.0.1:8789; delete the "
      "stale one, or pass --listen to choose";
  base::Error err = dispatch({"install"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), conflict);
  EXPECT_FALSE(dispatch({"install", "--listen", "127.0.0.1:1"}).Message() == conflict);

  for (const char* word : {"status", "restart"}) {
    err = dispatch({word});
    ASSERT_TRUE(err) << word;
    EXPECT_EQ(err_.str(), "vastolin: WARNING " + conflict + "\n") << word;
    EXPECT_NE(err.Message(), conflict);
  }
}

TEST(ExitStatusTest, FailureIsOneLineWithThePrefix) {
  std::ostringstream err;
  EXPECT_EQ(exitStatus(base::Error(), err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(exitStatus(base::Error::New("it broke"), err), 1);
  EXPECT_EQ(err.str(), "vastolin: it broke\n");
}

}  // namespace
}  // namespace vastolin::cmd
