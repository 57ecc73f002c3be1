// The refusal bodies upstreams send, kept as files in tests/ai/refusals with
// an index (index.json) of the status each comes with and the class it is
// judged as; "cut" marks a body that breaks off by a reset halfway. A test
// binary that reads them is built with VASTOLIN_REFUSALS_DIR naming that
// folder.
//
// Thread safety: pure functions over files no test writes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef VASTOLIN_REFUSALS_DIR
#error "VASTOLIN_REFUSALS_DIR must name tests/ai/refusals"
#endif

namespace vastolin::ai::testing {

struct RefusalFixture {
  std::string file;
  std::string body;
  int status = 0;
  std::string failure;  // the class as FailureClassName names it
  bool cut = false;
};

// The body kept in file, as the upstream sends it; a missing file fails the
// test.
inline std::string RefusalBody(std::string_view file) {
  const std::string path = std::string(VASTOLIN_REFUSALS_DIR) + "/" + std::string(file);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every row of the index, in its order.
inline std::vector<RefusalFixture> RefusalFixtures() {
  const nlohmann::json index = nlohmann::json::parse(RefusalBody("index.json"), nullptr, false);
  EXPECT_TRUE(index.is_array());
  std::vector<RefusalFixture> out;
  if (!index.is_array()) return out;
  for (const nlohmann::json& row : index) {
    RefusalFixture f;
    f.file = row.value("body", "");
    f.body = RefusalBody(f.file);
    f.status = row.value("status", 0);
    f.failure = row.value("class", "");
    f.cut = row.value("cut", false);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vastolin::ai::testing
