#include "cmd/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/flag_set.h"
#include "cmd/home.h"
#include "cmd/install.h"
#include "cmd/key_commands.h"
#include "cmd/listen.h"
#include "cmd/probe_status.h"
#include "cmd/ranking.h"
#include "cmd/report.h"
#include "cmd/restart.h"
#include "cmd/secret_files.h"
#include "cmd/serve.h"
#include "cmd/signals.h"
#include "cmd/sweep.h"
#include "cmd/uninstall.h"
#include "cmd/verify.h"
#include "cmd/version.h"
#include "gateway/console/home_import.h"
#include "gateway/console/provider_add.h"

namespace vastolin::cmd {

using base::Error;

namespace {

using words = std::span<const std::string>;

// Words left over after a command's flags are ignored.
Error parseFlags(FlagSet& fs, words args, std::ostream& err) {
  auto rest = fs.Parse(args, err);
  return rest ? Error() : rest.error();
}

// The flags of each command are defined once, in a define function that
// both the command and the help text call. Defaults that come from the
// environment (the machine home, the secrets file) are set by the command
// before its flags are defined, so the help text reads the same everywhere.

struct probeFlags {
  std::string home{}, provider{};
  base::Duration timeout = std::chrono::seconds(12);
  bool force = false;
};

void defineProbeFlags(FlagSet& fs, probeFlags& f) {
  fs.String("home", &f.home, "Vastolin machine home", {.value = "PATH"});
  fs.String("provider", &f.provider, "probe one configured provider (default: all)", {.value = "NAME"});
  fs.Duration("timeout", &f.timeout, "timeout per provider request", {.value = "D"});
  fs.Bool("force", &f.force, "re-probe models previously marked as not supporting tools");
}

Error runProbeCommand(words args, std::ostream& out, std::ostream& err) {
  probeFlags f{.home = defaultHome()};
  FlagSet fs("probe");
  defineProbeFlags(fs, f);
  if (Error e = parseFlags(fs, args, err)) return e;
  return runProbe(f.home, f.provider, f.timeout, f.force, out);
}

struct importFlags {
  std::string home{}, from{}, keysFrom{};
  bool force = false;
};

// The help text lists --from and --keys-from first.
void defineImportFlags(FlagSet& fs, importFlags& f) {
  fs.String("home", &f.home, "Vastolin machine home", {.value = "PATH"});
  fs.String("from", &f.from, "machine home to import ai.yaml and keys.env from (required)",
            {.value = "PATH", .summary = "machine home to import from (required)", .first = true});
  fs.String("keys-from", &f.keysFrom, "source llms.env (falls back to keys.env in --from when absent)",
            {.value = "PATH", .first = true});
  fs.Bool("force", &f.force, "replace existing Vastolin config and keys", {.summary = "replace existing files"});
}

Error runImportCommand(words args, std::ostream& err) {
  importFlags f{.home = defaultHome(), .keysFrom = defaultLLMSecretsFile()};
  FlagSet fs("import");
  defineImportFlags(fs, f);
  if (Error e = parseFlags(fs, args, err)) return e;
  const gateway::restrictFunc restrict = [](const std::string& path) { return makeOwnerOnly(path); };
  return gateway::Import(f.from, f.home, f.keysFrom, f.force, restrict);
}

struct serviceFlags {
  std::string home{}, listen{};
  base::Duration timeout = std::chrono::seconds(30);
};

// word: install, restart or status. The help text lists the flags once for
// the three, as install has them.
void defineServiceFlags(FlagSet& fs, serviceFlags& f, std::string_view word) {
  fs.String("home", &f.home, word == "install" ? "Vastolin machine home (never modified)" : "Vastolin machine home",
            {.value = "PATH"});
  fs.String("listen", &f.listen, "address the service listens on (default: listen: in ai.yaml, else 127.0.0.1:8788)",
            {.value = "ADDRESS", .summary = "address the service listens on (default: as for serve)"});
  fs.Duration("timeout", &f.timeout, "how long /healthz may take to answer", {.value = "D"});
}

// install, restart and status: the service's home, address and health wait.
// install refuses a listen conflict in ai.yaml; the other two warn and go on.
Error runServiceCommand(const std::string& word, words args, std::ostream& out, std::ostream& err) {
  serviceFlags f{.home = defaultHome()};
  FlagSet fs(word);
  defineServiceFlags(fs, f, word);
  if (Error e = parseFlags(fs, args, err)) return e;
  if (word == "install") {
    if (Error conflict = listenConflict(f.listen, f.home)) return conflict;
  } else {
    warnListenConflict(f.listen, f.home, err);
  }
  f.listen = resolveListen(f.listen, f.home);
  if (word == "install") return runInstall(f.home, f.listen, f.timeout, out);
  if (word == "restart") return runRestart(f.home, f.listen, f.timeout, out);
  return runStatus(f.home, f.listen, f.timeout, out);
}

Error runUninstallCommand(words args, std::ostream& out, std::ostream& err) {
  std::string home = defaultHome();
  FlagSet fs("uninstall");
  fs.String("home", &home, "Vastolin machine home (never modified)");
  if (Error e = parseFlags(fs, args, err)) return e;
  return runUninstall(home, out);
}

// `provider add --file PATH|- [--home PATH]`: one YAML list of provider
// entries from the file or standard input, added to the home's ai.yaml.
Error runProvider(words args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "add") return Error::New("usage: vastolin provider add --file PATH|- [--home PATH]");
  std::string home = defaultHome(), file;
  FlagSet fs("provider add");
  fs.String("home", &home, "Vastolin machine home");
  fs.String("file", &file, "YAML list holding the provider entry; - reads standard input (required)");
  if (Error e = parseFlags(fs, args.subspan(1), err)) return e;
  if (file.empty()) return Error::New("--file is required (use - for standard input)");

