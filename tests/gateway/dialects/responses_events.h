// Reading a Responses event stream back in tests: the frames split into
// their event types and JSON objects, with every frame's form checked.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vastolin::gateway::testing {

struct responsesEvent {
  std::string type;
  nlohmann::json data;
};

// The events of a stream body: each frame "event: <type>\ndata: <json>\n\n",
// whose object repeats its type. A frame of another form fails the test.
inline std::vector<responsesEvent> readResponsesEvents(std::string_view body) {
  std::vector<responsesEvent> events;
  while (!body.empty()) {
    const size_t end = body.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated frame: " << body;
      break;
    }
    const std::string_view frame = body.substr(0, end);
    body.remove_prefix(end + 2);
    const size_t nl = frame.find('\n');
    if (!frame.starts_with("event: ") || nl == std::string_view::npos ||
        !frame.substr(nl + 1).starts_with("data: ")) {
      ADD_FAILURE() << "bad frame: " << frame;
      continue;
    }
    responsesEvent e;
    e.type = std::string(frame.substr(7, nl - 7));
    e.data = nlohmann::json::parse(frame.substr(nl + 7), nullptr, false);
    EXPECT_FALSE(e.data.is_discarded()) << frame;
    EXPECT_EQ(e.data.value("type", ""), e.type) << frame;
    events.push_back(std::move(e));
  }
  return events;
}

inline std::vector<std::string> eventTypes(const std::vector<responsesEvent>& events) {
  std::vector<std::string> types;
  for (const responsesEvent& e : events) types.push_back(e.type);
  return types;
}

// Whether the sequence numbers run 0, 1, 2, ... without a gap.
inline bool numberedInOrder(const std::vector<responsesEvent>& events) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].data.value("sequence_number", int64_t{-1}) != static_cast<int64_t>(i)) return false;
  return true;
}

}  // namespace vastolin::gateway::testing
