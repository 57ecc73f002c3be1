// A machine home for the seat tests, written into a temporary folder and
// loaded as serve loads it.
//
// Thread safety: a pure function of its arguments and the files it writes.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/assembly/load_config.h"
#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

// A machine home in dir with the given ai.yaml and keys.env, loaded as serve
// loads it; null (and a failure) when it does not load.
inline std::shared_ptr<Config> loadSeatHome(const vastolin::testing::TempDir& dir, const std::string& catalog,
                                            const std::string& keys) {
  if (base::Error err = base::WriteFileAtomic(dir.Join("ai.yaml"), catalog)) ADD_FAILURE() << err.Message();
  if (base::Error err = base::WriteFileAtomic(dir.Join("keys.env"), keys)) ADD_FAILURE() << err.Message();
  auto cfg = LoadConfig(dir.Join("ai.yaml"), dir.Join("keys.env"));
  if (!cfg) {
    ADD_FAILURE() << cfg.error().Message();
    return nullptr;
  }
  return *cfg;
}

}  // namespace vastolin::gateway::testing
