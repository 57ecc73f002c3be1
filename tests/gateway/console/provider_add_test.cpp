/*
 * Checks that providers given as a piece of YAML are inserted into the catalog's text without
 * disturbing the rest of it. AddProviders is run on a temporary home and its result compared byte
 * for byte, both when the entry lands and when it is refused. ReadEntry is tested at the size
 * limit, which AddProviders enforces as well. The last two tests call helpers directly:
 * providerShape, which renders a provider as one line, and nothingChangedOutside, which compares
 * two catalogs by content and so accepts changes of style that the byte comparisons would not.
 */
#include "gateway/console/provider_add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "gateway/config/settings.h"
#include "gateway/console/catalog_home.h"

namespace vastolin::gateway {
namespace {

using namespace internal;
using ::testing::IsEmpty;
using testutil::catalogHome;

// Mixes block and flow items, three quoting styles and comments, all of which parsing and writing
// the YAML anew could alter. The last item ends in a nested list, so the place to insert lies
// below "d-2" and not below the item's last key.
constexpr const char* kAddCatalog =
    "# Vastolin catalog\n"
    "mode: on   # serve\n"
    "providers:\n"
    "  # the local one\n"
    "  - name: alpha\n"
    "    base_url: \"http://127.0.0.1:9/v1\"  # quoted\n"
    "    model: 'a-1'\n"
    "    enabled: true\n"
    "  - {name: beta, base_url: 'http://127.0.0.1:8/v1', priority: 2}\n"
    "  - name: delta\n"
    "    base_url: http://127.0.0.1:6/v1\n"
    "    models:\n"
    "      - d-1\n"
    "      - d-2\n"
    "\n"
    "  # a comment after the last entry stays after the new one\n"
    "walk_budget_sec: 20\n";

// Starts at column 1, as an entry must; the indentation of the catalog's list is added on
// insertion.
constexpr const char* kGamma =
    "- name: gamma\n"
    "  base_url: http://127.0.0.1:7/v1\n"
    "  model: g\n";

// The entry is shifted to the column of the list's dashes. In the first row these stand after two
// spaces, so "- name: gamma" gets two and its base_url line, already indented by two, ends up with
// four.
TEST(ProviderAddTest, TheEntryLandsAfterTheLastItemWithTheListsIndentation) {
  struct tc {
    std::string name;
    std::string catalog;
    std::string entry;
    std::string want;
  };
  // Line ends are settled on the entry's side only: its carriage returns and trailing blank line
  // go, while the catalog keeps its own carriage returns. A catalog without a final line feed gets
  // one before the entry, which would otherwise join the last line. Comments inside an entry are
  // indented with it, but a blank line stays empty. In the literal block row the entry must follow
  // "two", the last line of the block, and precede "# tail".
  for (const tc& c : std::vector<tc>{
           {"comments, quoting and flow items around it stay", kAddCatalog, kGamma,
            "# Vastolin catalog\n"
            "mode: on   # serve\n"
            "providers:\n"
            "  # the local one\n"
            "  - name: alpha\n"
            "    base_url: \"http://127.0.0.1:9/v1\"  # quoted\n"
            "    model: 'a-1'\n"
            "    enabled: true\n"
            "  - {name: beta, base_url: 'http://127.0.0.1:8/v1', priority: 2}\n"
            "  - name: delta\n"
            "    base_url: http://127.0.0.1:6/v1\n"
            "    models:\n"
            "      - d-1\n"
            "      - d-2\n"
            "  - name: gamma\n"
            "    base_url: http://127.0.0.1:7/v1\n"
            "    model: g\n"
            "\n"
            "  # a comment after the last entry stays after the new one\n"
            "walk_budget_sec: 20\n"},
           {"an unindented list, carriage returns in the entry and in the catalog",
            "providers:\r\n- name: a\r\n  base_url: http://a/v1\r\n# end\r\n",
            "- name: b\r\n  base_url: http://b/v1\r\n\r\n",
            "providers:\r\n- name: a\r\n  base_url: http://a/v1\r\n- name: b\n  base_url: http://b/v1\n# end\r\n"},
           {"a last line without a line feed",
            "providers:\n  - name: a\n    base_url: http://a/v1",
            "- name: b\n  base_url: http://b/v1",
            "providers:\n  - name: a\n    base_url: http://a/v1\n  - name: b\n    base_url: http://b/v1\n"},
           {"blank and comment lines of the entry, a literal block last in the list",
            "providers:\n    - name: a\n      base_url: http://a/v1\n"
            "      model: |\n        one\n        two\n# tail\n",
            "# added by hand\n- name: b\n\n  base_url: http://b/v1\n  models: [b-1, b-2]\n",
            "providers:\n    - name: a\n      base_url: http://a/v1\n      model: |\n        one\n        two\n"
            "    # added by hand\n    - name: b\n\n      base_url: http://b/v1\n      models: [b-1, b-2]\n# tail\n"},
           // A folded value has fewer line feeds than lines: the entry lands
           // after its last line, not inside it.
           {"a folded value over two lines last in the list",
            "providers:\n  - name: alpha\n    base_url: http://a/v1\n    model: >\n      first\n      second\n# tail\n",
            kGamma,
            "providers:\n  - name: alpha\n    base_url: http://a/v1\n    model: >\n      first\n      second\n"
            "  - name: gamma\n    base_url: http://127.0.0.1:7/v1\n    model: g\n# tail\n"},
           {"two entries at once", "providers:\n- name: a\n  base_url: http://a/v1\n",
            "- name: b\n  base_url: http://b/v1\n- name: c\n  base_url: http://c/v1\n  enabled: true\n  priority: 9\n",
            "providers:\n- name: a\n  base_url: http://a/v1\n- name: b\n  base_url: http://b/v1\n- name: c\n"
            "  base_url: http://c/v1\n  enabled: true\n  priority: 9\n"},
       }) {
    SCOPED_TRACE(c.name);
    catalogHome h(c.catalog);
    base::Error err = AddProviders(h.home(), c.entry, {});
    ASSERT_FALSE(err) << err.Message();
    // Compares text and not parsed settings, since a lost comment or changed quote would parse to
    // the same values.
    EXPECT_EQ(h.read(), c.want);
    EXPECT_THAT(h.leftovers(), IsEmpty());
  }
}

TEST(ProviderAddTest, RefusalsLeaveTheCatalogByteIdentical) {
  const std::string noBlockList =
      "the catalog has no block-style providers list with an entry to follow, nothing was written";
  const std::string notAList = "entry is not a YAML list of providers (entry line numbers): ";
  struct tc {
    std::string name;
    std::string catalog;
    std::string entry;
    std::string message;
  };
  // A "---" set off by carriage returns gets the message about several documents, not the one
  // about separators. Names are compared without regard to case, against block items (ALPHA), flow
  // items (Beta) and earlier items of the same entry (c, then C). A bare "-" is an item with empty
  // fields, so it fails for its missing name, whereas "[]" holds no item at all. The last four
  // rows lack a block list with an item, so there is no line to insert after and no indentation to
  // copy.
  for (const tc& c : std::vector<tc>{
           {"too large", kAddCatalog, std::string(kGamma) + "# " + std::string(16384, 'x') + "\n",
            "entry is larger than 16384 bytes. Nothing was written"},
           {"document start", kAddCatalog, std::string("---\n") + kGamma,
            "entry holds a YAML document separator: pass one list of providers. Nothing was written"},
           {"document end", kAddCatalog, std::string(kGamma) + "...\n",
            "entry holds a YAML document separator: pass one list of providers. Nothing was written"},
           {"documents apart at a carriage return", kAddCatalog, "- name: x\r---\r- name: y\r",
            "entry holds more than one YAML document. Nothing was written"},
           {"indented list", kAddCatalog, "  - name: x\n    base_url: http://x/v1\n",
            "entry is indented: pass an unindented YAML list whose first line starts at column 1 with \"- name:\", "
            "not a block copied from inside the catalog. Nothing was written"},
           {"indented comment first", kAddCatalog, "\n  # mine\n- name: x\n  base_url: http://x/v1\n",
            "entry is indented: pass an unindented YAML list whose first line starts at column 1 with \"- name:\", "
            "not a block copied from inside the catalog. Nothing was written"},
           {"unknown key", kAddCatalog, "- name: x\n  base_url: http://x/v1\n  api_key: sk-live-1\n",
            notAList + "line 3: field api_key not found in type ProviderEntry"},
           {"value of the wrong type", kAddCatalog, "- name: x\n  base_url: http://x/v1\n  priority: sk-live-1\n",
            notAList + "line 3: cannot unmarshal !!str `<value>` into int"},
           {"a mapping", kAddCatalog, "name: x\nbase_url: http://x/v1\n",
            notAList + "line 1: cannot unmarshal !!map into []ProviderEntry"},
           {"an empty list", kAddCatalog, "[]\n",
            "entry holds no provider; expected a YAML list starting with \"- name:\""},
           {"nothing", kAddCatalog, "# nothing here\n",
            "entry holds no provider; expected a YAML list starting with \"- name:\""},
           {"no base URL", kAddCatalog, "- name: x\n", "entry needs name and base_url"},
           {"a blank name", kAddCatalog, "- name: ' '\n  base_url: http://x/v1\n", "entry needs name and base_url"},
           {"a null item", kAddCatalog, "-\n", "entry needs name and base_url"},
           {"an existing name in other letters", kAddCatalog, "- name: ALPHA\n  base_url: http://x/v1\n",
            "provider \"ALPHA\" already exists"},
           {"a flow entry's name", kAddCatalog, "- name: Beta\n  base_url: http://x/v1\n",
            "provider \"Beta\" already exists"},
           {"one name twice in the entry", kAddCatalog,
            "- name: c\n  base_url: http://x/v1\n- name: C\n  base_url: http://y/v1\n",
            "provider \"C\" already exists"},
           {"no providers list", "mode: on\n", kGamma, noBlockList},
           {"an empty providers list", "providers:\nmode: on\n", kGamma, noBlockList},
           {"a flow providers list", "providers: []\n", kGamma, noBlockList},
           {"a flow list with items", "providers: [{name: a, base_url: http://a}]\n", kGamma, noBlockList},
       }) {
    SCOPED_TRACE(c.name);
    catalogHome h(c.catalog);
    base::Error err = AddProviders(h.home(), c.entry, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // Two rows hold such a value, one under an unknown key and one where a number belongs; neither
    // message may repeat it.
    EXPECT_EQ(err.Message().find("sk-live"), std::string::npos);
    EXPECT_EQ(h.read(), c.catalog);
    EXPECT_THAT(h.leftovers(), IsEmpty());
  }
}

TEST(ProviderAddTest, AnEntryOfExactlyTheLimitIsReadAndAdded) {
  catalogHome h(kAddCatalog);
  std::string entry = std::string(kGamma) + "# ";
  // Fills the comment so that one byte is left for the line feed. The three lines of kGamma and "#
  // " take 61 bytes, so at the limit of 16384 the filler is 16322 bytes long.
  entry += std::string(maxEntryBytes - entry.size() - 1, 'x') + "\n";
  ASSERT_EQ(entry.size(), maxEntryBytes);

  const std::string file = h.path("entry.yaml");
  // The second text is a single byte over the limit. It must be refused as a whole, not cut to
  // 16384 bytes, which would yield a valid entry and hide the loss.
  for (const std::string& text : {entry, entry + "y"}) {
    ASSERT_FALSE(base::WriteFileAtomic(file, text, 0600));
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto read = ReadEntry(fd);
    ::close(fd);
    if (text.size() == maxEntryBytes) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, entry);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), "entry is larger than 16384 bytes. Nothing was written");
    }
  }
  ASSERT_FALSE(base::RemoveFile(file));
  ASSERT_FALSE(AddProviders(h.home(), entry, {}));
  // The model line moves from two spaces to four and the comment from none to two, so the long
  // comment was indented along with the item.
  EXPECT_NE(h.read().find("    model: g\n  # xxx"), std::string::npos);
}

