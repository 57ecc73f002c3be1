// Uses up the file descriptors of the test process for a short span: the
// soft limit goes down to a little above the highest descriptor in use,
// every free number below it is taken, and then a given number of them is
// given back. The destructor closes them and restores the limit. Nothing
// else in the process can open a descriptor meanwhile, so the span should
// hold only the call under test.
//
// Thread safety: one test thread owns it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace vastolin::net::testing {

class descriptorsUsedUp {
 public:
  explicit descriptorsUsedUp(int left) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 2;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    if (ec) return;
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    if (::setrlimit(RLIMIT_NOFILE, &lower) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ok_ = errno == EMFILE;
        break;
      }
      taken_.push_back(fd);
    }
    for (int i = 0; i < left && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~descriptorsUsedUp() {
    // The limit first: freed one by one, the first descriptor back would be
    // taken at once by whatever waits for one, and the next thing would
    // find none again.
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : taken_) ::close(fd);
  }
  descriptorsUsedUp(const descriptorsUsedUp&) = delete;
  descriptorsUsedUp& operator=(const descriptorsUsedUp&) = delete;

  // Whether the descriptors are used up as asked.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool ok_ = false;
  std::vector<int> taken_;
};

}  // namespace vastolin::net::testing
