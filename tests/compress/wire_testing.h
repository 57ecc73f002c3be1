// Helpers of the body-rewrite tests: the options request preparation uses,
// and the byte-exact comparison of a rewritten body with the one sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "compress/wire.h"

namespace vastolin::compress::fixtures {

inline Options preparationOptions(std::vector<std::string> protect = {}) {
  Options o;
  o.LiveZone = true;
  o.Crush = true;
  o.AfterLastCacheBreakpoint = true;
  o.ProtectTools = std::move(protect);
  return o;
}

// A JSON string token as a client might write it.
inline std::string token(std::string_view text) { return base::WriteJSONString(text); }

// out equals body except that the one occurrence of the string token old
// became the JSON string of want, written with "<", ">" and "&" as they are.
inline ::testing::AssertionResult onlyStringReplaced(std::string_view body, std::string_view out,
                                                     std::string_view old, std::string_view want) {
  const size_t at = body.find(old);
  if (at == body.npos) return ::testing::AssertionFailure() << "the old string is not in the body";
  if (body.find(old, at + 1) != body.npos) return ::testing::AssertionFailure() << "the old string is not unique";
  const std::string_view before = body.substr(0, at);
  const std::string_view after = body.substr(at + old.size());
  const std::string replacement = base::WriteJSONString(want, false);
  if (out.size() != before.size() + replacement.size() + after.size())
    return ::testing::AssertionFailure() << "length " << out.size() << ", want "
                                         << before.size() + replacement.size() + after.size();
  if (out.substr(0, at) != before) return ::testing::AssertionFailure() << "the bytes before the string changed";
  if (out.substr(at + replacement.size()) != after)
    return ::testing::AssertionFailure() << "the bytes after the string changed";
  if (out.substr(at, replacement.size()) != replacement)
    return ::testing::AssertionFailure() << "the new string is " << out.substr(at, replacement.size());
  return ::testing::AssertionSuccess();
}

}  // namespace vastolin::compress::fixtures
