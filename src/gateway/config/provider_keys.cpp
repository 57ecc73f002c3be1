#include "gateway/config/provider_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kKeysReadChunk = 64 << 10;


// One line of keys.env into keys; lines that set nothing are skipped.
void takeKeyLine(std::string_view line, std::map<std::string, std::string>& keys) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = base::TrimSpace(line.substr(0, eq));
  std::string_view value = base::TrimSpace(line.substr(eq + 1));
  // One pair of matching quotes around the value goes; nothing inside is
  // interpreted.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (name.empty()) return;
  keys[std::string(name)] = std::string(value);
}

// The number n of a key variable: 1 for name itself, n for "name_n" with
// 2 <= n <= kMaxKeyVariables written without leading zeros; 0 for any other.
int keyVariableNumber(std::string_view var, std::string_view name) {
  if (!var.starts_with(name)) return 0;
  var.remove_prefix(name.size());
  if (var.empty()) return 1;
  if (var.size() < 2 || var.size() > 3 || var.front() != '_' || var[1] == '0') return 0;
  int n = 0;
  for (char c : var.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 2 && n <= kMaxKeyVariables ? n : 0;
}

std::string keyVariableName(const std::string& name, int n) {
  return n == 1 ? name : name + "_" + std::to_string(n);
}

// The values of the key variables name, name_2 ... name_kMaxKeyVariables,
// indexed by number: from the environment, else from keys.env. The process
// environment is read in one pass rather than one lookup per variable (a
// route's keys are resolved several times for every request).
std::vector<std::string> keyVariableValues(const keySource& from, const std::string& name) {
  std::vector<std::string> values(kMaxKeyVariables + 1);
  if (from.lookupEnv) {
    for (int n = 1; n <= kMaxKeyVariables; ++n) values[n] = from.lookupEnv(keyVariableName(name, n));
  } else {
    std::vector<bool> seen(kMaxKeyVariables + 1);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const int n = keyVariableNumber(entry.substr(0, eq), name);
      // The first of duplicate entries counts, as it does for getenv.
      if (n == 0 || seen[n]) continue;
      seen[n] = true;
      values[n] = std::string(entry.substr(eq + 1));
    }
  }
  for (std::string& v : values) v = std::string(base::TrimSpace(v));
  for (auto it = from.file.lower_bound(name); it != from.file.end() && it->first.starts_with(name); ++it) {
    const int n = keyVariableNumber(it->first, name);
    if (n != 0 && values[n].empty()) values[n] = std::string(base::TrimSpace(it->second));
  }
  return values;
}

}  // namespace

Result<std::map<std::string, std::string>> loadKeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return keys;
    return Fail(Errorf("open provider key file {}: {}", path, base::OSError(fmt::format("open {}", path), e)));
  }
  base::FdCloser closer(fd);

  auto readFailure = [&](const Error& cause) {
    return Fail(Errorf("read provider key file {}: {}", path, cause));
  };

  std::string line;  // the line being gathered
  line.reserve(4096);
  size_t lineNo = 1;
  // The limit counts a line without its ending, CR LF or LF; one byte more
  // is gathered so that a CR just past the limit can still end the line.
  auto tooLong = [&] {
    const size_t content = line.ends_with('\r') ? line.size() - 1 : line.size();
    return line.size() > kMaxKeyLineBytes + 1 || content > kMaxKeyLineBytes;
  };
  auto lineTooLong = [&] {
    return readFailure(Error::New(fmt::format("line {} is longer than {} bytes", lineNo, kMaxKeyLineBytes)));
  };
  size_t total = 0;
  std::string chunk(kKeysReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure(base::OSError(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxKeyFileBytes) return readFailure(Errorf("read {}: {}", path, base::ErrFileTooLarge));
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view segment = data.substr(0, nl);
      if (line.size() + segment.size() > kMaxKeyLineBytes + 1) return lineTooLong();
      line.append(segment);
      if (nl == std::string_view::npos) break;
      if (tooLong()) return lineTooLong();
      takeKeyLine(line, keys);
      line.clear();
      ++lineNo;
      data.remove_prefix(nl + 1);
    }
  }
  if (tooLong()) return lineTooLong();
  takeKeyLine(line, keys);
  return keys;
}

std::vector<std::string> splitKeys(std::string_view raw) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(raw, ",")) {
    std::string_view k = base::TrimSpace(item);
    if (!k.empty()) out.emplace_back(k);
  }
  return out;
}

std::string parseTier(std::string_view tier) {
  std::string t = base::TrimmedLower(tier);
  if (t == "free" || t == "cheap" || t == "local") return t;
  return "premium";
}

namespace {

// What keySlots reads of an entry, as one name for the ring.
std::string keyRingName(const ProviderEntry& entry) {
  return fmt::format("{}\n{}\n{}\n{}", entry.Name, entry.APIKeyEnv, entry.keyBase, entry.keyLabel);
}

}  // namespace

