// The install command: puts the running executable in place as the
// per-user service and proves that it serves before letting go of the
// previous one. The new build first serves as a throw-away candidate on a
// copy of the catalog; a foreign program on the address refuses the
// install; then the live service is stopped, the previous executable kept
// in the rollback folder, the new one swapped in, registered, started and
// waited for until /healthz reports exactly this build's version. When
// anything after the swap fails, the previous executable is put back.
//
// Thread safety: an install runs on one thread; the candidate's end is
// reaped by a thread of its own. The functions keep no state.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/health_wait.h"
#include "cmd/live_service.h"
#include "cmd/service_layouts.h"

namespace vastolin::cmd {

// The value that stands in for every provider key of the candidate: no
// usable key, so the candidate never reaches an upstream on the user's
// account.
inline constexpr std::string_view kPlaceholderKey = "vastolin-preflight-placeholder";
inline constexpr std::string_view kPreflightHomePrefix = "vastolin-preflight-";
// How long one health wait of the candidate lasts before its end is checked
// again.
inline constexpr base::Duration kCandidateRound = std::chrono::milliseconds(500);
// How long a killed candidate may take to end before its home is removed.
inline constexpr base::Duration kCandidateEndWait = std::chrono::seconds(10);

struct installPlan {
  std::string src{};   // the running executable (the new build)
  std::string dst{};   // the installed executable of the layout
  std::string home{};  // the machine home (never modified)
  serviceOps ops{};
  // Each skipped when missing.
  std::function<base::Error()> verify{};     // after start: this build's version answers
  std::function<base::Error()> preflight{};  // first: the candidate serves
  std::function<base::Error()> portCheck{};  // before the stop: no foreign program on the address
  base::Duration stopWait = defaultStopOn;
};

// True when both paths exist and name the same file.
bool sameFile(const std::string& a, const std::string& b);

// Writes data to path whole, mode 0755; the folder and its missing parents
// are made with mode 0755.
base::Error writeBinary(const std::string& path, std::string_view data);

// The swap with its checks and restore, in order: same file, preflight,
// portCheck, stopLiveService, the folder, the rollback copy, the staged
// dst.new renamed over dst, the ranking carried, registerService, start,
// verify; then the rollback folder removed, or the previous executable put
// back (staged and renamed, as a running executable cannot be overwritten)
// and started again.
base::Error installBinary(const installPlan& plan);

// A started candidate: stop kills it; exited answers its end once it has
// come within the wait given, nullopt while it runs.
struct candidate {
  std::function<void()> stop;
  std::function<std::optional<base::Error>(base::Duration wait)> exited;
};
using candidateStarter = std::function<base::Result<candidate>(
    const std::string& exe, const std::string& home, const std::string& listen, const std::vector<std::string>& env)>;

// Serves exe with "serve --home home --listen listen" and env, in which a
// later entry takes the place of an earlier one of the same name.
base::Result<candidate> startCandidate(const std::string& exe, const std::string& home, const std::string& listen,
                                       const std::vector<std::string>& env);

// One entry NAME=kPlaceholderKey for every key variable of every provider
// of the catalog at aiYAML: the trimmed api_key_env and its numbered slots
// NAME_2 ... NAME_32, in file order. A missing file or one that is not YAML
// gives none; another read failure is returned.
base::Result<std::vector<std::string>> placeholderEnv(const std::string& aiYAML);

// exe served by start on a temporary home holding a copy of home's ai.yaml,
// on a free loopback port, with the placeholders for every provider key,
// until it answers /healthz (success), it ends, or timeout has passed by
// time's clock. The candidate is killed and has ended before its home is
// removed.
base::Error preflightCandidate(const std::string& exe, const std::string& home, base::Duration timeout,
                               const candidateStarter& start, const waitClock& time = {});

// `vastolin install`: the operator key, then installBinary with this build's
// checks; the result lines go to out.
base::Error runInstall(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out);

}  // namespace vastolin::cmd
