#include "gateway/console/catalog_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/yaml.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Serialises the catalog writers of this process, from the start of
// lockCatalog to the release.
std::mutex catalogProcessMu;

std::string catalogLockPath(const std::string& home) { return home + "/" + std::string(kCatalogLockFile); }

bool lockFileStale(const base::FileInfo& info, base::Duration stale) { return base::Now() - info.mtime > stale; }

// Takes a stale lock file out of the way. It is renamed to a name of its own
// first: of two writers that found it stale only one can move it, and the
// other's rename fails. A writer that was slower still may move the lock
// file that the winner has just created; it sees that the moved file is
// fresh and puts it back, unless a new one stands there already.
void takeOverStaleLock(const std::string& lockPath, base::Duration stale) {
  const std::string moved = lockPath + "." + base::RandomID() + ".stale";
  if (::rename(lockPath.c_str(), moved.c_str()) != 0) return;  // gone already: try again
  auto info = base::Stat(moved);
  if (info && !lockFileStale(*info, stale)) (void)::link(moved.c_str(), lockPath.c_str());
  (void)::unlink(moved.c_str());
}

// The parse error's own cause: the text that ParseCatalog wrapped.
Error innerCause(const Error& err) { return err.Causes().empty() ? err : err.Causes().front(); }

}  // namespace

catalogLockHold::catalogLockHold(std::unique_lock<std::mutex> process, std::string lockPath)
    : process_(std::move(process)), lockPath_(std::move(lockPath)) {}

catalogLockHold::catalogLockHold(catalogLockHold&& other) noexcept
    : process_(std::move(other.process_)), lockPath_(std::exchange(other.lockPath_, std::string())) {}

void catalogLockHold::release() {
  if (!lockPath_.empty()) (void)::unlink(std::exchange(lockPath_, std::string()).c_str());
  if (process_.owns_lock()) process_.unlock();
}

Result<catalogLockHold> lockCatalog(const std::string& home, const catalogLockSettings& settings) {
  std::unique_lock process(catalogProcessMu);
  const std::string path = catalogLockPath(home);
  const auto deadline = std::chrono::steady_clock::now() + settings.wait;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return catalogLockHold(std::move(process), path);
    }
    const int e = errno;
    if (e != EEXIST) return Fail(Errorf("cannot take the catalog lock: {}", base::OSError("open " + path, e)));
    if (auto info = base::Stat(path); info && lockFileStale(*info, settings.stale)) {
      if (settings.staleSeen) settings.staleSeen();
      takeOverStaleLock(path, settings.stale);
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(Error::New("another writer holds the catalog lock; try again. Nothing was written"));
    std::this_thread::sleep_for(settings.poll);
  }
}

Error mutateCatalog(const std::string& home, const restrictFunc& restrict, const catalogBuild& build,
                    const catalogWriteSettings& settings) {
  auto hold = lockCatalog(home, settings.lock);
  if (!hold) return hold.error();
  const std::string path = home + "/" + std::string(kCatalogFile);

  auto old = base::ReadFile(path, kMaxCatalogBytes);
  if (!old) return Errorf("read {}: {}", path, old.error());
  auto oldConfig = ParseCatalog(path, *old);
  if (!oldConfig)
    return Error::New(fmt::format("{} is already unparseable, nothing was written: {}", path,
                                  internal::cleanYAMLError(innerCause(oldConfig.error()))));

  auto change = build(*old, **oldConfig);
  if (!change) return change.error();

  auto documents = internal::countDocuments(change->text);
  if (!documents || *documents != 1)
    return Error::New("the file would not be a single YAML document after the change, nothing was written");
  auto next = ParseCatalog(path, change->text);
  if (!next)
    return Error::New(fmt::format("the file would not parse after the change, nothing was written: {}",
                                  internal::cleanYAMLError(innerCause(next.error()))));
  if (settings.resolver) (*next)->resolver = settings.resolver;
  if (Error err = unresolvableDestinationRule(**oldConfig, **next)) return err;
  if (change->check)
    if (Error err = change->check(**next)) return Errorf("{}. Nothing was written", err);

  return replaceOwnerOnly(path, change->text, restrict, settings.replace);
}

Error unresolvableDestinationRule(const Config& old, const Config& candidate) {
  bool fenced = false;
  for (const ProviderEntry& p : candidate.settings().Providers) fenced = fenced || isAcceptanceProvider(p);
  if (!fenced) return Error();

  auto triple = [](const ProviderEntry& p) {
    return base::ToLower(p.Name) + "|" + p.BaseURL + "|" + (p.Enabled ? "true" : "false");
  };
  std::set<std::string> unchanged;
  for (const ProviderEntry& p : old.settings().Providers) unchanged.insert(triple(p));
  for (const ProviderEntry& p : candidate.settings().Providers) {
    if (unchanged.contains(triple(p))) continue;  // never looked up
    if (destinationUnverifiable(*candidate.resolver, p.BaseURL))
      return Error::New(fmt::format(
          "the destination of {} does not resolve, so it cannot be shown not to reach the acceptance server. Nothing was written",
          base::Quote(p.Name)));
  }
  return Error();
}

namespace internal {

Result<int> countDocuments(std::string_view text) { return base::CountYAMLDocuments(text); }

std::string cleanYAMLError(const Error& err) {
  std::string_view text = err.Message();
  if (text.starts_with("yaml: ")) text.remove_prefix(6);
  // Each back-quoted run (a back-quote, no back-quote, a back-quote) is a
  // value quoted by the YAML reader.
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('`');
    const size_t close = open == std::string_view::npos ? open : text.find('`', open + 1);
    if (close == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    out += "`<value>`";
    text.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace internal

}  // namespace vastolin::gateway
