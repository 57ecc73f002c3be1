// The form of provider-capabilities.json: the members as they stand in the
// file, their lenient decoding, the writer's exact bytes, and the codecs
// between the file's forms and the tool-capability store's maps, which clean
// what they read (keys normalised, empty keys and bad times dropped).
//
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

inline constexpr std::string_view kCapabilitiesFileName = "provider-capabilities.json";
// Temporary files of the writer: this prefix and a random suffix.
inline constexpr std::string_view kCapabilitiesTempPrefix = ".provider-capabilities-";
// Largest file that is read; a store holds one small entry per provider and
// model ever judged, far below this.
inline constexpr size_t kMaxCapabilitiesFileBytes = 64u << 20;

struct probeInconclusiveFile {
  int http_status = 0;        // written only when not 0
  std::string error_code{};   // written only when not empty
  std::string cause{};        // written only when not empty
  std::string at{};           // always written
  friend bool operator==(const probeInconclusiveFile&, const probeInconclusiveFile&) = default;
};

struct probeStopFile {
  std::string reason{};
  std::string at{};
  friend bool operator==(const probeStopFile&, const probeStopFile&) = default;
};

// Each time is written only when known; empty means unknown.
struct sweepFile {
  std::string last{};
  std::string next{};
  friend bool operator==(const sweepFile&, const sweepFile&) = default;
};

// The members in the writer's order, as text.
struct capabilitiesFile {
  ProviderModelMap<std::string> models_without_tools{};
  ProviderModelMap<std::string> rejected_at{};
  ProviderModelMap<std::string> models_with_tools{};
  ProviderModelMap<probeInconclusiveFile> probe_inconclusive{};
  ProviderMap<probeStopFile> probe_stops{};
  ProviderMap<std::vector<std::string>> provider_models{};  // an empty list is written as null
  ProviderMap<spendRecord> probe_spend{};
  ProviderModelMap<std::string> probe_samples{};
  std::optional<sweepFile> sweep{};  // written only when it holds a time
  std::string updated_at{};
};

// Decodes the file leniently: unknown members are ignored, missing and null
// ones read as empty, member names match exactly or else ignoring case. A
// value of the wrong type is an error.
base::Result<capabilitiesFile> decodeCapabilitiesFile(std::string_view text);

// The file's text: members in order, map keys ascending, two-space indent,
// "<", ">" and "&" escaped; no final newline.
base::Result<std::string> encodeCapabilitiesFile(const capabilitiesFile& file);

// models_without_tools: keys normalised, empty ones dropped. Each provider
// entry of the file replaces any earlier one that normalised alike.
ProviderModelMap<std::string> cleanRejections(const ProviderModelMap<std::string>& in);

// rejected_at and models_with_tools: keys normalised, empty ones dropped,
// provider entries that normalise alike merged, unparsable times dropped.
ProviderModelMap<base::Time> parseCapabilityTimes(const ProviderModelMap<std::string>& in);
// UTC, whole seconds; providers without models left out.
ProviderModelMap<std::string> formatCapabilityTimes(const ProviderModelMap<base::Time>& in);

// Keys normalised, empty ones dropped, entries with an unparsable time
// dropped; an empty cause is derived from the status and the code.
ProviderModelMap<probeInconclusive> parseInconclusive(const ProviderModelMap<probeInconclusiveFile>& in);
ProviderModelMap<probeInconclusiveFile> formatInconclusive(const ProviderModelMap<probeInconclusive>& in);

// Provider keys normalised, empty ones and unparsable times dropped.
ProviderMap<probeStopRecord> parseStops(const ProviderMap<probeStopFile>& in);
ProviderMap<probeStopFile> formatStops(const ProviderMap<probeStopRecord>& in);

// True when both records have the same modification time and size and name
// the same file (device and inode), not only the same path.
bool sameCapabilityFile(const base::FileInfo& a, const base::FileInfo& b);

}  // namespace vastolin::gateway
