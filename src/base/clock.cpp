#include "base/clock.h"

namespace vastolin::base {

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

}  // namespace vastolin::base
