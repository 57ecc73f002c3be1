/*
 * Pins which client model names count as aliases, once trimmed and without regard to case, and how
 * an alias hands the choice to the route's model.
 */
#include "ai/model.h"

#include <gtest/gtest.h>

namespace vastolin::ai {

namespace {

TEST(ClientModelAlias, AliasesIgnoreCaseAndBlanks) {
  struct Case {
    const char* model;
    bool alias;
  };
  // Names match whole: "auto2" and "brov/auto/" are one character away from an alias and stay
  // ordinary models.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"AUTO", true},
      {"  Brov/Auto ", true},
      {"best-coding", true},
      {"stub", true},
      {"lunderby/auto/best-coding", true},
      {"auto/best-coding", true},
      {"vastolin/auto", false},
      {"llama-3.3-70b", false},
      {"auto2", false},
      {"brov/auto/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientModelAlias(c.model), c.alias) << '"' << c.model << '"';
}

TEST(ResolveUpstreamModel, RequestModelWinsUnlessAlias) {
  EXPECT_EQ(ResolveUpstreamModel("  gpt-4o  ", "llama"), "gpt-4o");
  EXPECT_EQ(ResolveUpstreamModel("auto", "  llama-3 "), "llama-3");
  EXPECT_EQ(ResolveUpstreamModel("", " x "), "x");
  // Blank on both sides gives an empty name.
  EXPECT_EQ(ResolveUpstreamModel(" ", " "), "");
  // A non-alias request model replaces the route's model even when blank
  // entries are involved.
  EXPECT_EQ(ResolveUpstreamModel("m", ""), "m");
}

}  // namespace
}  // namespace vastolin::ai
