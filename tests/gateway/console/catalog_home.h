// A machine home for the catalog editing tests: ai.yaml written from a
// fixture text, read back byte for byte, and the names of any other file
// that an edit may have left behind (a lock file, a temporary file).
//
// Thread safety: one test thread owns a catalogHome.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway::testutil {

class catalogHome {
 public:
  explicit catalogHome(const std::string& catalog) { write(catalog); }
  catalogHome() = default;

  const std::string& home() const { return dir_.path(); }
  std::string path(const std::string& name = "ai.yaml") const { return dir_.Join(name); }

  void write(const std::string& catalog) const {
    ASSERT_FALSE(base::WriteFileAtomic(path(), catalog, 0600));
  }
  std::string read() const { return base::ReadFile(path(), 1 << 20).value_or("<unreadable>"); }

  // Every entry of the home but ai.yaml.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : base::ListFiles(home(), "*").value_or(std::vector<std::string>{}))
      if (name != "ai.yaml") out.push_back(name);
    return out;
  }

 private:
  vastolin::testing::TempDir dir_;
};

}  // namespace vastolin::gateway::testutil
