// The texts of the per-user service on each system: the systemd user unit,
// the macOS launch agent, the Windows scheduled task definition and its
// hidden launcher, the escaping each of them needs, and writing one of them
// to disk. All of them are built on every system, so each can be tested
// anywhere.
//
// Thread safety: pure functions, except windowsUser, which reads the
// process environment, and writeUnit, which writes one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::cmd {

inline constexpr std::string_view kSystemdUnitName = "vastolin.service";
inline constexpr std::string_view kLaunchAgentLabel = "com.plim.vastolin";
inline constexpr std::string_view kLaunchAgentFile = "com.plim.vastolin.plist";
inline constexpr std::string_view kWindowsTaskName = "Vastolin";
inline constexpr std::string_view kWindowsLauncherFile = "vastolin-hidden.vbs";
inline constexpr std::string_view kWindowsTaskFile = "vastolin-task.xml";
inline constexpr std::string_view kWindowsPreviousTaskFile = "vastolin-task-previous.xml";

inline constexpr uint32_t unitDirMode = 0755;
inline constexpr uint32_t unitFileMode = 0600;

// Every backslash doubled and every double quote preceded by a backslash, in
// one pass: the inside of a double-quoted word of a systemd command line.
std::string systemdQuote(std::string_view s);

// The user unit that serves home with bin. Besides the quoting, every "%" is
// doubled (a systemd specifier otherwise) and, in the arguments, every "$"
// (a variable otherwise); the executable's own name takes "$" as it stands.
// WorkingDirectory is not unquoted by systemd, so it holds the home with
// only its "%" doubled. A path holding a line feed is refused, and so is a
// home ending in a backslash (it would join the next line of the unit): no
// value can change the unit's lines.
base::Result<std::string> systemdUnitText(std::string_view bin, std::string_view home);

// "&", "<" and ">" as entities; quotes stay.
std::string xmlEscape(std::string_view s);

// The launch agent property list that serves home with bin.
std::string launchAgentText(std::string_view bin, std::string_view home);

// The scheduled task that runs the hidden launcher at user's logon and
// every minute after it (a start while one runs is ignored).
std::string windowsTaskXML(std::string_view launcher, std::string_view user);

// The launcher: one line of VBScript and CR LF that runs exe's serve without
// a window and waits for it; with a non-empty home, --home and the home.
std::string windowsLauncherText(std::string_view exe, std::string_view home);

// UTF-16 little-endian after the byte-order mark FF FE; bytes that are not
// valid UTF-8 become U+FFFD.
std::string utf16Text(std::string_view utf8);

// USERDOMAIN, a backslash and USERNAME when USERDOMAIN is set; else
// USERNAME alone.
std::string windowsUser();

// Writes text to path whole: the folder and its missing parents are made
// with unitDirMode, a new file gets unitFileMode, an existing one is
// overwritten.
base::Error writeUnit(const std::string& path, std::string_view text);

}  // namespace vastolin::cmd
