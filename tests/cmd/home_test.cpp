/*
 * Checks which default paths are chosen for the machine home and the secrets file, with the
 * environment and the user's home passed in as functions so that the real ones play no part.
 */
#include "cmd/home.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vastolin::cmd {
namespace {

// The lambdas keep their own copies, as the parameters are gone once this returns. A name missing
// from env reads as empty, so unset and empty look the same.
homeSources sources(std::map<std::string, std::string> env, std::string userHome) {
  return {.getenv = [env](const std::string& name) { return env.contains(name) ? env.at(name) : ""; },
          .userHome = [userHome] { return userHome; }};
}

TEST(DefaultHomeTest, FirstSourceThatApplies) {
  struct tc {
    std::map<std::string, std::string> env;
    std::string userHome;
    std::string home;
  };
  // VASTOLIN_HOME comes first, then LOCALAPPDATA, then the user's home, and last a relative
  // folder. Values are trimmed and joined without a double slash: " /appdata/ " gives
  // /appdata/Vastolin.
  for (const tc& c : std::vector<tc>{
           {{{"VASTOLIN_HOME", " /srv/vastolin \n"}, {"LOCALAPPDATA", "/appdata"}}, "/home/u", "/srv/vastolin"},
           // Blanks only count as unset.
           {{{"VASTOLIN_HOME", " \t "}, {"LOCALAPPDATA", " /appdata/ "}}, "/home/u", "/appdata/Vastolin"},
           {{{"VASTOLIN_HOME", ""}, {"LOCALAPPDATA", "  "}}, "/home/u", "/home/u/.local/share/vastolin"},
           {{}, "/home/u/", "/home/u/.local/share/vastolin"},
           {{}, "", ".vastolin"},
           // The variable is used as written, relative or not.
           {{{"VASTOLIN_HOME", "rel/home"}}, "", "rel/home"},
       }) {
    EXPECT_EQ(defaultHome(sources(c.env, c.userHome)), c.home);
  }
}

TEST(DefaultHomeTest, SecretsFileUnderOneDrive) {
  EXPECT_EQ(defaultLLMSecretsFile(sources({{"OneDrive", " /od "}}, "/home/u")), "/od/secrets/llms/llms.env");
  EXPECT_EQ(defaultLLMSecretsFile(sources({{"OneDrive", "  "}}, "/home/u")), "/home/u/OneDrive/secrets/llms/llms.env");
  // With no source left the result is empty, unlike the home, which falls back to .vastolin.
  EXPECT_EQ(defaultLLMSecretsFile(sources({}, "")), "");
}

}  // namespace
}  // namespace vastolin::cmd
