// The tool-capability store: the gateway's memory of which upstream models
// carry structured tool calls (rejections, proofs, inconclusive probe
// outcomes), of each provider's probe stop, listed models and daily paid-probe
// spend, of the sweep times and of the two-strike failure samples. It is kept
// in provider-capabilities.json (capability_file_store.h, capabilities_file.h)
// and falls back on the embedded registry (capability_registry.h) when it has
// no verdict.
//
// toolCapabilities makes the store, sets it up and loads it; callers then
// take the part they use: the verdicts (tool_verdicts.h), the probes'
// bookkeeping (probe_bookkeeping.h) or the copies the summaries count
// (capability_views.h).
//
// Thread safety: one reader-writer lock guards the store, shared by its
// parts (capability_core.h). The clock (setNow), the registry (setDeclared)
// and the hook after each temporary file is written (onTempWritten) are set
// before the store is shared. The process-wide cycle counter is atomic.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/capabilities/capability_core.h"
#include "gateway/capabilities/capability_file_store.h"
#include "gateway/capabilities/capability_records.h"
#include "gateway/capabilities/capability_registry.h"
#include "gateway/capabilities/capability_views.h"
#include "gateway/capabilities/probe_bookkeeping.h"
#include "gateway/capabilities/tool_verdicts.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

class toolCapabilities;

// causeFor on a store that may be absent: without one, probeCause.
std::string causeFor(const toolCapabilities* caps, std::string_view provider, std::string_view model,
                     ai::FailureClass cls, int status, std::string_view code);

class toolCapabilities {
 public:
  // path is the full path of provider-capabilities.json; blank makes a store
  // without a file. The unsupported table starts empty.
  explicit toolCapabilities(std::string path = {});
  toolCapabilities(const toolCapabilities&) = delete;
  toolCapabilities& operator=(const toolCapabilities&) = delete;

  // Replaces the clock; empty means the system clock. Before use only.
  void setNow(base::NowFunc now) { core_.now = std::move(now); }
  // The embedded registry by slug, set once after loading, before use.
  void setDeclared(std::map<std::string, registryEntry> declared) { core_.declared = std::move(declared); }
  base::Time clock() const { return core_.clock(); }
  // The hook called with the temporary file's name after each write of the
  // file, before the rename; empty calls nothing. Set before the store is
  // shared.
  void onTempWritten(std::function<void(const std::string& name)> hook) {
    core_.file.onTempWritten(std::move(hook));
  }

  const std::string& path() const { return core_.file.path(); }
  // The directory of path ("." for a bare name, empty for a store without
  // a file).
  std::string dir() const { return core_.file.dir(); }
  // Removes stale temporary files, then reads the file whatever its stamp.
  // Errors keep the operating-system error (base::ErrnoOf) when the file
  // could not be reached or read; a file that is not valid has none.
  base::Error load() { return core_.file.load(); }

  // ---- Read-only mode; once on, it stays on.

  // From now on nothing is written; marks still change the store in memory.
  void recordNothing() { core_.file.recordNothing(); }
  // Installs the check asked before each write; the first time it answers
  // true the store becomes read-only.
  void recordUnless(std::function<bool()> liveService) { core_.file.recordUnless(std::move(liveService)); }
  bool readOnly() const { return core_.file.readOnly(); }

  // ---- The parts.

  toolVerdicts& verdicts() { return verdicts_; }
  const toolVerdicts& verdicts() const { return verdicts_; }
  probeBookkeeping& probes() { return probes_; }
  const probeBookkeeping& probes() const { return probes_; }
  const capabilityViews& views() const { return views_; }

 private:
  internal::capabilityCore core_;
  toolVerdicts verdicts_{core_};
  probeBookkeeping probes_{core_};
  capabilityViews views_{core_};
};

}  // namespace vastolin::gateway
