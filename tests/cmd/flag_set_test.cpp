/*
 * Runs argument words through FlagSet and compares what comes out: the bound variables, the words
 * left over, the error, and the text written to the error stream. The parsing tables go through
 * parse(), which builds a new FlagSet and new variables for each row, so no row sees values left
 * by another. The help and listing tests define their own sets, because they need other names,
 * defaults and flag options. Throughout, a flag's default is the value its variable held before
 * parsing.
 */
#include "cmd/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vastolin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The initial values double as the flag defaults, since parse() binds the flags to these members.
// Changing one also changes what the tables and the quoted usage text must expect.
struct Parsed {
  std::string home = "/default/home";
  bool force = false;
  base::Duration timeout = 12s;
  std::vector<std::string> rest;
  std::string error;  // empty: parsed
  std::string errOut;
};

// The flags hold pointers into p, which is fine because the FlagSet does not outlive this call. On
// failure rest stays empty and error takes the message. errOut is copied either way, so a test can
// also require that a good parse writes nothing.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("probe");
  flags.String("home", &p.home, "Vastolin machine home");
  flags.Bool("force", &p.force, "re-probe models");
  flags.Duration("timeout", &p.timeout, "timeout per provider request");
  std::ostringstream err;
  auto got = flags.Parse(args, err);
  if (got)
    p.rest = *got;
  else
    p.error = got.error().Message();
  p.errOut = err.str();
  return p;
}

TEST(FlagSetTest, SyntaxTable) {
  struct Case {
    std::vector<std::string> args;
    std::string home;
    bool force;
    base::Duration timeout;
    std::vector<std::string> rest;
  };
  // A column that differs from /default/home, false or 12s shows what the row's words changed. In
  // -home=/h=x only the first = separates, which leaves /h=x as the value. Both --home= and --home
  // followed by an empty word set the empty string and do not count as a missing value. A lone -
  // is an ordinary word and stays in rest, while -- ends the flags and is dropped.
  const std::vector<Case> cases = {
      {{}, "/default/home", false, 12s, {}},
      {{"--home", "/h", "file"}, "/h", false, 12s, {"file"}},
      {{"-home", "/h"}, "/h", false, 12s, {}},
      {{"--home=/h", "a", "b"}, "/h", false, 12s, {"a", "b"}},
      {{"-home=/h=x"}, "/h=x", false, 12s, {}},
      {{"--home="}, "", false, 12s, {}},
      {{"--home", ""}, "", false, 12s, {}},
      // A value word that begins with a dash is still the value.
      {{"--home", "-odd"}, "-odd", false, 12s, {}},
      {{"--home", "/a", "--home", "/b"}, "/b", false, 12s, {}},
      // Parsing stops at the first word that is not a flag.
      {{"file", "--home", "/h"}, "/default/home", false, 12s, {"file", "--home", "/h"}},
      {{"--", "--home", "/h"}, "/default/home", false, 12s, {"--home", "/h"}},
      {{"-", "--force"}, "/default/home", false, 12s, {"-", "--force"}},
      // A switch takes no value word.
      {{"--force", "word"}, "/default/home", true, 12s, {"word"}},
      {{"-force=true"}, "/default/home", true, 12s, {}},
      {{"--force", "--force=false"}, "/default/home", false, 12s, {}},
      {{"--timeout", "1m30s"}, "/default/home", false, 90s, {}},
      {{"-timeout=500ms", "--force"}, "/default/home", true, 500ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.home, c.home);
    EXPECT_EQ(p.force, c.force);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.errOut, "");
  }
}

