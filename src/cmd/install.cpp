/*
 * Installs the running executable as the service and goes back to the previous binary when the new
 * one does not answer. runInstall gathers the paths, service operations and checks into an
 * installPlan, and installBinary carries it out. Before the live service is touched,
 * preflightCandidate runs the new build as a child process on a spare loopback port, with a
 * temporary home and placeholder keys. Only after that are the service stopped, the binary swapped
 * and the new version waited for. A stop signal reaches the waits through waitClock and is told
 * apart from other failures by errWaitStopped.
 */
#include "cmd/install.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/yaml.h"
#include "cmd/dispatch.h"
#include "cmd/executable_path.h"
#include "cmd/exec_runner.h"
#include "cmd/health_wait.h"
#include "cmd/listen.h"
#include "cmd/ranking.h"
#include "cmd/secret_files.h"
#include "cmd/signals.h"
#include "cmd/version.h"
#include "gateway/config/settings.h"
#include "gateway/config/provider_keys.h"
#include "gateway/secrets/operator_key.h"

extern char** environ;

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

constexpr uint32_t kBinaryMode = 0755;
// Larger than any build of ours, instrumented ones included.
constexpr size_t kMaxBinaryBytes = size_t{1} << 30;

std::string installFolder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// data staged beside dst as dst.new and renamed over it; the staged file is
// removed when the rename fails. A running executable can be replaced this
// way, where writing into it would fail.
Error swapIn(const std::string& dst, std::string_view data) {
  // Staged in dst's own folder because a rename cannot cross file systems.
  const std::string staged = dst + ".new";
  if (Error err = writeBinary(staged, data)) return err;
  if (Error err = base::RetrySharing([&] { return base::Rename(staged, dst); })) {
    (void)base::RemoveFile(staged);
    return err;
  }
  return {};
}

// env with only the last entry of each name, in the order of those entries.
std::vector<std::string> laterEntriesWin(const std::vector<std::string>& env) {
  // The first pass records the last index of each name, the second keeps only those entries: A=1,
  // B=2, A=3 becomes B=2, A=3. preflightCandidate depends on this to let its placeholders replace
  // inherited keys. An entry without "=" counts as a name as a whole.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i)
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  return out;
}

// "127.0.0.1:port" with a port that the system had free a moment ago.
base::Result<std::string> freeLoopbackAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OSError("listen tcp 127.0.0.1:0", errno));
  base::FdCloser closer(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket is closed on
  // return, so that the candidate can bind the port itself.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::Fail(base::OSError("listen tcp 127.0.0.1:0", errno));
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

// A new folder vastolin-preflight-XXXXXX in the system's temporary folder.
base::Result<std::string> makePreflightHome() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / (std::string(kPreflightHomePrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in tmpl, so tmpl is the real path afterwards. The
  // folder is created with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::OSError(fmt::format("mkdtemp {}", tmpl), errno));
  return tmpl;
}

// The candidate's copy of home's ai.yaml in dir, when home has one.
Error copyCatalog(const std::string& home, const std::string& dir) {
  const std::string from = home + "/ai.yaml";
  auto text = base::ReadFile(from, gateway::kMaxCatalogBytes);
  if (!text) {
    // A home without a catalog is no error; the candidate then starts without one too.
    if (base::ErrnoOf(text.error()) == ENOENT) return {};
    return Errorf("preflight: read {}: {}", from, text.error());
  }
  const std::string to = dir + "/ai.yaml";
  if (Error err = base::WriteFileAtomic(to, *text, 0600)) return err;
  if (Error err = makeOwnerOnly(to)) return Errorf("preflight: {}", err);
  return {};
}

}  // namespace

// Compares the files rather than the spelling of the paths. It is false when either one is
// missing, so a first install gets past the check in installBinary.
bool sameFile(const std::string& a, const std::string& b) {
  auto fa = base::Stat(a);
  auto fb = base::Stat(b);
  return fa && fb && base::SameFile(*fa, *fb);
}

Error writeBinary(const std::string& path, std::string_view data) {
  if (Error err = base::MkdirAll(installFolder(path), kBinaryMode)) return err;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kBinaryMode);
  if (fd < 0) return base::OSError(fmt::format("open {}", path), errno);
  base::FdCloser closer(fd);
  // The mode given to open is cut by the umask and ignored for a file that already exists. Under
  // umask 077 a new file would get 0700; fchmod makes it 0755 in both cases.
  if (::fchmod(fd, kBinaryMode) != 0) return base::OSError(fmt::format("chmod {}", path), errno);
  if (Error err = base::WriteAll(fd, data, path)) return err;
  // Closed by hand because a write error may surface only at close, and a binary that failed there
  // must not be renamed into place.
  if (closer.Close() != 0) return base::OSError(fmt::format("close {}", path), errno);
  return {};
}

