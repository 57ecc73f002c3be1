// Flags of one command word, in the one syntax every command shares: a flag
// has one or two leading dashes; a value follows after "=" or as the next
// word; a switch takes no value word (or "=true" / "=false"); "--" ends the
// flags; parsing stops at the first word that is not a flag, and the words
// from there on are handed back. "-h", "-help" and "--help" ask for the flag
// list. Errors are returned, never a process exit.
//
// Thread safety: a FlagSet is used by one thread; the variables it fills
// belong to the caller.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::cmd {

// "-h", "-help" or "--help" among the flags.
extern const base::Error errHelp;  // "flag: help requested"

class FlagSet {
 public:
  // name: the command word(s) the flags belong to, as the flag list shows it.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines --name; the target's value at definition time is the default.
  // Names are given without dashes. The targets must outlive Parse.
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  // A duration: decimal numbers with units (h, m, s, ms, us, ns), "1m30s".
  void Duration(const std::string& name, base::Duration* target, const std::string& usage);

  // Parses args and answers the words after the flags. On an error (or a
  // request for help) writes the message and the flag list to err first.
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args, std::ostream& err);

  // The flag list: one entry per flag with its usage text and default.
  std::string Usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vastolin::cmd
