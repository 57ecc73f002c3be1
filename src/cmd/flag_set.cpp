#include "cmd/flag_set.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::cmd {

using base::Error;
using base::Fail;
using base::Result;

const Error errHelp = Error::New("flag: help requested");

namespace {

using flagTarget = std::variant<std::string*, bool*, base::Duration*>;

struct flagDefinition {
  std::string name;
  flagTarget target;
  std::string usage;
  FlagHelp help;
  std::string shownDefault;  // empty: no default worth showing

  bool isSwitch() const { return std::holds_alternative<bool*>(target); }
};

// The words of a switch value; nullopt when it is none of them. A number
// is read as strtoll reads it (leading blanks, a sign, digits, and whatever
// follows them ignored); one too large for 64 bits is on unless it begins
// with a minus.
std::optional<bool> switchValue(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  const std::string v = base::ASCIIToLower(text);
  if (v.size() == 1) {
    const char c = v[0];
    if (c >= '1' && c <= '9') return true;
    switch (c) {
      case '0':
      case 'f':
      case 'n':
      case '-':
        return false;
      case 't':
      case 'y':
      case '+':
        return true;
      default:
        return std::nullopt;
    }
  }
  if (v == "true" || v == "on" || v == "yes" || v == "enable") return true;
  if (v == "false" || v == "off" || v == "no" || v == "disable") return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str()) return std::nullopt;
  if (errno == ERANGE) return text[0] != '-';
  return n > 0;
}

// Sets the flag from the values given for it, of which the last counts. A
// switch's error names every value given, the last one included. A
// duration longer than ten years is held at that, and notes hears of it:
// it can only be a slip, and a wait set from it must not wrap around.
Error assignFlag(const flagDefinition& def, const std::vector<std::string>& given, std::ostream& notes) {
  const std::string& value = given.back();
  if (auto* text = std::get_if<std::string*>(&def.target)) {
    **text = value;
    return {};
  }
  if (auto* toggle = std::get_if<bool*>(&def.target)) {
    const std::optional<bool> on = switchValue(value);
    if (!on) return Error::New(fmt::format("could not convert: --{} = {}", def.name, base::JoinStrings(given, ",")));
    **toggle = *on;
    return {};
  }
  auto d = base::ParseDuration(value);
  if (!d)
    return Error::New(
        fmt::format("invalid value {} for flag --{}: {}", base::Quote(value), def.name, d.error().Message()));
  if (*d > base::kLongestSetting) {
    notes << fmt::format("flag --{} {} is longer than ten years; capped at {}\n", def.name, value,
                         base::FormatDuration(base::kLongestSetting));
    *d = base::kLongestSetting;
  }
  *std::get<base::Duration*>(def.target) = *d;
  return {};
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  std::vector<flagDefinition> defs;

  // The index of the flag, or defs.size().
  size_t find(std::string_view flag) const {
    size_t i = 0;
    while (i < defs.size() && defs[i].name != flag) ++i;
    return i;
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
FlagSet::~FlagSet() = default;

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage, FlagHelp help) {
  impl_->defs.push_back({name, target, usage, std::move(help), target->empty() ? "" : base::Quote(*target)});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage, FlagHelp help) {
  impl_->defs.push_back({name, target, usage, std::move(help), *target ? "true" : ""});
}

void FlagSet::Duration(const std::string& name, base::Duration* target, const std::string& usage, FlagHelp help) {
  impl_->defs.push_back(
      {name, target, usage, std::move(help), target->count() == 0 ? "" : base::FormatDuration(*target)});
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", impl_->name);
  for (const auto& d : impl_->defs) {
    const char* word = std::holds_alternative<std::string*>(d.target)      ? " string"
                       : std::holds_alternative<base::Duration*>(d.target) ? " duration"
                                                                            : "";
    out += fmt::format("  --{}{}\n        {}", d.name, word, d.usage);
    if (!d.shownDefault.empty()) out += fmt::format(" (default {})", d.shownDefault);
    out += "\n";
  }
  return out;
}

std::vector<FlagSummary> FlagSet::Summary() const {
  std::vector<FlagSummary> out;
  for (bool first : {true, false}) {
    for (const auto& d : impl_->defs) {
      if (d.help.first != first) continue;
      FlagSummary s{"--" + d.name, d.help.summary.empty() ? d.usage : d.help.summary};
      if (!d.help.value.empty()) s.flag += " " + d.help.value;
      if (!d.shownDefault.empty()) s.text += fmt::format(" (default {})", d.shownDefault);
      out.push_back(std::move(s));
    }
  }
  return out;
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  auto fail = [&](Error e) -> Result<std::vector<std::string>> {
    if (!e.SameAs(errHelp)) err << e.Message() << "\n";
    err << Usage();
    return Fail(std::move(e));
  };

  // The values given, flag by flag; a switch named without a value is
  // given "true".
  std::vector<std::vector<std::string>> given(impl_->defs.size());
  // "--switch=" with nothing after the "=": the switch is on, and the empty
  // value is a stray word, refused once the values are read.
  size_t strays = 0;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-') break;
    if (w == "--") {
      ++i;
      break;
    }
    std::string_view body = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(Error::New("bad flag syntax: " + w));
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    const size_t at = impl_->find(name);
    if (at == impl_->defs.size()) {
      if (name == "h" || name == "help") return fail(errHelp);
      return fail(Error::New("flag provided but not defined: --" + name));
    }
    const bool isSwitch = impl_->defs[at].isSwitch();
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      // "{}" stands for no value at all.
      if (isSwitch && (value.empty() || value == "{}")) {
        if (value.empty()) ++strays;
        value = "true";
      }
    } else if (isSwitch) {
      value = "true";
    } else {
      // The next word is the value, even when it begins with a dash.
      if (i + 1 >= args.size()) return fail(Error::New("flag needs an argument: --" + name));
      value = args[++i];
    }
    given[at].push_back(std::move(value));
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  for (size_t d = 0; d < impl_->defs.size(); ++d)
    if (!given[d].empty())
      if (Error e = assignFlag(impl_->defs[d], given[d], err)) return fail(std::move(e));
  if (strays == 1) return fail(Error::New("the following argument was not expected: "));
  if (strays > 1) return fail(Error::New("the following arguments were not expected: " + std::string(strays - 1, ' ')));
  return rest;
}

}  // namespace vastolin::cmd
