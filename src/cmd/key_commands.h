// The key commands: `key show` prints the local client key (creating it
// when missing); `key operator [--rotate]` tells where the console's
// operator key lives, creating it (shown once) when missing or issuing a
// new one with --rotate.
//
// Thread safety: the commands keep no state; they write to the streams
// they are given.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace vastolin::cmd {

// `vastolin key ...`: args are the words after "key"; home is the machine
// home (the default one: the key commands take no --home).
base::Error runKey(std::span<const std::string> args, const std::string& home, std::ostream& out);

// The operator key of home: rotated with rotate; else created when its file
// is missing; else only its path is shown.
base::Error runKeyOperator(const std::string& home, bool rotate, std::ostream& out);

}  // namespace vastolin::cmd
