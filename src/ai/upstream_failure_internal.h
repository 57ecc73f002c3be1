// The work of reading an upstream's refusal, counted for the tests that hold
// its bound: an upstream may send a refusal of many MiB, and what reads it
// must cost no more than the refusal's bounded texts, never more for a
// longer body nor more than linearly in those texts.
//
// Thread safety: the counting belongs to the calling thread; the functions
// are otherwise pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "ai/attempt_outcome.h"

namespace vastolin::ai::internal {

struct RefusalReadingWork {
  // The bytes the reading's own loops and searches went over.
  size_t steps = 0;
  // The size of the words the class was judged by.
  size_t wordsBytes = 0;
};

// Adds n to the steps of the reading being counted on this thread, if any;
// every reader of a refusal's texts counts what it goes over.
void countReadingSteps(size_t n);

// judgeRefusal, adding the work its reading took to work.
FailureClass judgeRefusalCounted(int status, std::string_view body, std::string_view model, RefusalReadingWork& work);

}  // namespace vastolin::ai::internal