  int fd = STDIN_FILENO;
  base::FdCloser closer(-1);
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::OSError("open " + file, errno);
    closer.Reset(fd);
  }
  auto entry = gateway::ReadEntry(fd);
  if (!entry) return entry.error();
  const gateway::restrictFunc restrict = [](const std::string& path) { return makeOwnerOnly(path); };
  if (Error e = gateway::AddProviders(home, *entry, restrict)) return e;
  out << "provider added; restart the service to use it\n";
  return flushed(out);
}

// "  " + left, padded with blanks so that right starts at column col
// (counted from 1), at least one blank between them.
std::string column(std::string_view left, std::string_view right, size_t col) {
  std::string line = "  ";
  line += left;
  const size_t width = col - 1;
  line.append(line.size() < width ? width - line.size() : 1, ' ');
  line += right;
  return line;
}

// A command's flags as the help text lists them, defined on values that
// hold only the command's own defaults.
template <class Flags, class Define>
std::vector<FlagSummary> summaryOf(Define define) {
  Flags flags{};
  FlagSet fs("help");
  define(fs, flags);
  return fs.Summary();
}

}  // namespace

std::string helpText() {
  static const std::pair<const char*, const char*> kCommands[] = {
      {"vastolin [serve flags]", "start the local gateway"},
      {"vastolin serve [flags]", "start the local gateway"},
      {"vastolin probe [flags]", "probe configured provider tool support"},
      {"vastolin report", "write an error report from the machine home and print its path"},
      {"vastolin sweep [--home PATH]", "run one capability sweep now over every enabled provider with a key"},
      {"vastolin ranking show [--home PATH]", "print the coding ranking in use and where it came from"},
      {"vastolin ranking install <file> [--home PATH]", "verify <file>.sig and install a signed coding ranking"},
      {"vastolin import --from PATH [flags]", "copy a catalog and keys once from another machine home"},
      {"vastolin install [flags]",
       "place this binary as the per-user service, start it, verify /healthz (reverts on failure)"},
      {"vastolin uninstall [--home PATH]",
       "stop the service and remove its unit and binary on any OS (the machine home is kept; fails loudly if anything stays)"},
      {"vastolin restart [flags]", "restart the installed service and verify /healthz answers"},
      {"vastolin status [flags]", "verify the service answers /healthz (non-zero exit otherwise)"},
      {"vastolin verify <artifact>", "check <artifact>.sig against the shipped release public key"},
      {"vastolin provider add --file P [--home PATH]",
       "validate a provider entry and add it to ai.yaml (refuses a malformed one, file untouched)"},
      {"vastolin key show", "print the local client key"},
      {"vastolin key operator [--rotate]",
       "show where the console-write operator key lives (--rotate issues a new one, shown once)"},
      {"vastolin version", "print version"},
      {"vastolin help", "print this help"},
  };
  struct section {
    const char* title;
    std::vector<FlagSummary> flags;
    std::vector<const char*> notes;
  };
  const section sections[] = {
      {"Serve flags:", summaryOf<serveFlags>(defineServeFlags), {}},
      {"Probe flags:",
       summaryOf<probeFlags>(defineProbeFlags),
       {"Probe records its results in provider-capabilities.json only when no service",
        "is running on the home; while one runs, it prints them and records nothing."}},
      {"Import flags:", summaryOf<importFlags>(defineImportFlags), {}},
      {"Install, restart and status flags:",
       summaryOf<serviceFlags>([](FlagSet& fs, serviceFlags& f) { defineServiceFlags(fs, f, "install"); }),
       {}},
  };

  std::vector<std::string> lines = {"Vastolin — standalone local LLM gateway", "", "Usage:"};
  for (const auto& [synopsis, description] : kCommands) lines.push_back(column(synopsis, description, 50));
  lines.push_back("");
  lines.push_back("The console is served at the listen address (default http://127.0.0.1:8788).");
  for (const section& s : sections) {
    lines.push_back("");
    lines.push_back(s.title);
    for (const FlagSummary& f : s.flags) lines.push_back(column(f.flag, f.text, 21));
    for (const char* note : s.notes) lines.push_back(std::string("  ") + note);
  }
  return base::JoinStrings(lines, "\n");
}

