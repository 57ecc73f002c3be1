// The store's reading, writing and clean-up of provider-capabilities.json.
#include "gateway/capabilities/capability_file_store.h"

#include <cerrno>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Time;

namespace {

constexpr int kReloadAttempts = 3;

std::optional<Time> parseStoredTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// Provider keys normalised without dropping the empty one; later entries
// win over earlier ones that normalise alike.
template <class T>
ProviderMap<T> normalizeProviderKeys(const ProviderMap<T>& in) {
  ProviderMap<T> out;
  for (const auto& [k, v] : in) out[normalizeProvider(k)] = v;
  return out;
}

template <class Stamp>
Stamp stampOf(const base::FileInfo& info) {
  return Stamp{info.mtime, info.size, info.dev, info.ino};
}

}  // namespace

namespace internal {

capabilityFileStore::capabilityFileStore(std::string path, std::shared_mutex& mu, capabilityRecords& records)
    : path_(std::move(path)), mu_(mu), records_(records) {}

std::string capabilityFileStore::dir() const {
  if (base::TrimSpace(path_).empty()) return {};
  std::string d = std::filesystem::path(path_).parent_path().string();
  return d.empty() ? "." : d;
}

Error capabilityFileStore::load() {
  if (base::TrimSpace(path_).empty()) return Error();
  sweepStaleTemps();
  return reloadFromDisk(true);
}

Error capabilityFileStore::reloadIfChanged() { return reloadFromDisk(false); }

Error capabilityFileStore::reloadFromDisk(bool force) {
  if (base::TrimSpace(path_).empty()) return Error();

  // The file is stated and read with no lock held, so this process's own
  // writes may replace it meanwhile. Such a write is no change of another
  // process: it put the store's memory on disk, so the read is no longer
  // needed, and it never counts as an attempt.
  auto ownWrites = [this] {
    std::shared_lock lock(mu_);
    return writes_;
  };
  for (int attempt = 0; attempt < kReloadAttempts; ++attempt) {
    const uint64_t writesBefore = ownWrites();
    auto first = base::Stat(path_);
    if (!first) {
      if (base::ErrnoOf(first.error()) != ENOENT) return Errorf("stat provider capabilities: {}", first.error());
      // The file is gone: what it held goes with it. What the probes keep
      // for themselves (listed models, spend, samples, sweep times) stays.
      // Questions keep asking while no file exists: only the first needs
      // the write lock.
      {
        std::shared_lock lock(mu_);
        if (!file_ && records_.unsupported.empty() && records_.rejectedAt.empty() && records_.supported.empty() &&
            records_.inconclusive.empty() && records_.stops.empty())
          return Error();
      }
      std::unique_lock lock(mu_);
      records_.unsupported.clear();
      records_.rejectedAt.clear();
      records_.supported.clear();
      records_.inconclusive.clear();
      records_.stops.clear();
      file_.reset();
      return Error();
    }
    const auto stamp = stampOf<fileStamp>(*first);
    if (!force) {
      std::shared_lock lock(mu_);
      if (file_ && *file_ == stamp) return Error();
    }

    auto body = base::ReadFile(path_, kMaxCapabilitiesFileBytes);
    if (!body) {
      if (base::ErrnoOf(body.error()) == ENOENT) continue;
      return Errorf("read provider capabilities: {}", body.error());
    }
    auto decoded = decodeCapabilitiesFile(*body);
    if (!decoded) return Errorf("parse provider capabilities {}: {}", path_, decoded.error());

    capabilityRecords read;
    read.unsupported = cleanRejections(decoded->models_without_tools);
    read.rejectedAt = parseCapabilityTimes(decoded->rejected_at);
    read.supported = parseCapabilityTimes(decoded->models_with_tools);
    read.inconclusive = parseInconclusive(decoded->probe_inconclusive);
    read.stops = parseStops(decoded->probe_stops);
    read.listed = normalizeProviderKeys(decoded->provider_models);
    read.spend = normalizeProviderKeys(decoded->probe_spend);
    read.samples = std::move(decoded->probe_samples);
    if (decoded->sweep) {
      read.sweepLast = parseStoredTime(decoded->sweep->last);
      read.sweepNext = parseStoredTime(decoded->sweep->next);
    }

    auto second = base::Stat(path_);
    if (!second) {
      if (base::ErrnoOf(second.error()) == ENOENT) continue;
      return Errorf("stat provider capabilities after read: {}", second.error());
    }
    if (!sameCapabilityFile(*first, *second)) {
      if (ownWrites() != writesBefore) return Error();
      // Another process replaced or changed the file while it was read.
      continue;
    }

    std::unique_lock lock(mu_);
    // What was read is older than the store's own write since: swapping it
    // in would lose the marks that write carried.
    if (writes_ != writesBefore) return Error();
    records_ = std::move(read);
    file_ = stamp;
    return Error();
  }
  return Error::New("provider capabilities changed repeatedly while being read");
}

std::string capabilityFileStore::persistLocked() {
  if (!readOnly_ && liveService_ && liveService_()) readOnly_ = true;
  if (readOnly_ || base::TrimSpace(path_).empty()) return {};

  const capabilityRecords& r = records_;
  capabilitiesFile f;
  f.models_without_tools = r.unsupported;
  f.rejected_at = formatCapabilityTimes(r.rejectedAt);
  f.models_with_tools = formatCapabilityTimes(r.supported);
  f.probe_inconclusive = formatInconclusive(r.inconclusive);
  f.probe_stops = formatStops(r.stops);
  f.provider_models = r.listed;
  f.probe_spend = r.spend;
  f.probe_samples = r.samples;
  if (r.sweepLast || r.sweepNext) {
    f.sweep = sweepFile{r.sweepLast ? base::FormatRFC3339(*r.sweepLast) : std::string(),
                        r.sweepNext ? base::FormatRFC3339(*r.sweepNext) : std::string()};
  }
  f.updated_at = base::FormatRFC3339(base::Now());
  auto text = encodeCapabilitiesFile(f);
  if (!text) return {};
  text->push_back('\n');

  const std::string d = dir();
  (void)base::MkdirAll(d, 0700);

  // Exactly 0600 whatever the umask; the renamed file keeps it. The data
  // reaches the disk before the rename, so a crash can never leave an empty
  // file behind that would stop the next start.
  const base::ReplaceOutcome replaced = base::ReplaceFile(
      path_, *text, {.mode = 0600, .temp_prefix = std::string(kCapabilitiesTempPrefix), .closed = tempWritten_});
  // A folder that could not be synced after the rename still holds the new
  // file under its name: the write stands.
  if (!replaced.Replaced()) {
    std::string failed = replaced.failed == base::ReplaceStep::create ? "create_temp"
                         : replaced.failed == base::ReplaceStep::write ? "write"
                                                                       : "rename";
    if (replaced.temp_left) failed += "+remove_temp";
    return failed;
  }
  // Our own write must not look like another process's change.
  ++writes_;
  if (auto st = base::Stat(path_)) file_ = stampOf<fileStamp>(*st);
  return {};
}

void capabilityFileStore::sweepStaleTemps() const {
  if (base::TrimSpace(path_).empty()) return;
  base::RemoveStaleReplaceTemps(path_, {.temp_prefix = std::string(kCapabilitiesTempPrefix)});
}

void capabilityFileStore::recordNothing() {
  std::unique_lock lock(mu_);
  readOnly_ = true;
}

void capabilityFileStore::recordUnless(std::function<bool()> liveService) {
  std::unique_lock lock(mu_);
  liveService_ = std::move(liveService);
}

void capabilityFileStore::onTempWritten(std::function<void(const std::string& name)> hook) {
  std::unique_lock lock(mu_);
  tempWritten_ = std::move(hook);
}

bool capabilityFileStore::readOnly() const {
  std::shared_lock lock(mu_);
  return readOnly_;
}

}  // namespace internal
}  // namespace vastolin::gateway
