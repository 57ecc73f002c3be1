// The tool-capability store's side of provider-capabilities.json: loading
// it, reading it again when another process changed it, writing the whole
// store after each change, sweeping the temporary files of interrupted
// writes, and the read-only mode in which nothing is written. The form of
// the file is capabilities_file.h.
//
// Thread safety: the file store shares the reader-writer lock and the
// records of the store that holds it, and its own bookkeeping (the stamp of
// the file, the count of its own writes, the read-only mode) is guarded by
// that lock too, as is the hook called after each temporary file is
// written. persistLocked runs with the write lock held by the caller;
// every other method takes the lock itself, and the file is stated and read
// with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

namespace internal {

class capabilityFileStore {
 public:
  // path is the full path of provider-capabilities.json; blank makes a
  // store without a file. mu guards records.
  capabilityFileStore(std::string path, std::shared_mutex& mu, capabilityRecords& records);
  capabilityFileStore(const capabilityFileStore&) = delete;
  capabilityFileStore& operator=(const capabilityFileStore&) = delete;

  const std::string& path() const { return path_; }
  // The directory of path ("." for a bare name, empty for a store without
  // a file).
  std::string dir() const;

  // Removes stale temporary files, then reads the file whatever its stamp.
  // Errors keep the operating-system error (base::ErrnoOf) when the file
  // could not be reached or read; a file that is not valid has none.
  base::Error load();
  // Reads the file again when its modification time, size or identity
  // differ from what the store last read or wrote.
  base::Error reloadIfChanged();

  // The write; the caller holds the write lock. Returns the name of the
  // failed operation, empty when the write succeeded or was skipped; the
  // caller logs it once the lock is released.
  std::string persistLocked();

  // From now on nothing is written; marks still change the store in memory.
  void recordNothing();
  // Installs the check asked before each write; the first time it answers
  // true the store becomes read-only.
  void recordUnless(std::function<bool()> liveService);
  bool readOnly() const;

  // Installs the hook called with the temporary file's name after each
  // write and close, before the rename; empty (the default) calls nothing.
  // Tests count the writes with it or act between the write and the rename.
  void onTempWritten(std::function<void(const std::string& name)> hook);

 private:
  base::Error reloadFromDisk(bool force);
  // Removes temporary files of interrupted writes older than 10 minutes.
  void sweepStaleTemps() const;

  // A file's modification time, size and identity as last read or written.
  struct fileStamp {
    base::Time mtime{};
    int64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    friend bool operator==(const fileStamp&, const fileStamp&) = default;
  };

  const std::string path_;
  std::shared_mutex& mu_;
  // Guarded by mu_.
  capabilityRecords& records_;
  std::optional<fileStamp> file_{};
  // The store's own writes that reached the file, so that a reload can
  // tell them from another process's.
  uint64_t writes_ = 0;
  bool readOnly_ = false;
  std::function<bool()> liveService_{};
  std::function<void(const std::string& name)> tempWritten_{};
};

}  // namespace internal
}  // namespace vastolin::gateway
