// Readable failures and comparable values for answers in tests. A call's
// minted tail is random, so calls are compared without it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "ai/answer.h"

namespace vastolin::ai {

inline void PrintTo(const AnswerCall& c, std::ostream* os) {
  *os << "{ID=" << c.ID << " Type=" << c.Type << " Name=" << c.Name << " Arguments=" << c.Arguments
      << " Function=" << c.Function << " Given=" << c.Given.dump() << (c.Minted.empty() ? "" : " minted") << "}";
}

inline void PrintTo(const TokenUsage& u, std::ostream* os) {
  auto count = [os](const char* name, const std::optional<int64_t>& v) {
    if (v) *os << " " << name << "=" << *v;
  };
  *os << "{prompt=" << u.PromptTokens << " completion=" << u.CompletionTokens;
  count("cached", u.CachedPromptTokens);
  count("creation", u.CacheCreationTokens);
  count("reasoning", u.ReasoningTokens);
  if (u.PromptDetails) *os << " prompt details=" << u.PromptDetails->dump();
  if (u.CompletionDetails) *os << " completion details=" << u.CompletionDetails->dump();
  *os << "}";
}

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << "{Text=\"" << a.Text << "\" Refusal=\"" << a.Refusal << "\" FinishReason=" << a.FinishReason << " Usage=";
  PrintTo(a.Usage, os);
  *os << " Calls=[";
  for (const AnswerCall& c : a.Calls) PrintTo(c, os);
  *os << "]";
  if (!a.Reasoning.empty()) *os << " with reasoning";
  if (a.Logprobs) *os << " with logprobs";
  *os << "}";
}

namespace testing {

// The calls with their minted tails left out.
inline std::vector<AnswerCall> Unminted(std::vector<AnswerCall> calls) {
  for (AnswerCall& c : calls) c.Minted.clear();
  return calls;
}

}  // namespace testing
}  // namespace vastolin::ai
