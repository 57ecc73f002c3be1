// The version this executable was built as ("dev" for a local build).
//
// Thread safety: a constant.
#pragma once

#include <string_view>

namespace vastolin::cmd {

std::string_view BuildVersion();

}  // namespace vastolin::cmd
