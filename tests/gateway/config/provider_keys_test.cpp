/*
 * Checks how provider API keys are found and spread over provider entries. Keys come from a key
 * file, from environment variables or from a remote set, and are turned into labelled slots for
 * one entry. A provider with several slots is then split into one entry per key, each remembering
 * its base name and label so that it resolves to its own key again, and the split can be joined
 * back. The first fixture writes real files to a temporary directory; the second replaces the
 * environment lookup with a map, so most slot tests leave the process environment alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vastolin::testing::TempDir;
using KeyMap = std::map<std::string, std::string>;

class KeysFileTest : public ::testing::Test {
 protected:
  // Every call overwrites the same file, so a case sees only its own text. The write returns an
  // error value that tests false on success.
  base::Result<KeyMap> load(const std::string& text) {
    EXPECT_FALSE(base::WriteFileAtomic(path(), text));
    return loadKeys(path());
  }
  std::string path() const { return dir_.Join("keys.env"); }

  TempDir dir_;
};

TEST_F(KeysFileTest, LineRules) {
  struct Case {
    std::string text;
    KeyMap want;
  };
  // One matching pair of quotes is taken off and blanks inside it stay; mixed quotes, or a single
  // quote character alone, are kept as part of the value. Text after the first "=" is taken whole,
  // including "#" and further "=" signs. Names get no special treatment either, so "export A" and
  // a name with a byte order mark in front are names of their own. The last of two equal names
  // wins.
  const std::vector<Case> cases = {
      {"A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
      {"A=\"quoted value\"\nB='single'\n", {{"A", "quoted value"}, {"B", "single"}}},
      {"A=\" inner blanks stay \"\n", {{"A", " inner blanks stay "}}},
      {"A=\"mixed'\nB='mixed\"\n", {{"A", "\"mixed'"}, {"B", "'mixed\""}}},
      {"A=\"\nB='\nC=\"\"\n", {{"A", "\""}, {"B", "'"}, {"C", ""}}},
      {"A=\"\"x\"\"\n", {{"A", "\"x\""}}},
      {"# comment\n  # indented comment\n\nA=1\n", {{"A", "1"}}},
      {"A=1 # not a comment\n", {{"A", "1 # not a comment"}}},
      {"no equals sign\n=orphan\n  = also\nA=1\n", {{"A", "1"}}},
      {"A=first\nA=second\n", {{"A", "second"}}},
      {"export A=1\n", {{"export A", "1"}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A=\n", {{"A", ""}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"", {}},
      {"\xEF\xBB\xBF" "A=1\n", {{"\xEF\xBB\xBF" "A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = load(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // CR LF and LF endings give the same keys.
  EXPECT_EQ(*load("A='x'\r\n# c\r\nB=y\r\n"), *load("A='x'\n# c\nB=y\n"));
}

TEST_F(KeysFileTest, MissingFileIsEmpty) {
  auto got = loadKeys(dir_.Join("absent.env"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(KeysFileTest, LinesUpToOneMiB) {
  // The sum is 2 bytes for "K=", 3 for "sk-" and the limit less 5 for the filler. The carriage
  // return written after it below does not count, or this line would already be one byte too long.
  const std::string secret = "sk-" + std::string(kMaxKeyLineBytes - 5, 'q');  // "K=" + secret is 1 MiB
  auto atLimit = load("A=1\nK=" + secret + "\r\nB=2\n");
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Message();
  EXPECT_EQ(atLimit->at("K"), secret);
  EXPECT_EQ(atLimit->at("B"), "2");

  // One byte more fails the whole load, and the error holds no part of the
  // line: it may be a key.
  auto over = load("A=1\nK=" + secret + "x\r\nB=2\n");
  ASSERT_FALSE(over.has_value());
  // The message gives the line number and the limit, and lines before the bad one do not save the
  // load: "A=1" is lost with it.
  EXPECT_EQ(over.error().Message(), "read provider key file " + path() + ": line 2 is longer than 1048576 bytes");
  EXPECT_THAT(over.error().Message(), Not(HasSubstr("sk-")));

  // A last line without a line break is held to the same limit.
  auto lastLine = load("K=" + secret + "xx");
  ASSERT_FALSE(lastLine.has_value());
  EXPECT_EQ(lastLine.error().Message(), "read provider key file " + path() + ": line 1 is longer than 1048576 bytes");
}

TEST_F(KeysFileTest, WholeFileIsBounded) {
  // Each line is exactly at the line limit, the "=" and name included, so the rule for single
  // lines passes and only the size of the whole file can fail.
  std::string line = "A=" + std::string(kMaxKeyLineBytes - 2, 'k') + "\n";
  std::string text;
  while (text.size() <= kMaxKeyFileBytes) text += line;
  auto got = load(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrFileTooLarge));
  EXPECT_EQ(got.error().Message(), "read provider key file " + path() + ": read " + path() + ": file too large");
}

TEST_F(KeysFileTest, OpenAndReadFailures) {
  // A regular file is used as a directory in the next path, which makes the open itself fail.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("plain"), "A=1\n"));
  auto notDir = loadKeys(dir_.Join("plain") + "/keys.env");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().Message(), "open provider key file " + dir_.Join("plain") + "/keys.env: open " +
                                          dir_.Join("plain") + "/keys.env: not a directory");
  EXPECT_EQ(base::ErrnoOf(notDir.error()), ENOTDIR);

  // A directory can be opened for reading on POSIX systems and fails only when read, so this error
  // speaks of reading where the one above speaks of opening.
  auto dir = loadKeys(dir_.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(),
            "read provider key file " + dir_.path() + ": read " + dir_.path() + ": is a directory");
}

// ---- key slots

ProviderEntry entry(std::string name, std::string keyEnv, bool enabled = true) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.APIKeyEnv = std::move(keyEnv);
  e.Enabled = enabled;
  return e;
}

class KeySlotsTest : public ::testing::Test {
 protected:
  KeySlotsTest() {
    // The lookup reads env_ when it is called, so a test can assign a new map at any point. A
    // missing name gives an empty string, the same as a variable that is set but empty.
    cfg_.seams.lookupEnv = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }
  // Shows each slot as "label=key". The label is the number of the variable, with ".2", ".3" and
  // so on for further keys taken from the same variable.
  std::vector<std::string> labels(const ProviderEntry& e) const {
    std::vector<std::string> out;
    for (const auto& s : keySlots(keySourceOf(cfg_), e)) out.push_back(s.label + "=" + s.key);
    return out;
  }

  Config cfg_;
  KeyMap env_;
};

TEST_F(KeySlotsTest, EnvironmentBeforeFileAndCommaLists) {
  env_ = {{"OR_KEY", ""}, {"OR_KEY_2", "b,c"}};
  cfg_.Keys = {{"OR_KEY", "a,b"}};
  // The empty environment value gives way to the file's "a,b", which makes slots 1 and 1.2. In
  // OR_KEY_2 the "b" is a repeat and is dropped, so "c" is the first new key there and gets the
  // plain label 2.
  EXPECT_THAT(labels(entry("or", "OR_KEY")), ElementsAre("1=a", "1.2=b", "2=c"));
  EXPECT_THAT(resolveKeys(keySourceOf(cfg_), entry("or", " OR_KEY ")), ElementsAre("a", "b", "c"));
}

TEST_F(KeySlotsTest, SlotRules) {
  struct Case {
    std::string name;
    KeyMap env;
    KeyMap file;
    std::vector<std::string> want;
  };
  // The bare name is slot 1, so K_1 is not a variable of its own, and the scan runs on to K_32
  // across gaps. Labels count the keys that are kept: with "x" already known, "x,y,z" in K_2 gives
  // 2=y and 2.2=z.
  const std::vector<Case> cases = {
      {"environment wins over the file", {{"K", "env"}}, {{"K", "file"}}, {"1=env"}},
      {"blank environment value falls back", {{"K", "  \t"}}, {{"K", " file "}}, {"1=file"}},
      {"file only", {}, {{"K", "f1"}, {"K_2", "f2"}}, {"1=f1", "2=f2"}},
      {"no K_1 variable", {{"K_1", "one"}}, {}, {}},
      {"gaps do not stop the scan", {{"K", "a"}, {"K_3", "c"}}, {{"K_32", "z"}}, {"1=a", "3=c", "32=z"}},
      {"K_33 is never read", {{"K_33", "x"}}, {{"K_33", "y"}}, {}},
      {"repeats across variables", {{"K", "a, a ,b"}, {"K_2", "b,a"}}, {}, {"1=a", "1.2=b"}},
      {"empty items dropped", {{"K", ",, a ,,b,"}}, {}, {"1=a", "1.2=b"}},
      {"keys compare byte for byte", {{"K", "a,A"}}, {}, {"1=a", "1.2=A"}},
      {"numbering counts new keys only", {{"K", "x"}, {"K_2", "x,y,z"}}, {}, {"1=x", "2=y", "2.2=z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    cfg_.Keys = c.file;
    EXPECT_EQ(labels(entry("p", "K")), c.want);
  }
  env_ = {{"K", "a"}};
  // A blank variable name means no keys at all, even though the environment holds some.
  EXPECT_TRUE(keySlots(keySourceOf(cfg_), entry("p", "  ")).empty());
}

TEST_F(KeySlotsTest, SeatConfigurationsUseRemoteKeysOnly) {
  env_ = {{"K", "env"}};
  cfg_.Keys = {{"K", "file"}};
  cfg_.RemoteKeys = {{"router", {" r1 ", "r2", " r1 "}}};
  // Remote keys win, kept as they came, under the lower-cased trimmed name.
  EXPECT_THAT(labels(entry(" Router ", "K")), ElementsAre("1= r1 ", "2=r2", "3= r1 "));
  // Without remote keys, a plain configuration still reads its variables...
  EXPECT_THAT(labels(entry("other", "K")), ElementsAre("1=env"));
  // ...and a seat configuration never does.
  cfg_.serverManaged = true;
  EXPECT_TRUE(keySlots(keySourceOf(cfg_), entry("other", "K")).empty());
  cfg_.RemoteKeys["other"] = {};
  // An empty remote list counts as no remote keys, and a seat configuration still does not fall
  // back to the variables.
  EXPECT_TRUE(keySlots(keySourceOf(cfg_), entry("other", "K")).empty());
}

TEST_F(KeySlotsTest, SplitEntryTakesItsOwnSlot) {
  env_ = {{"K", "a,b"}, {"K_2", "c"}};
  // This is the form the split produces: the name is only for show, while keyBase and keyLabel
  // decide which key the entry gets.
  ProviderEntry split = entry("router-1.2", "K");
  split.keyBase = "router";
  split.keyLabel = "1.2";
  EXPECT_THAT(labels(split), ElementsAre("1.2=b"));
  split.keyLabel = "7";
  // A label without a slot gives nothing. The entry does not fall back to another key of the same
  // provider.
  EXPECT_TRUE(keySlots(keySourceOf(cfg_), split).empty());

  // The base name is the one looked up among remote keys.
  cfg_.RemoteKeys = {{"router", {"x", "y"}}};
  split.keyLabel = "2";
  // Remote keys are numbered by their place in the list, so label 2 is "y".
  EXPECT_THAT(labels(split), ElementsAre("2=y"));
}

TEST(KeySlots, ReadsTheProcessEnvironment) {
  // The variable has a name no other test uses, and goes at the end.
  ASSERT_EQ(::setenv("VASTOLIN_TEST_SLOT_KEY_2", " from-env ", 1), 0);
  // No lookup is set on this configuration, so the names are read from the real environment. Its
  // value for the second name wins over the file's and is trimmed.
  Config cfg;
  cfg.Keys = {{"VASTOLIN_TEST_SLOT_KEY", "from-file"}, {"VASTOLIN_TEST_SLOT_KEY_2", "shadowed"}};
  EXPECT_THAT(resolveKeys(keySourceOf(cfg), entry("p", "VASTOLIN_TEST_SLOT_KEY")),
              ElementsAre("from-file", "from-env"));
  ::unsetenv("VASTOLIN_TEST_SLOT_KEY_2");
}

// Only the name itself and name_2 to name_32 as written by number are key
// variables, in the environment and in keys.env alike; a blank one in the
// environment leaves the file's value.
TEST(KeySlots, OnlyNumberedVariablesCountWhereverTheyAre) {
  // Number 3 and the upper end, 32, count; a leading zero, 33, a trailing letter and a longer name
  // do not.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VASTOLIN_TEST_NUM_KEY_3", "env-3"},   {"VASTOLIN_TEST_NUM_KEY_03", "leading-zero"},
      {"VASTOLIN_TEST_NUM_KEY_33", "too-far"}, {"VASTOLIN_TEST_NUM_KEY_2X", "not-a-number"},
      {"VASTOLIN_TEST_NUM_KEYS", "other-name"}, {"VASTOLIN_TEST_NUM_KEY_32", "env-32"},
      {"VASTOLIN_TEST_NUM_KEY_4", "  "}};
  for (const auto& [k, v] : env) ASSERT_EQ(::setenv(k.c_str(), v.c_str(), 1), 0);
  Config cfg;
  cfg.Keys = {{"VASTOLIN_TEST_NUM_KEY_1", "file-one-is-not-the-name"},
              {"VASTOLIN_TEST_NUM_KEY_4", "file-4"},
              {"VASTOLIN_TEST_NUM_KEY_05", "file-leading-zero"},
              {"VASTOLIN_TEST_NUM_KEY_5", "file-5"}};
  // The order follows the variable numbers and not the source, so keys from the file sit between
  // those from the environment.
  EXPECT_THAT(resolveKeys(keySourceOf(cfg), entry("p", "VASTOLIN_TEST_NUM_KEY")),
              ElementsAre("env-3", "file-4", "file-5", "env-32"));
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
}

// ---- the key split

TEST_F(KeySlotsTest, SplitKeyProviders) {
  // The provider that is switched off has two keys on purpose: it must stay one entry, as must
  // those with one key or none.
  env_ = {{"R", "a,b"}, {"R_2", "c"}, {"S", "s"}, {"D", "d1,d2"}};
  std::vector<ProviderEntry> declared = {entry("Router", "R"), entry("solo", "S"), entry("off", "D", false),
                                         entry("nokey", "")};
  auto got = splitKeyProviders(keySourceOf(cfg_), declared);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> shown;
  for (const auto& e : *got) shown.push_back(e.Name + "|" + e.keyBase + "|" + e.keyLabel);
  // The first slot keeps the declared name and the others add a dash and their label. Entries that
  // were not split have an empty base and label.
  EXPECT_THAT(shown, ElementsAre("Router|Router|1", "Router-1.2|Router|1.2", "Router-2|Router|2", "solo||",
                                 "off||", "nokey||"));
  // Every split entry resolves to exactly its own key.
  EXPECT_THAT(resolveKeys(keySourceOf(cfg_), (*got)[0]), ElementsAre("a"));
  EXPECT_THAT(resolveKeys(keySourceOf(cfg_), (*got)[1]), ElementsAre("b"));
  EXPECT_THAT(resolveKeys(keySourceOf(cfg_), (*got)[2]), ElementsAre("c"));
  // For a split entry the declared name is its base; for any other it is the entry's own name.
  EXPECT_EQ((*got)[2].declaredName(), "Router");
  EXPECT_EQ((*got)[3].declaredName(), "solo");
}

TEST_F(KeySlotsTest, SplitRefusesNameClashes) {
  env_ = {{"R", "a,b"}, {"R_2", "c"}};
  struct Case {
    std::vector<ProviderEntry> declared;
    std::string want;
  };
  // Names are compared without regard to case, a disabled provider still holds its name, and it
  // makes no difference whether it is declared before or after the one being split. In the last
  // case the message names the declared provider that took the name, not the derived entry.
  const std::vector<Case> cases = {
      {{entry("router", "R"), entry("Router-2", "", false)},
       "provider \"router\": key 2 would be named \"router-2\", which is already provider \"Router-2\""},
      {{entry("ROUTER-1.2", ""), entry("router", "R")},
       "provider \"router\": key 1.2 would be named \"router-1.2\", which is already provider \"ROUTER-1.2\""},
      // Two providers splitting into the same names clash with each other.
      {{entry("router", "R"), entry("ROUTER", "R")},
       "provider \"ROUTER\": key 1.2 would be named \"ROUTER-1.2\", which is already provider \"router\""},
  };
  for (const Case& c : cases) {
    auto got = splitKeyProviders(keySourceOf(cfg_), c.declared);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// A seat's provider names come partly from its credentials endpoint, which
// cannot know the names derived here: a slot whose usual name is taken
// gives way to the first free one after it instead of failing the split.
TEST_F(KeySlotsTest, SeatSlotsGiveWayToTakenNames) {
  cfg_.serverManaged = true;
  cfg_.RemoteKeys = {{"router", {"a", "b", "c"}}, {"router-2", {"s1", "s2"}}};
  const std::vector<ProviderEntry> declared = {entry("router", "R"), entry("router-2", "ROUTER_2_API_KEY")};
  auto got = splitKeyProviders(keySourceOf(cfg_), declared);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> shown;
  for (const auto& e : *got)
    shown.push_back(e.Name + "|" + e.keyBase + "|" + e.keyLabel + "=" +
                    base::JoinStrings(resolveKeys(keySourceOf(cfg_), e), ","));
  // Slot 2 of "router" would be "router-2", which is declared, so it becomes "router-2-2". That in
  // turn takes the usual name of the second slot of "router-2", which moves on to "router-2-2-2".
  // The keys are still right because they are found by base and label, not by the new names.
  EXPECT_THAT(shown, ElementsAre("router|router|1=a", "router-2-2|router|2=b", "router-3|router|3=c",
                                 "router-2|router-2|1=s1", "router-2-2-2|router-2|2=s2"));

  // Joined again, the slots give the declared providers back.
  EXPECT_EQ(joinKeySlots(*got), declared);
  // Joining entries that were never split changes nothing, so it can be applied to either form.
  EXPECT_EQ(joinKeySlots(declared), declared);
}

TEST(ParseTier, Words) {
  // Only whole words count after trimming and lower-casing: "free tier" is not "free". Any unknown
  // word in the table, like an empty one, gives premium.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Local ", "local"}, {"FREE", "free"}, {"cheap", "cheap"},       {"premium", "premium"},
      {"paid", "premium"},  {"", "premium"},  {"enterprise", "premium"}, {"free tier", "premium"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseTier(in), want) << in;
}

TEST(SplitKeys, TrimsAndDropsEmptyItems) {
  EXPECT_THAT(splitKeys(" a , b,,\tc ,"), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(splitKeys("").empty());
  EXPECT_TRUE(splitKeys(" , ,").empty());
}

}  // namespace
}  // namespace vastolin::gateway
