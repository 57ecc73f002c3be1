/*
 * Turns the words after `key` into one of three actions: show the client key, show where the
 * operator key lives, or issue a new operator key. runKey picks the branch by the first word and
 * the word count, and hands both operator forms to runKeyOperator. The gateway functions make and
 * store the keys; a success here ends in flushed(out), whose result becomes that of the command.
 */
#include "cmd/key_commands.h"

#include <ostream>

#include "base/files.h"
#include "cmd/dispatch.h"
#include "cmd/secret_files.h"
#include "gateway/secrets/operator_key.h"
#include "gateway/serving/client_key.h"

namespace vastolin::cmd {

using base::Error;

namespace {

const char* const kKeyUsage = "usage: vastolin key show | operator [--rotate]";
const char* const kKeyOperatorUsage = "usage: vastolin key operator [--rotate]";

}  // namespace

Error runKeyOperator(const std::string& home, bool rotate, std::ostream& out) {
  const gateway::restrictFunc restrict = [](const std::string& path) { return makeOwnerOnly(path); };
  if (rotate) {
    auto r = gateway::writeOperatorKey(home, restrict);
    if (r.err) return r.err;
    out << r.key << "\noperator key rotated, shown once; the old key stopped working\nkey file: " << r.path << '\n';
    return flushed(out);
  }
  const std::string path = home + "/" + std::string(gateway::kOperatorKeyFile);
  if (!base::Stat(path)) {
    auto r = gateway::EnsureOperatorKey(home, restrict);
    if (r.err) return r.err;
    out << r.key << "\noperator key created, shown once\nkey file: " << r.path << '\n';
    return flushed(out);
  }
  // An existing key is not printed: only the run that creates or rotates it shows it.
  out << "operator key exists\nkey file: " << path << '\n';
  return flushed(out);
}

Error runKey(std::span<const std::string> args, const std::string& home, std::ostream& out) {
  if (args.empty()) return Error::New(kKeyUsage);
  if (args[0] == "show") {
    // Words after "show" are ignored.
    auto r = gateway::EnsureClientKey(home);
    if (r.err) return r.err;
    out << r.key << "\nkey file: " << r.path << '\n';
    return flushed(out);
  }
  if (args[0] == "operator") {
    if (args.size() == 1) return runKeyOperator(home, false, out);
    // The word count must match exactly, so `operator --rotate x` ends in the usage error and
    // changes no key.
    if (args.size() == 2 && args[1] == "--rotate") return runKeyOperator(home, true, out);
    return Error::New(kKeyOperatorUsage);
  }
  return Error::New(kKeyUsage);
}

}  // namespace vastolin::cmd
