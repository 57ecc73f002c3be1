// Replays the seed corpus of the fuzz targets (corpus/<kind>/) through the
// checks the targets make, so that every build runs them.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "compress/wire_check.h"

namespace vastolin::compress {
namespace {

TEST(FuzzCorpus, EverySeedKeepsTheRewriteProperties) {
  for (std::string_view kind : {"chat", "anthropic", "responses"}) {
    const std::filesystem::path dir = std::filesystem::path(VASTOLIN_COMPRESS_CORPUS) / kind;
    size_t seeds = 0, rewritten = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string body = bytes.str();
      ++seeds;
      EXPECT_EQ(fixtures::checkEveryOption(kind, body), "") << entry.path();
      auto r = PrepareWire(kind, body, fixtures::checkedOptions().front());
      if (r && !r->Body.empty()) ++rewritten;
    }
    EXPECT_GE(seeds, 3u) << dir;
    // Some seeds must be rewritten, or the checks of splices see nothing.
    EXPECT_GE(rewritten, 1u) << dir;
  }
}

}  // namespace
}  // namespace vastolin::compress
