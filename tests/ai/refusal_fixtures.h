// The refusal bodies upstreams send, kept as files in tests/ai/refusals with
// an index (index.json) of the status each comes with, the class it is
// judged as and what the router must make of it on the first of two routes
// of one model: whether the walk fails over or ends, what cools (the route,
// the whole provider or nothing), for how long and with which reason,
// whether the provider is put behind the others for later requests,
// whether the provider's next key is tried, the ledger word of the
// attempt, and the status the client gets when every route refuses alike.
// "tools" marks a body that answers a request offering a tool; "cut" marks
// a body that breaks off by a reset halfway; "one_model" marks a refused key
// whose words name the one model it may not use, so that the tool probe
// goes on to the key's next model. A test binary that reads them
// is built with VASTOLIN_REFUSALS_DIR naming that folder.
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

// The model of the route that the table's refusals answer, which a refusal
// may name.
inline constexpr std::string_view kRefusalTableModel = "qwen2.5-coder:7b";

struct RefusalFixture {
  std::string file;
  std::string body;
  int status = 0;
  std::string failure;  // the class as FailureClassName names it
  bool cut = false;
  bool tools = false;  // answers a request that offers a tool
  bool oneModel = false;  // a refused key's words name the one model refused
  bool endsWalk = false;
  std::string cools;  // "route", "provider" or "none"
  int coolSec = 0;
  std::string coolReason;  // the cooldown reason, when something cools
  bool demotes = false;    // the provider's last outcome is a failure
  bool rotates = false;    // the provider's next key is tried
  std::string ledger;      // the attempt row's outcome
  int alone = 0;           // the client's status when every route refuses alike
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
    f.tools = row.value("tools", false);
    f.oneModel = row.value("one_model", false);
    const std::string walk = row.value("walk", "");
    EXPECT_TRUE(walk == "end" || walk == "fail-over") << f.file;
    f.endsWalk = walk == "end";
    f.cools = row.value("cool", "");
    EXPECT_TRUE(f.cools == "route" || f.cools == "provider" || f.cools == "none") << f.file;
    f.coolSec = row.value("cool_sec", 0);
    f.coolReason = row.value("reason", "");
    f.demotes = row.value("demotes", false);
    f.rotates = row.value("rotates", false);
    f.ledger = row.value("ledger", "");
    f.alone = row.value("alone", 0);
    EXPECT_FALSE(f.ledger.empty()) << f.file;
    EXPECT_NE(f.alone, 0) << f.file;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vastolin::ai::testing
