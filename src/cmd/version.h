// What this executable was built as: its version ("dev" when the build names
// none), the commit it was built from ("unknown" unless the build names one)
// and the operating system and processor it was built for.
//
// Thread safety: constants.
#pragma once

#include <string_view>

namespace vastolin::cmd {

std::string_view BuildVersion();
std::string_view BuildCommit();
// "<os>/<arch>" in the usual short words: "linux/amd64", "darwin/arm64",
// "windows/amd64" for the Windows x86-64 build; "unknown" for a part that
// is none of those known here.
std::string_view BuildPlatform();

}  // namespace vastolin::cmd
