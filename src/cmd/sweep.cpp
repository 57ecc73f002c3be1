/*
 * Runs one capability sweep inside the calling process. The flags settle the home, the
 * configuration is loaded from it and the ranking is put in force; an error in one of these steps
 * returns before anything is probed. The sweep then runs, and its number of probe calls is
 * printed.
 */
#include "cmd/sweep.h"

#include <ostream>

#include <fmt/format.h>

#include "cmd/flag_set.h"
#include "cmd/probe_status.h"
#include "cmd/ranking.h"
#include "gateway/assembly/load_config.h"
#include "gateway/assembly/probe_scheduler.h"

namespace vastolin::cmd {

base::Error runSweep(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     const std::string& defaultHome, std::string_view releaseKey) {
  std::string home = defaultHome;
  FlagSet flags("sweep");
  flags.String("home", &home, "Vastolin machine home");
  // Words after the flags are not read.
  if (auto rest = flags.Parse(args, err); !rest) return rest.error();

  auto cfg = gateway::LoadConfig(home + "/ai.yaml", home + "/keys.env");
  if (!cfg) return cfg.error();
  if (base::Error e = useRankingFrom(**cfg, home, releaseKey)) return e;
  // Settled before the sweep starts; the same answer is read again after the count to decide
  // whether the not-recorded line follows.
  const liveServiceCheck live = recordUnlessServed(**cfg, home);
  const int probed = gateway::Sweep(base::Context::Background(), **cfg);
  out << fmt::format("sweep finished: {} probe calls\n", probed);
  if (live.found()) out << kNotRecordedLine;
  return {};
}

}  // namespace vastolin::cmd
