// Stand-ins for the platform programs of the service commands (systemctl,
// launchctl, schtasks, ...): small shell scripts in a folder of the test's
// own that record every call, one line per call ("name arg arg ..."), and
// answer from a table of rules. A test puts the folder alone on PATH, so no
// real program of the machine can be reached. And scopedEnv, which sets
// variables of the test process and puts the old values back.
//
// Thread safety: one test thread owns these objects.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "base/temp_dir.h"

namespace vastolin::cmd::testutil {

// Sets (a value) or unsets (nullopt) variables of this process for the
// object's life.
class scopedEnv {
 public:
  explicit scopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  scopedEnv(const std::string& name, std::optional<std::string> value) : scopedEnv(std::map<std::string, std::optional<std::string>>{{name, std::move(value)}}) {}
  ~scopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class fakeTools {
 public:
  // One script per name in bin() of dir. extra is shell text that each
  // script runs after recording its call, with $line holding the call.
  explicit fakeTools(const std::string& dir, const std::vector<std::string>& names, const std::string& extra = "")
      : dir_(dir) {
    EXPECT_FALSE(base::MkdirAll(bin(), 0700));
    for (const std::string& name : names) {
      const std::string script =
          "#!/bin/sh\n"
          "PATH=/usr/bin:/bin\n"
          "line=\"" + name + " $*\"\n"
          "printf '%s\\n' \"$line\" >> '" + log() + "'\n" +
          extra +
          "if [ -f '" + rules() + "' ]; then\n"
          "  while IFS='|' read -r prefix status output; do\n"
          "    case \"$line\" in\n"
          "      \"$prefix\"*) [ -n \"$output\" ] && printf '%s\\n' \"$output\"; exit \"$status\";;\n"
          "    esac\n"
          "  done < '" + rules() + "'\n"
          "fi\n"
          "exit 0\n";
      EXPECT_FALSE(base::WriteFileAtomic(bin() + "/" + name, script, 0700));
    }
  }

  std::string bin() const { return dir_ + "/bin"; }
  std::string log() const { return dir_ + "/calls.log"; }
  std::string rules() const { return dir_ + "/rules"; }

  // A call that begins with prefix ends with status after printing output;
  // the first rule that matches wins.
  void answer(const std::string& prefix, int status, const std::string& output = "") {
    rules_ += prefix + "|" + std::to_string(status) + "|" + output + "\n";
    EXPECT_FALSE(base::WriteFileAtomic(rules(), rules_, 0600));
  }

  void clearRules() {
    rules_.clear();
    (void)base::RemoveFile(rules());
  }

  // The calls so far, one per entry.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(log(), 1 << 20);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, "\n"))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  void clearCalls() const { (void)base::RemoveFile(log()); }

 private:
  std::string dir_;
  std::string rules_;
};

}  // namespace vastolin::cmd::testutil
