/*
 * Checks that switching, editing and removing a provider in a YAML catalog touches just the bytes
 * it has to, and that a refused edit leaves the text as it was. Table cases pair an edit with an
 * expected message or text, and runEditCases plays each one against a catalog home of its own, so
 * cases share no state. Expected texts are mostly cut from the starting catalog by editedText, so
 * comments, blank lines and quoting are compared too. The later tests skip the file and call the
 * read-back comparison, the item lookup and the scalar locator directly on strings.
 */
#include "gateway/console/provider_edits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/yaml.h"
#include "gateway/console/catalog_home.h"

namespace vastolin::gateway {
namespace {

using namespace internal;
using ::testing::IsEmpty;
using testutil::catalogHome;

// Entries in every form an edit meets: quoted values with escapes, comments
// behind values and between entries, a flow entry, a block scalar, a value
// on the line after its key, a tagged value and a dash on a line of its own.
constexpr const char* kEditCatalog =
    "# catalog\n"
    "providers:\n"
    "  # first\n"
    "  - name: alpha\n"
    "    base_url: \"http://127.0.0.1:9/v1?q=\\\"x\\\"\"   # escaped quotes\n"
    "    model: 'it''s'\n"
    "    enabled: true # keep me\n"
    "    tier: free\n"
    "  - name: Beta\n"
    "    base_url: http://127.0.0.1:8/v1\n"
    "    enabled: false\n"
    "    # Beta's own comment\n"
    "\n"
    "  # between\n"
    "  - {name: flowy, base_url: 'http://f/v1', enabled: true}\n"
    "  - name: blocky\n"
    "    base_url: http://b/v1\n"
    "    model: |\n"
    "      m\n"
    "  - name: nextline\n"
    "    base_url:\n"
    "      http://n/v1\n"
    "    enabled: !!bool true\n"
    "  -\n"
    "    name: lonely\n"
    "    base_url: http://l/v1\n"
    "    enabled: false\n"
    "walk_budget_sec: 20\n";

// Two entries whose names differ in letter case only.
constexpr const char* kTwinCatalog =
    "providers:\n"
    "  - name: dup\n"
    "    base_url: http://a/v1\n"
    "    enabled: false\n"
    "  - name: DUP\n"
    "    base_url: http://b/v1\n"
    "    enabled: true\n";

// text with its one occurrence of from replaced by to.
std::string editedText(std::string text, const std::string& from, const std::string& to) {
  // The text to replace has to carry enough context to be unique: "enabled: false" stands under
  // both Beta and lonely, so cases add the following comment line or the preceding URL to it.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Starting at + 1 also catches an overlapping second match. When nothing was found, npos + 1
  // wraps to 0 and this search finds nothing either, so a missing text fails just the check above
  // and comes back unchanged.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " is not unique";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The outcome of one edit: the message of its refusal, or the new text.
struct editCase {
  // Cases fill these fields by position, so one that brings its own catalog has to give message
  // and want first. That is why refusals on another catalog carry an empty want.
  std::string name;
  // Held back as a function because the home directory exists only once runEditCases has set it up
  // for the case.
  std::function<base::Error(const std::string& home)> edit;
  std::string message{};  // empty: the edit succeeds
  // Read only when message is empty. After a refusal the file is compared with catalog instead, so
  // a want given there would go unnoticed.
  std::string want{};     // the catalog afterwards
  std::string catalog = kEditCatalog;
};

// Plays each case on a fresh home and checks three things: the message, the full text of the
// catalog, and that the edit left no stray files behind. The checks are EXPECTs, so a failing case
// doesn't stop the ones after it.
void runEditCases(const std::vector<editCase>& cases) {
  for (const editCase& c : cases) {
    SCOPED_TRACE(c.name);
    catalogHome h(c.catalog);
    base::Error err = c.edit(h.home());
    EXPECT_EQ(err.Message(), c.message);
    // A refusal has to leave the starting text intact byte for byte, not merely equal in meaning.
    EXPECT_EQ(h.read(), c.message.empty() ? c.want : c.catalog);
    EXPECT_THAT(h.leftovers(), IsEmpty());
  }
}

// The arguments are captured by value because the returned function runs long after this call has
// ended, when the case table is played. A capture by reference would dangle.
auto toggleEdit(std::string name, bool on) {
  return [=](const std::string& home) { return SetProviderEnabled(home, name, on, {}); };
}
// Fields not set in e are left as the catalog has them. An e with none set is refused with
// "nothing to change".
auto fieldEdit(std::string name, ProviderEdit e) {
  return [=](const std::string& home) { return EditProvider(home, name, e, {}); };
}
auto removeEdit(std::string name) {
  return [=](const std::string& home) { return RemoveProvider(home, name, {}); };
}

TEST(ProviderEditTest, EnablingAndDisablingChangesOnlyTheValuesBytes) {
  // The twin cases show that the edit goes to the first match while the check afterwards looks at
  // the second as well. Enabling "Dup" turns dup from false to true, DUP is already true, and the
  // edit passes. With both true, disabling changes dup alone, DUP still reads true, and the edit
  // is refused as not having taken effect.
  runEditCases({
      {"a comment behind the value stays", toggleEdit("alpha", false), "",
       editedText(kEditCatalog, "enabled: true # keep me", "enabled: false # keep me")},
      {"the name in other letters", toggleEdit("beta", true), "",
       editedText(kEditCatalog, "    enabled: false\n    # Beta's", "    enabled: true\n    # Beta's")},
      {"a flow entry's plain value", toggleEdit("FLOWY", false), "",
       editedText(kEditCatalog, "'http://f/v1', enabled: true}", "'http://f/v1', enabled: false}")},
      {"the same state again", toggleEdit("lonely", false), "", kEditCatalog},
      {"a tagged value", toggleEdit("nextline", false), "the enabled value is not a plain true/false, nothing was written"},
      {"no enabled key", toggleEdit("blocky", true),
       "no such provider with an enabled value in the catalog, nothing was written"},
      {"no such provider", toggleEdit("omega", true), "no such provider in the catalog, nothing was written"},
      {"the first of two twins, the second already so", toggleEdit("Dup", true), "",
       editedText(kTwinCatalog, "http://a/v1\n    enabled: false", "http://a/v1\n    enabled: true"), kTwinCatalog},
      {"the first of two twins, the second not so", toggleEdit("Dup", false),
       "the edit did not take effect. Nothing was written",
       "", editedText(kTwinCatalog, "http://a/v1\n    enabled: false", "http://a/v1\n    enabled: true")},
  });

  // A quoted value does not even decode as a flag: the catalog is refused
  // as it stands.
  catalogHome quoted("providers:\n  - name: q\n    base_url: http://q/v1\n    enabled: \"true\"\n");
  EXPECT_EQ(SetProviderEnabled(quoted.home(), "q", false, {}).Message(),
            quoted.path() +
                " is already unparseable, nothing was written: line 4: cannot unmarshal !!str `<value>` into bool");
}

TEST(ProviderEditTest, EditsReplaceWholeValuesOrAddLinesAfterTheEntry) {
  // Quotes are chosen by what the new value would mean without them. "it's new" stays plain,
  // "true" would read as a flag and gets double quotes, and "a: b # c" holds a key separator and a
  // comment start, so it gets single quotes. In the case with three fields, tier is replaced where
  // it stands, while api_key_env and priority are added below it in that order.
  runEditCases({
      {"a double-quoted value with escaped quotes", fieldEdit("alpha", {.BaseURL = "http://new/v1"}), "",
       editedText(kEditCatalog, "base_url: \"http://127.0.0.1:9/v1?q=\\\"x\\\"\"   # escaped",
                  "base_url: http://new/v1   # escaped")},
      {"a single-quoted value with a doubled quote", fieldEdit("alpha", {.Model = "it's new"}), "",
       editedText(kEditCatalog, "model: 'it''s'", "model: it's new")},
      {"values that need quotes", fieldEdit("alpha", {.Model = "true", .Tier = "a: b # c"}), "",
       editedText(editedText(kEditCatalog, "model: 'it''s'", "model: \"true\""), "tier: free",
                  "tier: 'a: b # c'")},
      {"a missing key gets a line after the entry's last line, before its comment",
       fieldEdit("BETA", {.Model = "m-2"}), "",
       editedText(kEditCatalog, "    enabled: false\n    # Beta's",
                  "    enabled: false\n    model: m-2\n    # Beta's")},
      {"missing keys in field order, present ones in place",
       fieldEdit("alpha", {.Tier = "cheap", .APIKeyEnv = "ALPHA_KEY", .Priority = -1}), "",
       editedText(kEditCatalog, "    tier: free\n", "    tier: cheap\n    api_key_env: ALPHA_KEY\n    priority: -1\n")},
      {"a block scalar", fieldEdit("blocky", {.Model = "m"}), "cannot locate the model value, nothing was written"},
      {"a value on the next line", fieldEdit("nextline", {.BaseURL = "http://n2/v1"}),
       "the base_url value is not on its key's line, nothing was written"},
      {"a flow entry", fieldEdit("flowy", {.Tier = "free"}),
       "the entry is written in flow style and cannot be edited in place, nothing was written"},
      {"no such provider", fieldEdit("omega", {.Tier = "free"}), "no such provider in the catalog, nothing was written"},
      {"nothing to change", fieldEdit("alpha", {}), "nothing to change"},
      {"a value of two lines", fieldEdit("alpha", {.Model = "a\nb"}), "a value cannot be written as a single-line scalar"},
      {"a value that is not UTF-8", fieldEdit("alpha", {.Model = "\xff"}),
       "a value cannot be written as a single-line scalar"},
  });
}

TEST(ProviderEditTest, AValueThatNeedsTwoLinesIsRefusedBeforeTheLock) {
  catalogHome h(kEditCatalog);
  // The lock file is in place before the edit. Getting the message about the value, rather than
  // one about the lock, shows that the values are checked first.
  ASSERT_FALSE(base::WriteFileExclusive(h.path("ai.yaml.lock"), "", 0600));
  EXPECT_EQ(EditProvider(h.home(), "alpha", {.Model = "a\nb"}, {}).Message(),
            "a value cannot be written as a single-line scalar");
  // An edit without fields is turned down at the same early stage, with the lock file still there.
  EXPECT_EQ(EditProvider(h.home(), "alpha", {}, {}).Message(), "nothing to change");
}

TEST(ProviderEditTest, RemovingDeletesTheEntrysLinesOnly) {
  // Removal takes the lines from the dash to the last content line, so Beta's comment and the
  // blank line below it stay. Removing one twin leaves the other answering to the same name, which
  // counts as still present. Taking out the only entry keeps the providers key, now without a
  // value.
  runEditCases({
      {"the first of several", removeEdit("alpha"), "",
       editedText(kEditCatalog,
                  "  - name: alpha\n"
                  "    base_url: \"http://127.0.0.1:9/v1?q=\\\"x\\\"\"   # escaped quotes\n"
                  "    model: 'it''s'\n"
                  "    enabled: true # keep me\n"
                  "    tier: free\n",
                  "")},
      {"comments after the last content line stay", removeEdit("beta"), "",
       editedText(kEditCatalog, "  - name: Beta\n    base_url: http://127.0.0.1:8/v1\n    enabled: false\n", "")},
      {"a block scalar last", removeEdit("blocky"), "",
       editedText(kEditCatalog, "  - name: blocky\n    base_url: http://b/v1\n    model: |\n      m\n", "")},
      {"a flow entry", removeEdit("flowy"), "cannot locate the entry, nothing was written"},
      {"a lone dash", removeEdit("lonely"), "cannot locate the entry's marker, nothing was written"},
      {"no such provider", removeEdit("omega"), "no such provider in the catalog, nothing was written"},
      {"the first of two twins", removeEdit("DUP"), "the provider is still present. Nothing was written", "",
       kTwinCatalog},
      {"the only entry", removeEdit("solo"), "", "providers:\n# end\n",
       "providers:\n  - name: solo\n    base_url: http://s/v1\n# end\n"},
  });
}

// An entry whose last value runs over several lines, between a neighbour
// whose plain last value would take up any of its lines left behind and one
// that follows it after comments and blank lines.
std::string aroundOdd(const std::string& odd, const std::string& gap) {
  // With odd empty this is the text expected after a removal, and gap has to survive it. Were a
  // line such as "      second" left behind, YAML would fold it into the value above, and
  // api_key_env would read "LOCAL_KEY second".
  return "# catalog\n"
         "providers:\n"
         "  - name: local\n"
         "    base_url: http://127.0.0.1:9/v1\n"
         "    api_key_env: LOCAL_KEY\n" +
         odd + gap +
         "  - name: tail\n"
         "    base_url: http://127.0.0.1:7/v1\n"
         "walk_budget_sec: 20\n";
}
// baseURL is only the port in the URL, "8" unless given. last has to be indented like the other
// keys and end in a newline, since the gap or an added field follows it directly.
std::string oddEntry(const std::string& enabled, const std::string& last, const std::string& baseURL = "8") {
  return "  - name: odd\n    base_url: http://127.0.0.1:" + baseURL + "/v1\n    enabled: " + enabled + "\n" + last;
}

TEST(ProviderEditTest, AnEntryEndsAtTheLastLineOfItsContent) {
  struct shape {
    // last belongs to the entry and goes with it, while gap lies outside and stays through every
    // edit.
    std::string name, last, gap;
  };
  // The indicator after > or | decides where blank lines belong. With >+ the blank line is part of
  // the value, so it sits in last and is removed with the entry. The other block scalars don't
  // keep trailing blank lines, so those sit in gap.
  const std::vector<shape> shapes = {
      {"folded", "    notes: >\n      first\n      second\n", ""},
      {"folded, a comment and a blank line after", "    notes: >\n      first\n      second\n",
       "    # odd's comment\n\n"},
      {"folded, keeping its blank last line", "    notes: >+\n      first\n      second\n\n", "  # between\n"},
      {"literal, blank lines after", "    notes: |\n      first\n      second\n", "\n\n"},
      {"literal, stripped", "    notes: |-\n      first\n      second\n", "\n  # between\n"},
      {"plain over lines", "    notes: first\n      second\n      third\n", ""},
      {"plain over lines, a comment after", "    notes: first\n      second\n", "    # comment\n\n"},
      {"double-quoted over lines", "    notes: \"first\n      second\"\n", ""},
      {"single-quoted over lines", "    notes: 'first\n      second'\n", "\n"},
      {"a folded item of a list", "    models:\n      - m-1\n      - >\n        m-2\n        wide\n", ""},
  };
  // Ten shapes with five edits each make 50 cases.
  std::vector<editCase> cases;
  for (const shape& s : shapes) {
    // The expected text comes before the starting one, following the field order of editCase.
    cases.push_back({s.name + ": remove", removeEdit("odd"), "", aroundOdd("", s.gap),
                     aroundOdd(oddEntry("false", s.last), s.gap)});
    cases.push_back({s.name + ": enable", toggleEdit("odd", true), "", aroundOdd(oddEntry("true", s.last), s.gap),
                     aroundOdd(oddEntry("false", s.last), s.gap)});
    // Starts from true, so that disabling really has a value to change.
    cases.push_back({s.name + ": disable", toggleEdit("odd", false), "", aroundOdd(oddEntry("false", s.last), s.gap),
                     aroundOdd(oddEntry("true", s.last), s.gap)});
    // The port goes from 8 to 6 above the long value, whose lines must come through untouched.
    cases.push_back({s.name + ": edit a field in place", fieldEdit("odd", {.BaseURL = "http://127.0.0.1:6/v1"}), "",
                     aroundOdd(oddEntry("false", s.last, "6"), s.gap), aroundOdd(oddEntry("false", s.last), s.gap)});
    // The new key goes after the last content line and before the gap. In the >+ shape that is
    // below the kept blank line, which would otherwise drop out of the value. In the list shape
    // the existing "models" must not be taken for "model".
    cases.push_back({s.name + ": edit adds a field", fieldEdit("odd", {.Model = "m-3"}), "",
                     aroundOdd(oddEntry("false", s.last + "    model: m-3\n"), s.gap),
                     aroundOdd(oddEntry("false", s.last), s.gap)});
  }
  runEditCases(cases);
}

// A value that keeps its blank last lines takes up the blank lines that come
// to follow it: an edit that would change a neighbour so is refused.
TEST(ProviderEditTest, AnEditThatWouldChangeANeighbourIsRefused) {
  // Here local's notes read "kept" and one newline. With odd gone, the blank line before
  // walk_budget_sec would follow them directly and |+ would keep it, giving two newlines.
  const std::string catalog =
      "providers:\n"
      "  - name: local\n"
      "    base_url: http://127.0.0.1:9/v1\n"
      "    notes: |+\n"
      "      kept\n"
      "  - name: odd\n"
      "    base_url: http://127.0.0.1:8/v1\n"
      "\n"
      "walk_budget_sec: 20\n";
  runEditCases({{"removing the entry before a blank line", removeEdit("odd"),
                 "the edit would alter the existing provider \"local\". Nothing was written", "", catalog}});
}

TEST(ProviderEditTest, TheReadBackComparesEverythingButTheEdit) {
  // Each next text is compared with this one by parsed content, so quoting, flow style and key
  // order don't count.
  const std::string old =
      "mode: on\n"
      "providers:\n"
      "  - name: a\n"
      "    base_url: x\n"
      "    notes: one\n"
      "  - name: b\n"
      "    base_url: y\n"
      "    enabled: false\n";
  struct tc {
    std::string name;
    std::string next;
    // Tells the comparison to expect the entry to be gone, with the remaining provider still equal
    // to its old self.
    bool removed;
    std::string message;  // empty: passes
  };
  for (const tc& c : std::vector<tc>{
           {"the written key changed, the rest restyled",
            "mode: 'on'\nproviders: [{name: a, base_url: x, notes: one}, {base_url: y, name: b, enabled: true}]\n",
            false, ""},
           {"the entry removed", "mode: on\nproviders:\n  - name: a\n    base_url: x\n    notes: one\n", true, ""},
           {"another provider changed",
            "mode: on\nproviders:\n  - name: a\n    base_url: x\n    notes: one two\n  - name: b\n    base_url: y\n"
            "    enabled: true\n",
            false, "the edit would alter the existing provider \"a\""},
           {"another provider changed by a removal", "mode: on\nproviders:\n  - name: a\n    base_url: x\n", true,
            "the edit would alter the existing provider \"a\""},
           {"another value of the edited provider",
            "mode: on\nproviders:\n  - name: a\n    base_url: x\n    notes: one\n  - name: b\n    base_url: z\n"
            "    enabled: true\n",
            false, "the edit would change other values of the edited provider"},
           {"a setting outside the list",
            "mode: off\nproviders:\n  - name: a\n    base_url: x\n    notes: one\n  - name: b\n    base_url: y\n"
            "    enabled: true\n",
            false, "the edit would change the catalog outside the providers list"},
           {"an item too many", old + "  - name: c\n", false, "the edit would change the provider count"},
           {"unparseable", "mode: [\n", false, "the document could not be compared after the change"},
       }) {
    SCOPED_TRACE(c.name);
    // Index 1, counted from zero, is provider b, and "enabled" is the one key of it that may
    // differ. That is why turning base_url from y to z is refused even though enabled changed as
    // intended. The messages lack the "Nothing was written" that they carry when they come out of
    // a full edit.
    EXPECT_EQ(othersUnchanged(old, c.next, 1, c.removed, {"enabled"}).Message(), c.message);
  }
}

TEST(ProviderEditTest, TheItemIsFoundByNameInAnyLetterCase) {
  auto item = providerItem(kEditCatalog, "LONELY");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->line, 25);
  EXPECT_EQ(item->Get("base_url")->value, "http://l/v1");
  EXPECT_EQ(providerItem("- a\n", "a").error().Message(), "no such provider in the catalog, nothing was written");
  // Empty text and text that doesn't parse give the same message.
  EXPECT_EQ(providerItem("", "a").error().Message(), "the catalog is not a YAML mapping, nothing was written");
  EXPECT_EQ(providerItem("a: [\n", "a").error().Message(), "the catalog is not a YAML mapping, nothing was written");
}

TEST(ProviderEditTest, ScalarSpansIncludeTheirQuotes) {
  struct tc {
    std::string doc;                                  // "k: <value>" on its first line
    // Byte offsets, the start included and the end not, with quotes counted in. In "k: 'it''s' #
    // c" the value starts at 3 and its seven characters end before 10. Without a value, the scalar
    // can't be replaced within its line, for example because it goes on below, has a tag or is a
    // flow list.
    std::optional<std::pair<size_t, size_t>> span;  // of the value in that line
  };
  for (const tc& c : std::vector<tc>{
           {"k: plain value # c\n", std::pair<size_t, size_t>{3, 14}},
           {"k: \"a\\\"b\\\\\" # c\n", std::pair<size_t, size_t>{3, 11}},
           {"k: 'it''s' # c\n", std::pair<size_t, size_t>{3, 10}},
           {"k: ''\n", std::pair<size_t, size_t>{3, 5}},
           {"k: \"two\n  lines\"\n", std::nullopt},
           {"k: 'two\n  lines'\n", std::nullopt},
           {"k: !!str tagged\n", std::nullopt},
           {"k: |\n  block\n", std::nullopt},
           {"k: >\n  folded\n", std::nullopt},
           {"k: [flow]\n", std::nullopt},
           {"k: plain\n  continued\n", std::nullopt},
       }) {
    SCOPED_TRACE(c.doc);
    auto doc = base::ParseYAML(c.doc);
    ASSERT_TRUE(doc.has_value());
    // The children of a mapping alternate between key and value, so index 1 is the value of k.
    const base::YAMLNode& value = doc->Root()->children[1];
    // Only the first line is passed, newline included, while the node describes the whole value.
    // That is how "k: plain" followed by "continued" can be told from a value that ends on its
    // line.
    EXPECT_EQ(scalarSpan(c.doc.substr(0, c.doc.find('\n') + 1), value), c.span);
  }
  // A node whose column lies beyond the end of the line: column 40 in a line of five bytes has to
  // give no span instead of reading past the text.
  base::YAMLNode far;
  far.value = "x";
  far.column = 40;
  EXPECT_EQ(scalarSpan("k: x\n", far), std::nullopt);
}

}  // namespace
}  // namespace vastolin::gateway