keySource keySourceOf(const Config& cfg) {
  return keySource{.ring = cfg.keyRing.get(),
                   .file = cfg.Keys,
                   .remote = cfg.RemoteKeys,
                   .serverManaged = cfg.serverManaged,
                   .lookupEnv = cfg.seams.lookupEnv};
}

std::shared_ptr<const keyRingSlots> buildKeyRing(const keySource& from, const std::vector<ProviderEntry>& providers) {
  keySource live = from;
  live.ring = nullptr;
  auto ring = std::make_shared<keyRingSlots>();
  for (const ProviderEntry& entry : providers) (*ring)[keyRingName(entry)] = keySlots(live, entry);
  return ring;
}

std::vector<labeledKey> keySlots(const keySource& from, const ProviderEntry& entry) {
  if (from.ring != nullptr) {
    if (auto it = from.ring->find(keyRingName(entry)); it != from.ring->end()) return it->second;
  }
  if (!entry.keyLabel.empty()) {
    ProviderEntry whole = entry;
    whole.Name = entry.keyBase;
    whole.keyBase.clear();
    whole.keyLabel.clear();
    for (labeledKey& slot : keySlots(from, whole))
      if (slot.label == entry.keyLabel) return {std::move(slot)};
    return {};
  }

  std::vector<labeledKey> slots;
  auto remote = from.remote.find(base::TrimmedLower(entry.Name));
  if ((remote != from.remote.end() && !remote->second.empty()) || from.serverManaged) {
    // A seat's keys come from its credentials endpoint only, as they came.
    if (remote == from.remote.end()) return slots;
    for (size_t i = 0; i < remote->second.size(); ++i)
      slots.push_back(labeledKey{std::to_string(i + 1), remote->second[i]});
    return slots;
  }

  const std::string name(base::TrimSpace(entry.APIKeyEnv));
  if (name.empty()) return slots;
  std::set<std::string> taken;
  const std::vector<std::string> values = keyVariableValues(from, name);
  for (int i = 1; i <= kMaxKeyVariables; ++i) {
    int fresh = 0;
    for (std::string& key : splitKeys(values[i])) {
      if (!taken.insert(key).second) continue;
      ++fresh;
      slots.push_back(labeledKey{fresh == 1 ? std::to_string(i) : fmt::format("{}.{}", i, fresh), std::move(key)});
    }
  }
  return slots;
}

std::vector<std::string> resolveKeys(const keySource& from, const ProviderEntry& entry) {
  std::vector<std::string> keys;
  for (labeledKey& slot : keySlots(from, entry)) keys.push_back(std::move(slot.key));
  return keys;
}

std::vector<ProviderEntry> joinKeySlots(const std::vector<ProviderEntry>& split) {
  std::vector<ProviderEntry> out;
  std::set<std::string> joined;
  for (const ProviderEntry& e : split) {
    if (e.keyBase.empty()) {
      out.push_back(e);
      continue;
    }
    if (!joined.insert(e.keyBase).second) continue;
    ProviderEntry whole = e;
    whole.Name = e.keyBase;
    whole.keyBase.clear();
    whole.keyLabel.clear();
    out.push_back(std::move(whole));
  }
  return out;
}

Result<std::vector<ProviderEntry>> splitKeyProviders(const keySource& from,
                                                     const std::vector<ProviderEntry>& declared) {
  std::map<std::string, std::string> takenBy;  // lower-cased name to the declared name holding it
  for (const ProviderEntry& e : declared) takenBy[base::TrimmedLower(e.Name)] = e.Name;

  std::vector<ProviderEntry> out;
  out.reserve(declared.size());
  for (const ProviderEntry& e : declared) {
    std::vector<labeledKey> slots = e.Enabled ? keySlots(from, e) : std::vector<labeledKey>{};
    if (slots.size() < 2) {
      out.push_back(e);
      continue;
    }
    for (const labeledKey& slot : slots) {
      ProviderEntry copy = e;
      copy.keyBase = e.Name;
      copy.keyLabel = slot.label;
      if (slot.label != "1") {
        copy.Name = e.Name + "-" + slot.label;
        auto [it, fresh] = takenBy.emplace(base::ToLower(copy.Name), e.Name);
        // A seat's provider names come from its credentials endpoint, which
        // cannot know the names derived here: the slot gives way, under the
        // first free "-n" after its usual name.
        for (int n = 2; !fresh && from.serverManaged; ++n) {
          copy.Name = fmt::format("{}-{}-{}", e.Name, slot.label, n);
          std::tie(it, fresh) = takenBy.emplace(base::ToLower(copy.Name), e.Name);
        }
        if (!fresh)
          return Fail(Errorf("provider {}: key {} would be named {}, which is already provider {}",
                             base::Quote(e.Name), slot.label, base::Quote(copy.Name), base::Quote(it->second)));
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace vastolin::gateway
