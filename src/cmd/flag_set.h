// Flags of one command word, in the one syntax every command shares: a flag
// has one or two leading dashes; a value follows after "=" or as the next
// word; a switch takes no value word (or "=true" / "=false"); "--" ends the
// flags; parsing stops at the first word that is not a flag, and the words
// from there on are handed back. "-h", "-help" and "--help" ask for the flag
// list. Errors are returned, never a process exit.
//
// Each flag is defined once, and both flag lists are written from the
// definitions: the command's own (Usage, shown on a flag error or a request
// for help) and the one `vastolin help` shows for the command (Summary).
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

// How a flag shows in the flag lists of `vastolin help`.
struct FlagHelp {
  std::string value{};    // the value's name there ("PATH"); empty for a switch
  std::string summary{};  // the description there, when it is not the usage text
  bool first = false;     // listed there ahead of the flags that are not
};

// One entry of a flag list in `vastolin help`: "--name VALUE" and its
// description.
struct FlagSummary {
  std::string flag;
  std::string text;

  bool operator==(const FlagSummary&) const = default;
};

class FlagSet {
 public:
  // name: the command word(s) the flags belong to, as the flag list shows it.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines --name; the target's value at definition time is the default.
  // Names are given without dashes. The targets must outlive Parse.
  void String(const std::string& name, std::string* target, const std::string& usage, FlagHelp help = {});
  // A switch. A value given after "=" is read as on or off: true, false,
  // on, off, yes, no, enable, disable (any case), one of t f y n + - 0-9, or
  // a number, on when above zero.
  void Bool(const std::string& name, bool* target, const std::string& usage, FlagHelp help = {});
  // A duration: decimal numbers with units (h, m, s, ms, us, ns), "1m30s".
  // One longer than ten years (base::kLongestSetting) is held at that, and
  // Parse writes a note of it to its err.
  void Duration(const std::string& name, base::Duration* target, const std::string& usage, FlagHelp help = {});

  // Parses args and answers the words after the flags. A flag given more
  // than once takes its last value. Values are read once every word is
  // taken, flag by flag in the order of definition, so a misspelt flag is
  // reported before a bad value. On an error (or a request for help) writes
  // the message and the flag list to err first.
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args, std::ostream& err);

  // The command's flag list, in the order of definition: each flag with
  // its type, its usage text and its default.
  std::string Usage() const;

  // The flags as `vastolin help` lists them: the flags marked first, then
  // the others, each group in the order of definition; the value's name
  // after the flag, and the summary (else the usage text) with the default.
  std::vector<FlagSummary> Summary() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vastolin::cmd
