// `vastolin sweep [--home PATH]`: one capability sweep now, over the
// configuration of the machine home with its ranking in force, outside any
// serving process. Like probe, it records what it found in
// provider-capabilities.json unless a live service holds the home.
//
// Thread safety: runs on the calling thread; the sweep's probe tasks end
// before it returns.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/config/release_key.h"

namespace vastolin::cmd {

// args are the words after "sweep"; the count goes to out, flag-parse
// output to err. defaultHome is the home used without --home.
base::Error runSweep(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     const std::string& defaultHome,
                     std::string_view releaseKey = gateway::releasePublicKeyFile());

}  // namespace vastolin::cmd
