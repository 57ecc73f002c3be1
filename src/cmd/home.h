// Where a command finds its machine home when none is given, and where the
// import command looks for provider keys by default.
//
// Thread safety: the functions read the process environment and keep no
// state; safe from any thread while nothing changes the environment.
#pragma once

#include <functional>
#include <string>

namespace vastolin::cmd {

// The folder under LOCALAPPDATA, and the folders under the user's home.
inline constexpr const char* kLocalAppDataFolder = "Vastolin";
inline constexpr const char* kFallbackHome = ".vastolin";

// What the defaults are made of; an empty function reads the process.
struct homeSources {
  // The value of an environment variable; "" when unset.
  std::function<std::string(const std::string& name)> getenv{};
  // The user's home directory; "" when it cannot be found.
  std::function<std::string()> userHome{};
};

// VASTOLIN_HOME (trimmed) when not empty; else LOCALAPPDATA (trimmed) joined
// with "Vastolin"; else the user's home joined with ".local/share/vastolin";
// else the relative ".vastolin".
std::string defaultHome(const homeSources& from = {});

// The default keys source of import: <root>/secrets/llms/llms.env, where
// root is OneDrive (trimmed) when set, else the user's home joined with
// "OneDrive"; empty when there is no root. Existence is not checked.
std::string defaultLLMSecretsFile(const homeSources& from = {});

// The user's home directory: HOME when set, else the password database's
// entry of the effective user; "" when neither gives one.
std::string userHomeDir();

}  // namespace vastolin::cmd
