#include "cmd/serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "ai/router.h"
#include "base/files.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "cmd/flag_set.h"
#include "cmd/home.h"
#include "cmd/home_temps.h"
#include "cmd/instance.h"
#include "cmd/listen.h"
#include "cmd/log_file.h"
#include "cmd/ranking.h"
#include "cmd/secret_files.h"
#include "gateway/seats/credential_protector.h"
#include "cmd/signals.h"
#include "cmd/version.h"
#include "gateway/assembly/load_config.h"
#include "gateway/assembly/probe_loop.h"
#include "gateway/config/config.h"
#include "gateway/frontend/server.h"
#include "gateway/serving/client_key.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

base::Duration cooldownSaveEvery = std::chrono::seconds(60);

namespace {

// Saves the router's cooldowns every period in a thread of its own until
// stopped. Stop waits for the thread, so a save of its own never overlaps
// the caller's last one.
class cooldownSaver {
 public:
  cooldownSaver(const ai::LLMRouter& router, std::string path, base::Duration period)
      : router_(router), path_(std::move(path)), period_(period) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      base::Logf("WARNING cooldown saver not started: {}", e.what());
    }
  }
  ~cooldownSaver() { Stop(); }
  cooldownSaver(const cooldownSaver&) = delete;
  cooldownSaver& operator=(const cooldownSaver&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock lock(mu_);
    while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
      lock.unlock();
      if (Error err = router_.SaveCooldownState(path_)) base::Logf("cooldown state not saved: {}", err);
      lock.lock();
      // A ticker: the next tick keeps its place even when a save was slow,
      // and ticks missed meanwhile are dropped.
      const auto now = std::chrono::steady_clock::now();
      next += period_;
      if (next <= now) next = now + period_;
    }
  }

  const ai::LLMRouter& router_;
  const std::string path_;
  const base::Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Start-up from the listen address on; the clean-ups of what it set up run
// in reverse order when it returns.
Error serveConfigured(const serveFlags& flags) {
  base::TuneAllocatorForServing();
  raiseOpenFileLimit();
  const std::string& home = flags.home;
  const std::string listen = resolveListen(flags.listen, home);
  // Held until the record is gone again, so no other start takes the home
  // in between.
  auto lock = preflight(home, listen, flags.allowRemote);
  if (!lock) return lock.error();
  base::ScopeGuard removeInstance(recordInstance(home, listen));

  auto loaded = gateway::LoadConfig(
      home + "/ai.yaml", home + "/keys.env", {},
      gateway::serveIdentity{.buildVersion = std::string(BuildVersion()),
                             .consoleSource = "ai.yaml",
                             .consoleTrusted = std::string(kConsoleTrusted),
                             .home = home,
                             .restrict = [](const std::string& path) { return makeOwnerOnly(path); }});
  if (!loaded) return loaded.error();
  std::shared_ptr<gateway::Config> cfg = std::move(*loaded);

  gateway::clientKeyResult clientKey = gateway::EnsureClientKey(home);
  if (clientKey.err) return clientKey.err;
  base::Logf("starting version={} listen={} provider_catalog_entries={} active_routes={} client_key_file={}",
             cfg->BuildVersion, listen, cfg->settings().Providers.size(), cfg->Chain.size(), clientKey.path);

  auto ledger = gateway::OpenUsageLedger(home + "/usage", 0, 0);
  if (!ledger) return ledger.error();
  base::ScopeGuard closeLedger([l = *ledger] {
    if (Error err = l->Close()) base::Logf("WARNING usage ledger not closed: {}", err);
  });
  cfg->usage->setLedger(*ledger, cfg->statsNow());

  adoptRankingBesideBinary(home);
  if (Error err = useRankingFrom(*cfg, home)) return err;

  auto watch = stopSignalWatch::Start(base::Context::Background());
  if (!watch) return watch.error();
  base::ScopeGuard releaseWatch([w = watch->get()] { w->Release(); });
  const base::Context stop = (*watch)->ctx();

  // Stopped before the ledger closes and the signal watch is released.
  gateway::ProbeLoop probes;
  return serveWithCooldowns(
      *cfg->Router, home, [&] { probes = gateway::StartProbeLoop(cfg, stop); },
      [&] { return gateway::Serve(stop, listen, clientKey.key, cfg); });
}

}  // namespace

