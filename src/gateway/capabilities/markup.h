// Raw tool-call markup: answers in which a model writes its tool calls as
// plain text (chat-template tokens, XML-like tags, a JSON call object)
// instead of structured tool calls. Such an answer cannot be executed by the
// client, so the routed provider fails the attempt and the router fails over.
// Holds the marker list, the buffered test, and the guard that watches a
// streamed answer line by line and also renames the model in forwarded
// chunks to the gateway's public id.
//
// Thread safety: the functions are pure. A toolMarkupGuard and a
// countingWriter belong to one streamed attempt and are written by one task
// only; they take no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"

namespace vastolin::gateway {

// Texts whose presence in the lower-cased answer counts as raw markup.
// U+FF5C is the fullwidth vertical line, U+2581 the lower one-eighth block.
inline constexpr std::array<std::string_view, 11> rawToolMarkers = {
    "<\uFF5Ctool\u2581call",
    "<\uFF5Ctool\u2581sep",
    "\uFF5Ctool\u2581calls\u2581begin\uFF5C",
    "<\uFF5Cdsml",
    "<tool_call>",
    "<tool_call ",
    "<function_call",
    "<function=",
    "<|tool_call",
    "<|python_tag|>",
    "[tool_calls]",
};

// The failure of an attempt that answered with raw markup.
inline const base::Error errRawToolMarkup =
    base::Error::New("provider answered with raw tool-call markup instead of structured tool calls");

// How long a route cools after raw markup.
inline constexpr base::Duration markupCooldown = std::chrono::seconds(30);

// Whether an answer text is raw markup: never for blank text; always when
// a marker occurs; otherwise, without structured calls, when the whole text
// is a JSON call object or a list of them (looksLikeCallBlob).
bool rawToolMarkup(std::string_view content, bool hadStructuredCalls);

// Whether the trimmed text, without a surrounding ```json or ``` fence, is a
// JSON object (or a non-empty array of objects) each of which has
// "tool_calls" or "function_call", or a non-empty string "name" together
// with "arguments" or "parameters".
bool looksLikeCallBlob(std::string_view content);

// Sits between the upstream relay and the router's writer for one streamed
// attempt. Forwards complete lines only, with the "model" member of data
// chunks replaced by the public model id (in the line and its step), and
// stops the stream with errRawToolMarkup as soon as the answer shows raw
// markup (unless the request has no tools, when nothing is inspected). It
// reads the answer from the steps the relay's reader hands on with the
// lines (answer_reader.h), the served choice's text alone, never the bytes.
class toolMarkupGuard final : public ai::Writer {
 public:
  // An unterminated line longer than this fails the stream: the upstream
  // relay never hands on a longer one, and the guard must not buffer
  // without bound for any other writer.
  static constexpr size_t maxPendingBytes = size_t{8} << 20;

  toolMarkupGuard(ai::Writer& dst, bool skipDetect, std::string servedModel);

  // Takes p whole (bytes after the last newline wait for the rest of their
  // line); fails with errRawToolMarkup once tripped, and with the
  // destination's own error when a forward fails.
  base::Error Write(std::string_view p) override;
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override;

  bool tripped() const { return tripped_; }
  // The served choice's text so far.
  const std::string& text() const { return text_; }

  // Whether one complete line, with its step (null for a line that carries
  // no chunk), shows raw markup, updating the running text.
  bool inspect(std::string_view line, const ai::StreamStep* step);
  // The line with a data chunk's "model" set to the public id (then ending
  // with two newlines), or the line as it is.
  std::string rewriteModel(std::string_view line) const;

 private:
  // Appends delta content to text_ and looks for markers in the new part.
  void addText(std::string_view delta);
  // Inspects one line and passes it on.
  base::Error forward(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step);

  ai::Writer& dst_;
  std::string pending_;
  std::string text_;
  std::string lowered_;  // text_ lower-cased, grown with it
  bool markerSeen_ = false;
  bool calls_ = false;
  bool tripped_ = false;
  const bool skipDetect_;
  const std::string servedModel_;
};

// Forwards to dst and counts the bytes that dst accepted.
class countingWriter final : public ai::Writer {
 public:
  explicit countingWriter(ai::Writer& dst) : dst_(dst) {}
  base::Error Write(std::string_view p) override;
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override;
  int64_t written() const { return written_; }

 private:
  ai::Writer& dst_;
  int64_t written_ = 0;
};

}  // namespace vastolin::gateway