// The order matters: everything that can refuse the install without side effects on the service
// runs before stopLiveService, so a failure up to there leaves the old service running. Unset
// functions in the plan are skipped and count as passed.
Error installBinary(const installPlan& plan) {
  if (sameFile(plan.src, plan.dst))
    return Error::New("the running binary is already the installed one; run install from the new build");
  if (plan.preflight)
    if (Error err = plan.preflight()) {
      if (err.Is(errWaitStopped))
        return Errorf("the install was stopped, so the installed binary and the live service were left alone: {}", err);
      return Errorf("the candidate cannot serve, so the installed binary and the live service were left alone: {}", err);
    }
  if (plan.portCheck)
    if (Error err = plan.portCheck()) return Errorf("nothing was swapped: {}", err);
  if (Error err = stopLiveService(plan.home, plan.stopWait, plan.ops)) return err;

  if (Error err = base::MkdirAll(installFolder(plan.dst), kBinaryMode)) return err;
  // The previous binary is held twice: in memory for the rollback below, and on disk at kept,
  // whose path the error names when the rollback itself fails.
  const std::string kept = rollbackCopy(plan.dst);
  // On a first install there is nothing to read, and the install goes on; the missing value later
  // tells that no rollback is possible.
  auto previous = base::ReadFile(plan.dst, kMaxBinaryBytes);
  if (previous)
    if (Error err = writeBinary(kept, *previous)) return Errorf("keep the previous binary: {}", err);
  auto fresh = base::ReadFile(plan.src, kMaxBinaryBytes);
  if (!fresh) return fresh.error();
  const std::string staged = plan.dst + ".new";
  if (Error err = writeBinary(staged, *fresh)) return err;
  if (Error err = base::RetrySharing([&] { return base::Rename(staged, plan.dst); })) {
    (void)base::RemoveFile(staged);
    return Errorf("place the binary: {}", err);
  }
  carryRanking(plan.src, plan.dst);

  // cause keeps the first failure, and the steps after it are skipped: when registerService fails,
  // neither start nor verify runs. An empty cause at the end means success.
  Error cause;
  if (plan.ops.registerService) cause = plan.ops.registerService(plan.dst);
  if (!cause && plan.ops.start) cause = plan.ops.start();
  if (!cause && plan.verify) cause = plan.verify();
  if (!cause) {
    std::error_code ec;
    // The kept copy goes only once the new binary has passed verify. A failed removal is ignored,
    // since the install has already succeeded.
    std::filesystem::remove_all(rollbackFolder(plan.dst), ec);
    return {};
  }

  if (!previous) return Errorf("the new binary did not answer and there was no previous one to restore: {}", cause);
  // The new binary may be running even though verify failed, so it is stopped before the old one
  // takes its place. A failure to stop does not hold up the restore.
  if (plan.ops.stop) (void)plan.ops.stop();
  if (Error err = swapIn(plan.dst, *previous))
    return Errorf("the new binary did not answer ({}) and the previous one could not be restored (kept at {}): {}",
                  cause.Message(), kept, err);
  // Tested before the start below, because without a task there is nothing to start the restored
  // binary with.
  if (cause.Is(errNoTask)) return Errorf("the previous binary is back in place but nothing will start it: {}", cause);
  // There is no second registration: the service was registered with plan.dst, and the old binary
  // is back under that same path.
  if (plan.ops.start) (void)plan.ops.start();
  if (cause.Is(errWaitStopped))
    return Errorf("the install was stopped before the new binary answered, previous binary restored: {}", cause);
  return Errorf("the new binary did not answer, previous binary restored: {}", cause);
}

base::Result<candidate> startCandidate(const std::string& exe, const std::string& home, const std::string& listen,
                                       const std::vector<std::string>& env) {
  auto child = childProcess::Start(exe, {"serve", "--home", home, "--listen", listen}, laterEntriesWin(env));
  if (!child) return base::Fail(child.error());
  // Both functions share ownership of the child, so it lives as long as either of them, or a copy,
  // is held.
  std::shared_ptr<childProcess> proc = *child;
  return candidate{
      .stop = [proc] { proc->Kill(); },
      .exited = [proc](base::Duration wait) { return proc->Wait(wait); },
  };
}