Error run(words args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return runServe({}, err);
  const std::string& word = args[0];
  const words rest = args.subspan(1);

  if (word == "serve") return runServe(rest, err);
  if (word == "probe") return runProbeCommand(rest, out, err);
  // report takes no flags: further words are ignored and the default home
  // is used.
  if (word == "report") return runReport(defaultHome(), out);
  if (word == "status" || word == "install" || word == "restart") return runServiceCommand(word, rest, out, err);
  if (word == "sweep") return runSweep(rest, out, err, defaultHome());
  if (word == "ranking") return runRanking(rest, out, err, defaultHome());
  if (word == "verify") return runVerify(rest, out, err);
  if (word == "import") return runImportCommand(rest, err);
  if (word == "uninstall") return runUninstallCommand(rest, out, err);
  if (word == "provider") return runProvider(rest, out, err);
  if (word == "key") return runKey(rest, defaultHome(), out);
  if (word == "version" || word == "--version" || word == "-v") {
    out << BuildVersion() << '\n';
    return flushed(out);
  }
  if (word == "help" || word == "--help" || word == "-h") {
    out << helpText() << '\n';
    return flushed(out);
  }
  return Error::New(fmt::format("unknown command {} (run vastolin help)", base::Quote(word)));
}

int exitStatus(const Error& err, std::ostream& errOut) {
  if (!err) return 0;
  // After the log lines that led here, which go to standard error too.
  base::FlushLog();
  errOut << "vastolin: " << err.Message() << '\n';
  errOut.flush();
  return 1;
}

namespace {

// serve stops in order on a signal and install rolls back: both take the
// stop signals through a watch. Every other command, a status wait or a
// probe among them, ends on them at once like any command.
bool stopsInOrder(const std::vector<std::string>& args) {
  return args.empty() || args[0] == "serve" || args[0] == "install";
}

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Before anything can start a thread: every thread inherits the mask.
  if (Error blocked = stopsInOrder(args) ? blockStopSignals() : ignoreBrokenPipe())
    return exitStatus(blocked, std::cerr);
  return exitStatus(run(args, std::cout, std::cerr), std::cerr);
}

Error flushed(std::ostream& out) {
  out.flush();
  if (!out) return Error::New("write standard output: stream failed");
  return {};
}

}  // namespace vastolin::cmd
