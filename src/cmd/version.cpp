#include "cmd/version.h"

#ifndef VASTOLIN_VERSION
#define VASTOLIN_VERSION "dev"
#endif

namespace vastolin::cmd {

std::string_view BuildVersion() { return VASTOLIN_VERSION; }

}  // namespace vastolin::cmd
