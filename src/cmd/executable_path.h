// The path of the running executable, as the system knows it.
//
// Thread safety: safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace vastolin::cmd {

// The absolute path of this process's executable (/proc/self/exe).
base::Result<std::string> executablePath();

}  // namespace vastolin::cmd
