#include "gateway/config/provider_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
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

std::string readEnv(const Config& cfg, const std::string& name) {
  if (cfg.lookupEnv) return cfg.lookupEnv(name);
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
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

std::vector<labeledKey> Config::keySlots(const ProviderEntry& entry) const {
  if (!entry.keyLabel.empty()) {
    ProviderEntry whole = entry;
    whole.Name = entry.keyBase;
    whole.keyBase.clear();
    whole.keyLabel.clear();
    for (labeledKey& slot : keySlots(whole))
      if (slot.label == entry.keyLabel) return {std::move(slot)};
    return {};
  }

  std::vector<labeledKey> slots;
  auto remote = RemoteKeys.find(base::TrimmedLower(entry.Name));
  if ((remote != RemoteKeys.end() && !remote->second.empty()) || serverManaged) {
    // A seat's keys come from its credentials endpoint only, as they came.
    if (remote == RemoteKeys.end()) return slots;
    for (size_t i = 0; i < remote->second.size(); ++i)
      slots.push_back(labeledKey{std::to_string(i + 1), remote->second[i]});
    return slots;
  }

  const std::string name(base::TrimSpace(entry.APIKeyEnv));
  if (name.empty()) return slots;
  std::set<std::string> taken;
  for (int i = 1; i <= kMaxKeyVariables; ++i) {
    const std::string var = i == 1 ? name : fmt::format("{}_{}", name, i);
    std::string value(base::TrimSpace(readEnv(*this, var)));
    if (value.empty()) {
      auto it = Keys.find(var);
      if (it != Keys.end()) value = std::string(base::TrimSpace(it->second));
    }
    int fresh = 0;
    for (std::string& key : splitKeys(value)) {
      if (!taken.insert(key).second) continue;
      ++fresh;
      slots.push_back(labeledKey{fresh == 1 ? std::to_string(i) : fmt::format("{}.{}", i, fresh), std::move(key)});
    }
  }
  return slots;
}

std::vector<std::string> Config::resolveKeys(const ProviderEntry& entry) const {
  std::vector<std::string> keys;
  for (labeledKey& slot : keySlots(entry)) keys.push_back(std::move(slot.key));
  return keys;
}

Result<std::vector<ProviderEntry>> Config::splitKeyProviders(const std::vector<ProviderEntry>& declared) const {
  std::map<std::string, std::string> takenBy;  // lower-cased name to the declared name holding it
  for (const ProviderEntry& e : declared) takenBy[base::TrimmedLower(e.Name)] = e.Name;

  std::vector<ProviderEntry> out;
  out.reserve(declared.size());
  for (const ProviderEntry& e : declared) {
    std::vector<labeledKey> slots = e.Enabled ? keySlots(e) : std::vector<labeledKey>{};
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
        const std::string lowered = base::ToLower(copy.Name);
        auto [it, fresh] = takenBy.emplace(lowered, e.Name);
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