TEST(ProviderAddTest, ShapesQuoteEachField) {
  // The name contains a quote to show that it is escaped, and the model is empty to show that an
  // empty field keeps its place between the bars.
  ProviderEntry e{.Name = "a\"b", .BaseURL = "http://x/v1", .APIKeyEnv = "KEY", .Model = "", .Tier = "free",
                  .Priority = -3, .Enabled = true};
  // With false the line holds name, base URL, model, tier and key variable, in that order and not
  // in the order of the initializer. With true the priority and the enabled flag follow, both
  // unquoted.
  EXPECT_EQ(providerShape(false, e), R"("a\"b"|"http://x/v1"|""|"free"|"KEY")");
  EXPECT_EQ(providerShape(true, e), R"("a\"b"|"http://x/v1"|""|"free"|"KEY"|-3|true)");
  e.Enabled = false;
  EXPECT_EQ(providerShape(true, e), R"("a\"b"|"http://x/v1"|""|"free"|"KEY"|-3|false)");
}

TEST(ProviderAddTest, OnlyTheAddedItemsMayDifferOutsideTheList) {
  const std::string old = "mode: on\nproviders:\n  - name: a\n    base_url: x\nclients: {a: {compression: off}}\n";
  struct tc {
    std::string name;
    std::string next;
    // How many items at the end of the new list count as added; the items before them must equal
    // the old list.
    size_t added;
    std::string message;  // empty: passes
  };
  // The old list has one item. In the restyled row the new one has two and added is 1, so "{}" is
  // set aside and the other compared with the old item: key order, flow style and quotes do not
  // matter. Types do, so a mode of 1 is not the text "on". With added at 2 and one item in the
  // list, the count cannot fit and the landing message comes instead. A repeated key is refused
  // like broken YAML, as neither can be compared.
  for (const tc& c : std::vector<tc>{
           {"one item added", old + "providers2: 1\n", 0, "the entry would change the catalog outside itself"},
           {"restyled and reordered",
            "clients:\n  a:\n    compression: 'off'\nproviders: [{base_url: x, name: a}, {}]\nmode: \"on\"\n", 1, ""},
           {"an item added and a setting changed",
            "mode: off\nproviders:\n  - name: a\n    base_url: x\n  - name: b\nclients: {a: {compression: off}}\n", 1,
            "the entry would change the catalog outside itself"},
           {"a number where a text stood",
            "mode: 1\nproviders:\n  - name: a\n    base_url: x\n  - b\nclients: {a: {compression: off}}\n", 1,
            "the entry would change the catalog outside itself"},
           {"an old item changed",
            "mode: on\nproviders:\n  - name: a\n    base_url: y\n  - b\nclients: {a: {compression: off}}\n", 1,
            "the entry would change the catalog outside itself"},
           {"fewer items than added", old, 2, "the entry would not land in the providers list"},
           {"no list", "mode: on\n", 1, "the entry would not land in the providers list"},
           {"unparseable", "mode: [\n", 1, "the document could not be compared after the change"},
           {"a repeated key", old + "mode: on\n", 0, "the document could not be compared after the change"},
       }) {
    // A pass yields an error with an empty message, so this one comparison serves both outcomes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nothingChangedOutside(old, c.next, c.added).Message(), c.message);
  }
}

}  // namespace
}  // namespace vastolin::gateway
