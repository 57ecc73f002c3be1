// Handing an upstream's event stream to a writer in tests as the relay
// hands it on (ai/providers_stream.cpp): line by line, each with its own
// ending, a data line's chunk with the step the stream's answer reader read
// in it, every other line (a comment, an event name, a blank line, an empty
// data line, the end marker) without one. The writers after the relay read
// only the steps, so a test that wrote the bytes alone would show them
// nothing.
//
// Thread safety: one feed belongs to one test's stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/answer_reader.h"
#include "ai/types.h"
#include "base/error.h"
#include "base/text.h"

namespace vastolin::gateway::testing {

class stepFeed {
 public:
  // offered names the functions the request offered, as the relay's reader
  // is told them.
  explicit stepFeed(ai::Writer& dst, std::vector<std::string> offered = {})
      : dst_(dst), reader_(std::move(offered)) {}

  // Hands on the lines of bytes, the bytes after the last line feed as a
  // line of their own, as at the end of a body. Stops at the writer's first
  // error, and at a chunk the reader cannot read, with the reader's error
  // (the relay ends the attempt there, so the writer never sees the line).
  base::Error operator()(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      if (base::Error err = line(bytes.substr(0, end))) return err;
      bytes.remove_prefix(end);
    }
    return {};
  }

  // One whole line.
  base::Error line(std::string_view l) {
    std::string_view text = l;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::shared_ptr<const ai::StreamStep> step;
    if (text.starts_with("data:")) {
      const std::string_view payload = base::TrimSpace(text.substr(5));
      if (!payload.empty() && payload != "[DONE]") {
        auto got = reader_.Read(payload);
        if (!got) return got.error();
        step = std::make_shared<const ai::StreamStep>(std::move(*got));
      }
    }
    return dst_.WriteLine(l, step);
  }

  // The answer the fed chunks carried, as the relay's attempt returns it.
  ai::Answer answer() const { return reader_.Sofar(); }
  // The walk's response of that answer, for a stream writer's finish.
  ai::Response response() const {
    ai::Response r;
    r.Answer = answer();
    return r;
  }

 private:
  ai::Writer& dst_;
  ai::StreamAnswerReader reader_;
};

}  // namespace vastolin::gateway::testing
