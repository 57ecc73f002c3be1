// What a client's requested model asks for: a named model, or automatic
// routing ("auto", "vastolin/auto" or nothing).
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace vastolin::gateway {

// True when the trimmed requested model is not empty and is neither "auto"
// nor "vastolin/auto" in any case. The acceptance names count as models.
bool namesAModel(std::string_view requested);

}  // namespace vastolin::gateway