void defineServeFlags(FlagSet& fs, serveFlags& f) {
  fs.String("home", &f.home, "Vastolin machine home",
            {.value = "PATH", .summary = "machine home (default: VASTOLIN_HOME or OS default)"});
  fs.String("listen", &f.listen, "HTTP listen address (default: listen: in ai.yaml, else 127.0.0.1:8788)",
            {.value = "ADDRESS", .summary = "HTTP bind address (default: listen: in ai.yaml, else 127.0.0.1:8788)"});
  fs.Bool("allow-remote", &f.allowRemote,
          "allow a non-loopback --listen address (unsafe: exposes the gateway to the network)",
          {.summary = "permit a non-loopback --listen (refused otherwise)"});
  fs.Bool("hide-console", &f.hideConsole, "hide the Windows console when running as a background service");
}

Error runServe(std::span<const std::string> args, std::ostream& err) {
  serveFlags flags{.home = defaultHome()};
  FlagSet fs("serve");
  defineServeFlags(fs, flags);
  // Words left over after the flags are ignored.
  if (auto rest = fs.Parse(args, err); !rest) return rest.error();

  if (Error conflict = listenConflict(flags.listen, flags.home)) return conflict;
  if (flags.hideConsole) hideConsoleWindow();
  if (Error e = configureLogging(flags.home)) return Errorf("configure Vastolin log: {}", e);

  Error failed = serveConfigured(flags);
  if (failed && logStartFailure(failed, flags.home)) base::Logf("start failed: {}", failed);
  return failed;
}

Error serveWithCooldowns(ai::LLMRouter& router, const std::string& home, const std::function<void()>& startProbe,
                         const std::function<Error()>& serve) {
  const std::string path = home + "/" + kCooldownFile;
  int restored = 0;
  if (auto r = router.LoadCooldownState(path); r)
    restored = *r;
  else
    base::Logf("cooldown state not restored (starting clean): {}", r.error());
  base::Logf("cooldowns restored={}", restored);

  // The probe scheduler starts before the listener.
  if (startProbe) startProbe();

  cooldownSaver saver(router, path, cooldownSaveEvery);
  base::ScopeGuard saveOnExit([&] {
    saver.Stop();
    if (Error err = router.SaveCooldownState(path))
      base::Logf("cooldown state not saved: {}", err);
    else
      base::Logf("cooldown state saved path={}", path);
  });
  return serve ? serve() : Error();
}

base::Result<instanceLock> preflight(const std::string& home, const std::string& listen, bool allowRemote) {
  if (Error err = checkListen(listen, allowRemote)) return base::Fail(err);
  // Before the check: two starts at once would both find no live instance.
  auto lock = lockInstance(home);
  if (!lock) return base::Fail(lock.error());
  if (Error err = checkInstance(home)) return base::Fail(err);
  if (Error err = checkSecretFiles(home)) return base::Fail(err);
#ifndef _WIN32
  if (Error err = checkCredentialKey(gateway::credentialKeyPath(), static_cast<uint32_t>(::geteuid())))
    return base::Fail(err);
#endif
  // Under the instance lock, so no other start sweeps at the same time;
  // a command writing meanwhile keeps its temporary file, which is young.
  removeStaleHomeTemps(home);
  narrowSecretCopies(home);
  return lock;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    base::Logf("WARNING open file limit unknown: {}", base::OSError("getrlimit", errno));
    return;
  }
  const rlim_t from = lim.rlim_cur;
  rlim_t to = lim.rlim_max;
  if (to == RLIM_INFINITY) {
    // No descriptor table may be larger than the kernel's own cap.
    to = 1 << 20;
    if (auto text = base::ReadFile("/proc/sys/fs/nr_open", 64)) {
      const std::string_view digits = base::TrimSpace(*text);
      rlim_t n = 0;
      if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
          ec == std::errc() && end == digits.data() + digits.size() && n > 0)
        to = n;
    }
  }
  if (to <= from) {
    base::Logf("open file limit={}", from);
    return;
  }
  lim.rlim_cur = to;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    base::Logf("WARNING open file limit not raised from {}: {}", from, base::OSError("setrlimit", errno));
    return;
  }
  base::Logf("open file limit={} (raised from {})", to, from);
}

void hideConsoleWindow() {}

}  // namespace vastolin::cmd
