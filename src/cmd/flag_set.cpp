#include "cmd/flag_set.h"

#include <cctype>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::cmd {

using base::Error;
using base::Fail;
using base::Result;

const Error errHelp = Error::New("flag: help requested");

namespace {

enum class Kind { text, toggle, duration };

struct Definition {
  std::string name;
  Kind kind;
  std::string usage;
  std::string shownDefault;  // empty: no default worth showing
};

// CLI11's messages begin with a capital; ours are lower case.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = base::ASCIILower(s[0]);
  return s;
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  std::vector<Definition> defs;
  CLI::App app;

  explicit Impl(std::string n) : name(std::move(n)), app(name, name) {
    // Help is recognised while the words are read, in every spelling.
    app.set_help_flag();
    app.set_help_all_flag();
    app.allow_extras(false);
  }

  const Definition* find(std::string_view flag) const {
    for (const auto& d : defs)
      if (d.name == flag) return &d;
    return nullptr;
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {}
FlagSet::~FlagSet() = default;

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  impl_->defs.push_back({name, Kind::text, usage, target->empty() ? "" : base::Quote(*target)});
  impl_->app.add_option("--" + name, *target, usage)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  impl_->defs.push_back({name, Kind::toggle, usage, *target ? "true" : ""});
  impl_->app.add_flag("--" + name, *target, usage)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::Duration(const std::string& name, base::Duration* target, const std::string& usage) {
  impl_->defs.push_back({name, Kind::duration, usage, target->count() == 0 ? "" : base::FormatDuration(*target)});
  impl_->app
      .add_option_function<std::string>(
          "--" + name,
          [target, name](const std::string& text) {
            auto d = base::ParseDuration(text);
            if (!d)
              throw CLI::ValidationError(
                  fmt::format("invalid value {} for flag --{}: {}", base::Quote(text), name, d.error().Message()));
            *target = *d;
          },
          usage)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", impl_->name);
  for (const auto& d : impl_->defs) {
    const char* word = d.kind == Kind::text ? " string" : d.kind == Kind::duration ? " duration" : "";
    out += fmt::format("  --{}{}\n        {}", d.name, word, d.usage);
    if (!d.shownDefault.empty()) out += fmt::format(" (default {})", d.shownDefault);
    out += "\n";
  }
  return out;
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  auto fail = [&](Error e) -> Result<std::vector<std::string>> {
    if (!e.SameAs(errHelp)) err << e.Message() << "\n";
    err << Usage();
    return Fail(std::move(e));
  };

  // Find where the flags end and hand CLI11 every flag in one spelling,
  // "--name" or "--name=value" (an empty value as a word of its own), so
  // that a value that itself begins with a dash stays a value.
  std::vector<std::string> words;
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
    const Definition* def = impl_->find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return fail(errHelp);
      return fail(Error::New("flag provided but not defined: --" + name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (def->kind == Kind::toggle) {
      words.push_back("--" + name);
      continue;
    } else {
      if (i + 1 >= args.size()) return fail(Error::New("flag needs an argument: --" + name));
      value = args[++i];
    }
    // CLI11 reads "--name=" as a missing value, but takes an empty word.
    if (value.empty()) {
      words.push_back("--" + name);
      words.push_back("");
    } else {
      words.push_back("--" + name + "=" + value);
    }
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    impl_->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(Error::New(lowerFirst(e.what())));
  } catch (const std::exception& e) {
    return fail(Error::New(lowerFirst(e.what())));
  }
  return rest;
}

}  // namespace vastolin::cmd