// The values a switch takes after "=", and what they mean; anything else
// is refused with every value given.
TEST(FlagSetTest, SwitchValues) {
  struct Case {
    std::string value;
    bool on;
  };
  // Words count in upper, lower and mixed case. Numbers go by their sign: above zero is on, zero
  // and below is off, so 007 is on and -3 is off. The twenty-digit numbers do not fit in 64 bits
  // and must still be decided by sign, not refused or wrapped around.
  const std::vector<Case> cases = {
      {"true", true},  {"TRUE", true},   {"on", true},     {"Yes", true},   {"ENABLE", true}, {"t", true},
      {"Y", true},     {"+", true},      {"1", true},      {"9", true},     {"2", true},      {"007", true},
      {"false", false}, {"Off", false},  {"no", false},    {"disable", false}, {"f", false}, {"N", false},
      {"-", false},    {"0", false},     {"-3", false},    {"99999999999999999999", true},
      {"-99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse({"--force=" + c.value});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.force, c.on);
  }
  // onn starts with a valid word, so it shows that the whole value has to match, not just its
  // beginning.
  for (const std::string bad : {"maybe", "x", "onn"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse({"--force=" + bad}).error, "could not convert: --force = " + bad);
  }
  // The valid first value is quoted as well, in the order given and joined by a comma without a
  // blank, so the raw text of earlier values has to be kept.
  EXPECT_EQ(parse({"--force=true", "--force=maybe"}).error, "could not convert: --force = true,maybe");
}

TEST(FlagSetTest, ErrorsAreReturnedWithTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a prefix of the message
  };
  // Undefined flags are reported with two dashes however they were typed, so -x becomes --x, while
  // bad syntax quotes the word as it stands. A duration needs a unit, so 5 is refused. --timeout=
  // has an empty value, which is a different error from --home at the end of the words, where
  // there is none.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: --bogus"},
      {{"--force", "-x", "file"}, "flag provided but not defined: --x"},
      {{"--home"}, "flag needs an argument: --home"},
      {{"---home"}, "bad flag syntax: ---home"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag --timeout: "},
      {{"--force=maybe"}, "could not convert"},
      {{"--timeout="}, "invalid value \"\" for flag --timeout: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_THAT(p.error, ::testing::StartsWith(c.error));
    // The same message goes to the caller and, as the first line, to the stream, with the flag
    // list after it.
    EXPECT_THAT(p.errOut, ::testing::StartsWith(p.error + "\n"));
    EXPECT_THAT(p.errOut, HasSubstr("Usage of probe:\n"));
    EXPECT_THAT(p.errOut, HasSubstr("  --home string\n        Vastolin machine home (default \"/default/home\")\n"));
    EXPECT_THAT(p.errOut, HasSubstr("  --timeout duration\n        timeout per provider request (default 12s)\n"));
    // The line break right after the text matters: a switch that is off by default gets no default
    // note, and a --force given before the faulty word must not bring one in.
    EXPECT_THAT(p.errOut, HasSubstr("  --force\n        re-probe models\n"));
  }
}

TEST(FlagSetTest, HelpInEverySpellingListsTheFlags) {
  for (const char* word : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(word);
    std::string home = "/x";
    FlagSet flags("ranking show");
    flags.String("home", &home, "Vastolin machine home");
    std::ostringstream err;
    // --home /y comes before the help word, yet the list below must still quote /x: it shows the
    // default, not a value taken from the words.
    auto got = flags.Parse(std::vector<std::string>{"--home", "/y", word, "after"}, err);
    ASSERT_FALSE(got);
    // A help request comes back as an error too; comparing with errHelp is how a caller tells it
    // from a mistake.
    EXPECT_TRUE(got.error().SameAs(errHelp));
    EXPECT_EQ(got.error().Message(), "flag: help requested");
    EXPECT_EQ(err.str(), "Usage of ranking show:\n  --home string\n        Vastolin machine home (default \"/x\")\n");
  }
}

// Both flag lists come from the same definitions: the command's own keeps
// the usage texts in the order of definition; the one for vastolin help
// takes the value names, the summaries where given and the flags marked
// first ahead, and leaves no flag out.
TEST(FlagSetTest, BothFlagListsComeFromTheDefinitions) {
  std::string home, from = "/src";
  bool force = false, verbose = true;
  base::Duration timeout = 30s;
  FlagSet flags("import");
  flags.String("home", &home, "machine home", {.value = "PATH"});
  flags.String("from", &from, "home to import ai.yaml from",
               {.value = "PATH", .summary = "home to import from", .first = true});
  flags.Bool("force", &force, "replace existing Vastolin config", {.summary = "replace existing files"});
  flags.Duration("timeout", &timeout, "how long to wait", {.value = "D", .first = true});
  flags.Bool("verbose", &verbose, "say more");

  // from and timeout are marked first and keep their own order, followed by home, force and
  // verbose in theirs. timeout and verbose have no summary, so their usage text stands in. home is
  // empty and force is off, so neither gets a default note.
  EXPECT_EQ(flags.Summary(), (std::vector<FlagSummary>{
                                 {"--from PATH", "home to import from (default \"/src\")"},
                                 {"--timeout D", "how long to wait (default 30s)"},
                                 {"--home PATH", "machine home"},
                                 {"--force", "replace existing files"},
                                 {"--verbose", "say more (default true)"},
                             }));
  // Here the value names, summaries and first marks have no effect: the type name follows the
  // flag, and a switch has none.
  EXPECT_EQ(flags.Usage(),
            "Usage of import:\n"
            "  --home string\n        machine home\n"
            "  --from string\n        home to import ai.yaml from (default \"/src\")\n"
            "  --force\n        replace existing Vastolin config\n"
            "  --timeout duration\n        how long to wait (default 30s)\n"
            "  --verbose\n        say more (default true)\n");
}

}  // namespace
}  // namespace vastolin::cmd
