/*
 * Fills fixed templates to produce the service definitions and puts a finished text on disk. Each
 * path gets the escaping of the format it lands in before it is inserted, because afterwards the
 * template's own quotes and tags could not be told from those of the path. On Windows the pieces
 * nest: the launcher holds the command line, the task XML names the launcher, and utf16Text
 * encodes that XML. Of the text builders only systemdUnitText can refuse its input.
 */
#include "cmd/service_units.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

// Each occurrence of c in s written twice.
std::string doubled(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    out += ch;
    // With '%' as c, a%b becomes a%%b.
    if (ch == c) out += c;
  }
  return out;
}

// A VBScript string literal: in double quotes, inner ones written twice.
std::string vbsString(std::string_view s) { return "\"" + doubled(s, '"') + "\""; }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Adds no surrounding quotes; the template supplies them. A single pass matters: escaping quotes
// first and backslashes second would double the backslashes just added.
std::string systemdQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> systemdUnitText(std::string_view bin, std::string_view home) {
  // A line feed would end the directive, and the rest of the path would be read as a line of its
  // own.
  for (std::string_view path : {bin, home}) {
    if (path.find('\n') != std::string_view::npos)
      return base::Fail(Error::New(
          fmt::format("a unit line cannot hold {}: the path holds a line feed", base::Quote(path))));
  }
  // Only home needs this check: WorkingDirectory puts it unquoted at the end of a line, whereas in
  // ExecStart a closing quote follows both paths.
  if (home.ends_with('\\'))
    return base::Fail(Error::New(
        fmt::format("a unit line cannot end in {}: a final backslash joins the next line", base::Quote(home))));

  const std::string exe = doubled(systemdQuote(bin), '%');
  // A home of /srv/a$b%c becomes /srv/a$$b%%c here and /srv/a$b%%c in workDir, where "$" has no
  // special meaning.
  const std::string homeArg = doubled(doubled(systemdQuote(home), '%'), '$');
  const std::string workDir = doubled(home, '%');
  // Restarts come at least 5 seconds apart, which leaves room for about 12 starts in the 60 second
  // interval. A service that fails at once therefore reaches the burst of 10, and systemd gives up
  // on it. A clean exit is not restarted.
  return fmt::format(
      "[Unit]\n"
      "Description=Vastolin local LLM gateway\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=10\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"{}\" serve --home \"{}\"\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "UMask=0077\n"
      "NoNewPrivileges=true\n"
      "PrivateTmp=true\n"
      "ProtectSystem=full\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exe, homeArg, workDir);
}

// Works on the input only, so the ampersand of an added entity is not escaped again: a&b becomes
// a&amp;b. Leaving quotes alone suffices because the callers insert the result as element text,
// not in attributes.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchAgentText(std::string_view bin, std::string_view home) {
  const std::string b = xmlEscape(bin);
  const std::string h = xmlEscape(home);
  // Each argument is its own string element, so spaces in a path need no quoting. KeepAlive
  // restarts the process however it ended, and ThrottleInterval spaces the starts by 10 seconds.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>{0}</string>\n"
      "  <key>ProgramArguments</key><array>\n"
      "    <string>{1}</string><string>serve</string><string>--home</string><string>{2}</string>\n"
      "  </array>\n"
      "  <key>WorkingDirectory</key><string>{2}</string>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>10</integer>\n"
      "  <key>StandardOutPath</key><string>{2}/vastolin.log</string>\n"
      "  <key>StandardErrorPath</key><string>{2}/vastolin.err</string>\n"
      "</dict></plist>\n",
      kLaunchAgentLabel, b, h);
}

std::string windowsTaskXML(std::string_view launcher, std::string_view user) {
  const std::string u = xmlEscape(user);
  // The one-minute repetition acts as the restart: IgnoreNew drops it while the launcher still
  // runs, and once the server has ended the next one starts it again. PT0S removes the time limit,
  // which would otherwise end a long-running server.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>{0}</UserId>\n"
      "      <Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\"><UserId>{0}</UserId><LogonType>InteractiveToken</LogonType>"
      "<RunLevel>LeastPrivilege</RunLevel></Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec><Command>wscript.exe</Command><Arguments>//B //NoLogo \"{1}\"</Arguments></Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      u, xmlEscape(launcher));
}

std::string windowsLauncherText(std::string_view exe, std::string_view home) {
  // These quotes are for the Windows command line; vbsString then doubles them for the script, so
  // "C:\v\vastolin.exe" stands in the literal as ""C:\v\vastolin.exe"".
  std::string command = fmt::format("\"{}\" serve --hide-console", exe);
  if (!home.empty()) command += fmt::format(" --home \"{}\"", home);
  // 0 hides the window and True makes the script wait. Without the wait the task would count as
  // finished at once, and the next repetition would launch a second server.
  return "CreateObject(\"WScript.Shell\").Run " + vbsString(command) + ", 0, True\r\n";
}

std::string utf16Text(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  out.reserve(2 + 2 * utf8.size());
  // Low byte first, as the FF FE mark announces.
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < utf8.size();) {
    const base::DecodedRune r = base::DecodeRune(utf8, i);
    // The loop ends only because each decoded rune moves i forward, an invalid byte included.
    i += r.size;
    const uint32_t cp = r.rune;
    // Beyond 16 bits a surrogate pair is needed. For U+1F600 the offset is 0xF600: its upper bits
    // 0x3D give D83D, its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string windowsUser() {
  const std::string domain = envValue("USERDOMAIN");
  const std::string name = envValue("USERNAME");
  return domain.empty() ? name : domain + "\\" + name;
}

Error writeUnit(const std::string& path, std::string_view text) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, and then there is no folder to make.
  if (!dir.empty())
    if (Error err = base::MkdirAll(dir, unitDirMode)) return err;
  // The mode applies only when the file is created; an existing file keeps the one it has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, unitFileMode);
  if (fd < 0) return base::OSError(fmt::format("open {}", path), errno);
  base::FdCloser closer(fd);
  if (Error err = base::WriteAll(fd, text, path)) return err;
  // Closed explicitly because a late write error can surface here; closer covers the early return
  // above.
  if (closer.Close() != 0) return base::OSError(fmt::format("close {}", path), errno);
  return {};
}

}  // namespace vastolin::cmd
