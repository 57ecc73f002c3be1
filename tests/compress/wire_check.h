// The properties every PrepareWire answer must have, whatever the body: a
// rewritten body is valid JSON, shorter than the one sent, and equal to it
// outside the spliced spans; each span was one whole JSON string, the value
// of a text member, and each replacement is one shorter JSON string. Shared
// by the fuzz targets and the replay of their seed corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json_scan.h"
#include "compress/wire.h"
#include "compress/wire_view.h"

namespace vastolin::compress::fixtures {

// The option sets each body is checked under: what request preparation
// passes; every message eligible; and a hook that halves every text it is
// asked for, so that many strings are spliced at once.
inline std::vector<Options> checkedOptions() {
  Options prepare;
  prepare.LiveZone = true;
  prepare.Crush = true;
  prepare.AfterLastCacheBreakpoint = true;
  prepare.ProtectTools = {"read_file"};
  Options all;
  all.Crush = true;
  Options halves;
  halves.ToolHook = [](std::string_view, std::string_view text) -> std::optional<std::string> {
    return std::string(text.substr(0, text.size() / 2));
  };
  return {prepare, all, halves};
}

// The decoded name of the member whose value starts at pos, or nothing when
// the value there is not a member's.
inline std::optional<std::string> memberNameBefore(std::string_view body, size_t pos) {
  auto back = [&](size_t& p) {
    while (p > 0 && (body[p - 1] == ' ' || body[p - 1] == '\t' || body[p - 1] == '\n' || body[p - 1] == '\r')) --p;
  };
  size_t p = pos;
  back(p);
  if (p == 0 || body[p - 1] != ':') return std::nullopt;
  --p;
  back(p);
  if (p == 0 || body[p - 1] != '"') return std::nullopt;
  const size_t close = p - 1;
  // The opening quote is the first one before that no backslash escapes.
  for (size_t q = close; q-- > 0;) {
    if (body[q] != '"') continue;
    size_t slashes = 0;
    while (q > slashes && body[q - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) continue;
    auto name = internal::decodeJSONString(body.substr(q, close + 1 - q));
    if (!name) return std::nullopt;
    return *name;
  }
  return std::nullopt;
}

// Empty when the answer to body has every property; else what broke.
inline std::string checkPrepareWire(std::string_view kind, std::string_view body, const Options& options) {
  auto result = PrepareWire(kind, body, options);
  auto plan = internal::planWire(kind, body, options);
  if (result.has_value() != plan.has_value()) return "PrepareWire and its plan disagree on failing";
  if (!result) return std::string();  // a body that does not read is sent as it came
  const std::string& out = result->Body;
  if (out.empty()) {
    if (result->BytesSaved != 0 || result->CompactBytesSaved != 0) return "savings reported for an unchanged body";
    return std::string();
  }
  if (out.size() >= body.size()) return fmt::format("output of {} bytes from {}", out.size(), body.size());
  if (!base::ScanDocument(out)) return "the output is not valid JSON";
  if (result->BytesSaved < 0 || result->CompactBytesSaved < 0 ||
      result->BytesSaved + result->CompactBytesSaved != static_cast<int64_t>(body.size() - out.size()))
    return "the savings do not add up to the bytes saved";
  if (plan->edits.empty()) return "a changed body without splices";

  size_t at = 0;      // in body
  size_t outAt = 0;   // in out
  for (const internal::edit& e : plan->edits) {
    if (e.span.begin < at || e.span.end > body.size() || e.span.begin >= e.span.end)
      return fmt::format("splice {}..{} overlaps or leaves the body", e.span.begin, e.span.end);
    const std::string_view kept = body.substr(at, e.span.begin - at);
    if (out.substr(outAt, kept.size()) != kept) return fmt::format("bytes {}..{} changed", at, e.span.begin);
    outAt += kept.size();
    auto token = base::ScanValue(body, e.span.begin);
    if (body[e.span.begin] != '"' || !token || *token != e.span)
      return fmt::format("splice {}..{} is not one JSON string", e.span.begin, e.span.end);
    const auto name = memberNameBefore(body, e.span.begin);
    if (!name || (*name != "content" && *name != "text" && *name != "output"))
      return fmt::format("splice {}..{} is not the value of a text member", e.span.begin, e.span.end);
    auto replacement = base::ScanDocument(e.text);
    if (e.text.empty() || e.text.front() != '"' || !replacement || replacement->size() != e.text.size())
      return fmt::format("the replacement of {}..{} is not one JSON string", e.span.begin, e.span.end);
    if (e.text.size() >= e.span.size()) return fmt::format("the replacement of {}..{} is not shorter", e.span.begin, e.span.end);
    if (out.substr(outAt, e.text.size()) != e.text) return fmt::format("splice {}..{} not written", e.span.begin, e.span.end);
    outAt += e.text.size();
    at = e.span.end;
  }
  if (out.substr(outAt) != body.substr(at)) return fmt::format("bytes after {} changed", at);
  return std::string();
}

inline std::string checkEveryOption(std::string_view kind, std::string_view body) {
  const std::vector<Options> options = checkedOptions();
  for (size_t i = 0; i < options.size(); ++i) {
    std::string problem = checkPrepareWire(kind, body, options[i]);
    if (!problem.empty()) return fmt::format("options {}: {}", i, problem);
  }
  return std::string();
}

}  // namespace vastolin::compress::fixtures
