// Tool outputs of the three shapes the compressors are for: a long service
// log with one failure, a large JSON array and a long diff.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vastolin::compress::fixtures {

// Requests served once a second and one failure at second 50.
inline std::string serviceLog() {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    if (i == 50) {
      log += "10:00:50 ERROR: request 50 failed: exit status 1\n";
    } else {
      log += fmt::format("10:00:{:02} INFO: request {} served ok\n", i, i);
    }
  }
  return log;
}

// 100 small records, indented as a tool would print them.
inline nlohmann::json largeArray() {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) items.push_back({{"id", i}, {"name", fmt::format("item <{}>", i)}, {"tags", {"a", "b"}}});
  return items;
}
inline std::string largeArrayText() { return largeArray().dump(2); }

// One change in the middle of twenty context lines.
inline std::string longDiff() {
  std::string d = "diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n--- a/f.txt\n+++ b/f.txt\n@@ -1,21 +1,21 @@";
  for (int i = 1; i <= 10; ++i) d += fmt::format("\n line {}", i);
  d += "\n-old\n+new";
  for (int i = 11; i <= 20; ++i) d += fmt::format("\n line {}", i);
  return d;
}

}  // namespace vastolin::compress::fixtures