// Builds NAME=placeholder entries for the key variables the catalog names. A missing file, text
// that does not parse or an unexpected shape gives an empty list; only another read error fails.
// Two providers sharing a name produce repeated entries, which laterEntriesWin later reduces to
// one.
base::Result<std::vector<std::string>> placeholderEnv(const std::string& aiYAML) {
  std::vector<std::string> out;
  auto text = base::ReadFile(aiYAML, gateway::kMaxCatalogBytes);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return out;
    return base::Fail(text.error());
  }
  auto doc = base::ParseYAML(*text);
  if (!doc) return out;
  const base::YAMLNode* root = doc->Root();
  if (root == nullptr || root->kind != base::YAMLKind::Mapping) return out;
  const base::YAMLNode* providers = root->Get("providers");
  if (providers == nullptr || providers->kind != base::YAMLKind::Sequence) return out;
  for (const base::YAMLNode& entry : providers->children) {
    const base::YAMLNode* keyEnv = entry.kind == base::YAMLKind::Mapping ? entry.Get("api_key_env") : nullptr;
    if (keyEnv == nullptr || keyEnv->kind != base::YAMLKind::Scalar || keyEnv->IsNull()) continue;
    auto value = keyEnv->AsString();
    if (!value) continue;
    // A provider with api_key_env "ACME_KEY" yields ACME_KEY, ACME_KEY_2, ACME_KEY_3 and so on up
    // to kMaxKeyVariables; the first slot carries no number.
    const std::string name(base::TrimSpace(*value));
    if (name.empty()) continue;
    // Every slot the key resolution reads, so that no key from keys.env or
    // the environment under a numbered name reaches an upstream either.
    for (int n = 1; n <= gateway::kMaxKeyVariables; ++n)
      out.push_back(fmt::format("{}={}", n == 1 ? name : fmt::format("{}_{}", name, n), kPlaceholderKey));
  }
  return out;
}

Error preflightCandidate(const std::string& exe, const std::string& home, base::Duration timeout,
                         const candidateStarter& start, const waitClock& time) {
  auto dir = makePreflightHome();
  if (!dir) return Errorf("preflight home: {}", dir.error());
  const std::string tmpHome = *dir;
  // Set up right after the folder exists, so each early return below removes it, with the catalog
  // copy inside.
  base::ScopeGuard removeHome([&] {
    std::error_code ec;
    std::filesystem::remove_all(tmpHome, ec);
  });

  if (Error err = copyCatalog(home, tmpHome)) return err;
  // Read from the copy, not from home, so the names match the catalog the candidate will load even
  // if the original changes meanwhile.
  auto placeholders = placeholderEnv(tmpHome + "/ai.yaml");
  if (!placeholders) return Errorf("preflight: {}", placeholders.error());
  auto addr = freeLoopbackAddress();
  if (!addr) return Errorf("preflight port: {}", addr.error());

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Appended after the inherited entries on purpose: startCandidate keeps the last entry of each
  // name, so the placeholder replaces a real key from the environment.
  env.insert(env.end(), placeholders->begin(), placeholders->end());
  auto started = start(exe, tmpHome, *addr, env);
  if (!started) return Errorf("start the candidate: {}", started.error());
  // Declared after removeHome, so it runs first: the candidate has ended
  // before its home goes.
  base::ScopeGuard endCandidate([&] {
    if (started->stop) started->stop();
    if (started->exited) (void)started->exited(kCandidateEndWait);
  });

  const std::string url = healthURL(*addr);
  // The wait is cut into rounds of kCandidateRound so that a candidate that has died is noticed
  // between rounds instead of after the whole timeout. The deadline is checked after a round, so
  // at least one round runs unless the candidate has already exited.
  const base::Duration deadline = base::DeadlineAfter(time.now(), timeout);
  for (;;) {
    if (started->exited)
      if (auto ended = started->exited(base::Duration::zero()))
        return Errorf("the candidate exited before answering healthz: {}", ended->Message());
    Error err = waitHealthy(url, kCandidateRound, time);
    if (!err) return {};
    if (time.now() >= deadline || time.stop.Done()) return err;
  }
}

// The operator key is put in place before the binary is touched. timeout is given separately to
// the preflight and to the final wait, so a slow install can take about twice that long, besides
// the time to stop the old service.
Error runInstall(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out) {
  // A stop signal ends the waits, and the install then fails, and rolls
  // back, as after any wait that failed.
  auto watch = stopSignalWatch::Start(base::Context::Background());
  if (!watch) return watch.error();
  const waitClock time{.stop = (*watch)->ctx()};
  auto exe = executablePath();
  if (!exe) return exe.error();
  auto layout = platformInstall(execRunner);
  if (!layout) return layout.error();

  auto key = gateway::EnsureOperatorKey(home, [](const std::string& path) { return makeOwnerOnly(path); });
  if (key.err) return Errorf("operator key: {}", key.err);
  out << "operator key: " << key.path << " (owner-only; never issued to a seat)\n";
  out.flush();

  const std::string url = healthURL(listen);
  // The running executable is also plan.src, so its own version is the one that must answer after
  // the swap. An old service still answering on the address therefore does not pass when its
  // version differs.
  const std::string version(BuildVersion());
  installPlan plan{
      .src = *exe,
      .dst = layout->dst,
      .home = home,
      .ops = layout->ops,
      .verify = [url, version, timeout, time] { return waitVastolin(url, version, timeout, time); },
      .preflight = [exe = *exe, home, timeout,
                    time] { return preflightCandidate(exe, home, timeout, startCandidate, time); },
      .portCheck = [url] { return refuseForeignHolder(url); },
      .stopWait = defaultStopOn,
  };
  if (Error err = installBinary(plan)) return err;
  out << fmt::format("installed {} as the service; Vastolin {} answers at {}\n", plan.dst, version, url);
  return flushed(out);
}

}  // namespace vastolin::cmd
