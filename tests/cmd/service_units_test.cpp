/*
 * Pins the service definitions for systemd, launchd and the Windows task scheduler, and the way a
 * unit file reaches the disk. The text tests compare the generated strings with full expected
 * texts, or look for single lines where escaping is the point. The write test uses a temporary
 * folder and checks modes, overwriting and failure. The last fixture joins both halves: it
 * generates a unit, writes it and hands it to systemd-analyze, so the escaping is judged by the
 * real parser too. Where that tool is unusable, the test is skipped.
 */
#include "cmd/service_units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/exec_runner.h"
#include "cmd/fake_tools.h"

namespace vastolin::cmd {
namespace {

using ::testing::HasSubstr;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

// The whole text is compared, so an added, dropped or reordered key fails here. The ASSERT must
// come first, since the text is read through the result afterwards.
TEST(ServiceUnitTextTest, SystemdUnitAsWritten) {
  auto text = systemdUnitText("/home/ann/.local/bin/vastolin", "/home/ann/.local/share/vastolin");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Vastolin local LLM gateway\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=10\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/home/ann/.local/bin/vastolin\" serve --home \"/home/ann/.local/share/vastolin\"\n"
            "WorkingDirectory=/home/ann/.local/share/vastolin\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "UMask=0077\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "ProtectSystem=full\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// What systemd reads back must be the path as given: quotes and backslashes
// are unquoted in command lines only, "%" is a specifier everywhere and "$"
// a variable in arguments.
TEST(ServiceUnitTextTest, SystemdEscapesEachValueAsItsKeyReadsIt) {
  // Each backslash is doubled and each quote gets one in front, so the final two backslashes and
  // quote become five backslashes and a quote. The helper adds no quotes around the value.
  EXPECT_EQ(systemdQuote(R"(a\b"c\\")"), R"(a\\b\"c\\\\\")");
  // One input holds every special character, because the same home is escaped differently in the
  // two keys that carry it.
  auto text = systemdUnitText("/opt/50% $off/vastolin", R"(/h/"q" back\slash 100%$HOME)");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // "%" is doubled in both paths, but "$" only in the argument: "$off" stays as it is in the
  // executable's path, while "$HOME" becomes "$$HOME".
  EXPECT_THAT(*text, HasSubstr("ExecStart=\"/opt/50%% $off/vastolin\" serve --home "
                               R"("/h/\"q\" back\\slash 100%%$$HOME")"
                               "\n"));
  // This key takes the rest of the line literally, so quotes, backslashes and "$" stay untouched
  // and only "%" is doubled.
  EXPECT_THAT(*text, HasSubstr("\nWorkingDirectory=/h/\"q\" back\\slash 100%%$HOME\n"));
}

TEST(ServiceUnitTextTest, NoValueChangesTheUnitsLines) {
  // A newline in either path would start a line of its own in the unit, such as a second command
  // or section. A backslash at the end would join the WorkingDirectory line to the one after it.
  // Such paths are refused, not escaped.
  for (auto [bin, home] : std::vector<std::pair<std::string, std::string>>{
           {"/bin/vastolin\nExecStartPre=/bin/evil", "/h"},
           {"/bin/vastolin", "/h\n[Install]"},
           {"/bin/vastolin", "/h\\"},
       }) {
    SCOPED_TRACE(bin + " " + home);
    auto text = systemdUnitText(bin, home);
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error().Message(), ::testing::StartsWith("a unit line cannot "));
  }
  // Two backslashes in the middle of a path cannot continue a line, so the refusal must not extend
  // to them.
  EXPECT_TRUE(systemdUnitText("/bin/vastolin", "/h\\\\x").has_value());
}

TEST(ServiceUnitTextTest, LaunchAgentAsWritten) {
  // The home appears four times, as argument, working directory and prefix of both log paths, and
  // must be escaped in each. "&", "<" and ">" become entities; quotes may stand as they are in
  // element text.
  EXPECT_EQ(launchAgentText("/Users/ann/.local/bin/vastolin", "/Users/ann/R&D <\"x\">"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.plim.vastolin</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>/Users/ann/.local/bin/vastolin</string><string>serve</string><string>--home</string>"
            "<string>/Users/ann/R&amp;D &lt;\"x\"&gt;</string>\n"
            "  </array>\n"
            "  <key>WorkingDirectory</key><string>/Users/ann/R&amp;D &lt;\"x\"&gt;</string>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ThrottleInterval</key><integer>10</integer>\n"
            "  <key>StandardOutPath</key><string>/Users/ann/R&amp;D &lt;\"x\"&gt;/vastolin.log</string>\n"
            "  <key>StandardErrorPath</key><string>/Users/ann/R&amp;D &lt;\"x\"&gt;/vastolin.err</string>\n"
            "</dict></plist>\n");
}

TEST(ServiceUnitTextTest, WindowsTaskAndLauncherAsWritten) {
  // "&" is escaped in the script path and in both places that name the user. The literal quotes
  // inside Arguments keep a path with blanks together as one argument. The declaration says UTF-16
  // although this string is narrow, so it holds only once the text is encoded that way, as
  // utf16Text does.
  EXPECT_EQ(windowsTaskXML(R"(C:\Users\a&b\AppData\Local\Programs\Vastolin\vastolin-hidden.vbs)", R"(CORP\a&b)"),
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <Triggers>\n"
            "    <LogonTrigger>\n"
            "      <Enabled>true</Enabled>\n"
            "      <UserId>CORP\\a&amp;b</UserId>\n"
            "      <Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>\n"
            "    </LogonTrigger>\n"
            "  </Triggers>\n"
            "  <Principals>\n"
            "    <Principal id=\"Author\"><UserId>CORP\\a&amp;b</UserId><LogonType>InteractiveToken</LogonType>"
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
            "    <Exec><Command>wscript.exe</Command><Arguments>//B //NoLogo "
            "\"C:\\Users\\a&amp;b\\AppData\\Local\\Programs\\Vastolin\\vastolin-hidden.vbs\"</Arguments></Exec>\n"
            "  </Actions>\n"
            "</Task>\n");

  const std::string exe = R"(C:\Users\ann\AppData\Local\Programs\Vastolin\vastolin.exe)";
  // In VBScript a doubled quote inside a literal means one quote: of the three after Run, the
  // first opens the literal and the other two quote the path. 0 hides the window and True waits
  // for the program to end. An empty home leaves out --home altogether.
  EXPECT_EQ(windowsLauncherText(exe, ""),
            "CreateObject(\"WScript.Shell\").Run \"\"\"" + exe + "\"\" serve --hide-console\", 0, True\r\n");
  // The five quotes after "home" are two for the path's own quote, two for the one closing the
  // argument, and one ending the literal.
  EXPECT_EQ(windowsLauncherText(exe, R"(D:\v "home")"),
            "CreateObject(\"WScript.Shell\").Run \"\"\"" + exe +
                "\"\" serve --hide-console --home \"\"D:\\v \"\"home\"\"\"\"\", 0, True\r\n");
}

TEST(ServiceUnitTextTest, Utf16TextIsLittleEndianAfterItsMark) {
  EXPECT_EQ(utf16Text(""), std::string("\xFF\xFE"));
  // The length is given because the text contains zero bytes, which would otherwise cut it short:
  // 2 for the mark and 2 for each character. The literal is split since "A" would be read as
  // another hex digit of \xFE.
  EXPECT_EQ(utf16Text("A\xC3\xA9"), std::string("\xFF\xFE" "A\0\xE9\0", 6));
  // U+1F600 as a surrogate pair; a stray byte becomes U+FFFD.
  EXPECT_EQ(utf16Text("\xF0\x9F\x98\x80\xFF"), std::string("\xFF\xFE\x3D\xD8\x00\xDE\xFD\xFF", 8));
}

TEST(ServiceUnitTextTest, WindowsUserNamesTheDomainWhenSet) {
  {
    // The inner block ends this environment before the next one is set up.
    testutil::scopedEnv env({{"USERDOMAIN", "CORP"}, {"USERNAME", "ann"}});
    EXPECT_EQ(windowsUser(), "CORP\\ann");
  }
  // Without a domain the user name stands alone, with no leading backslash.
  testutil::scopedEnv env({{"USERDOMAIN", std::nullopt}, {"USERNAME", "ann"}});
  EXPECT_EQ(windowsUser(), "ann");
}

// A returned error counts as true, so ASSERT_FALSE means that the write succeeded.
TEST(WriteUnitTest, MakesTheFoldersAndAnOwnerOnlyFileAndOverwrites) {
  TempDir dir;
  const std::string path = dir.Join("a/b/vastolin.service");
  ASSERT_FALSE(writeUnit(path, "one\n"));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only the owner's bits are checked; the folder's group and other bits are left open.
  EXPECT_EQ(ModeOf(dir.Join("a/b")) & 0700, 0700u);
  // "two" is one byte shorter than "one\n", so a leftover of the old content would show in the
  // comparison below.
  ASSERT_FALSE(writeUnit(path, "two"));
  EXPECT_EQ(*base::ReadFile(path, 100), "two");

  // A regular file stands where a folder is needed, so the write has to report an error.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("file"), "x", 0600));
  EXPECT_TRUE(writeUnit(dir.Join("file/unit"), "x"));
}

// systemd's own reading of the unit: systemd-analyze verify accepts it, and
// names an executable that is not there exactly as it was given.
class SystemdVerifyTest : public ::testing::Test {
 protected:
  // Two trials come before the test: whether the tool starts at all, and whether it accepts a
  // trivial unit. A failure afterwards then points to the generated text and not to the machine.
  void SetUp() override {
    runOutput probe = runCollecting("systemd-analyze", {"--version"});
    if (probe.err) GTEST_SKIP() << "systemd-analyze cannot run here: " << probe.err.Message();
    const std::string plain = dir_.Join("plain.service");
    ASSERT_FALSE(writeUnit(plain, "[Service]\nType=simple\nExecStart=/bin/true\n"));
    runOutput known = runCollecting("systemd-analyze", {"verify", plain});
    if (known.err) GTEST_SKIP() << "systemd-analyze cannot verify units here: " << known.output;
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. If no text was
  // generated, an empty unit is still written, so the caller gets an outcome either way. Each call
  // overwrites the same file.
  runOutput verify(const std::string& bin, const std::string& home) {
    auto text = systemdUnitText(bin, home);
    EXPECT_TRUE(text.has_value());
    const std::string path = dir_.Join("vastolin.service");
    EXPECT_FALSE(writeUnit(path, text.value_or("")));
    return runCollecting("systemd-analyze", {"verify", path});
  }
  TempDir dir_;
};

TEST_F(SystemdVerifyTest, AcceptsTheGeneratedUnit) {
  // The name holds a blank, quotes, "%", "$" and a backslash, the characters that the two keys
  // treat differently.
  const std::string home = dir_.Join(R"(home "q" 100% $HOME back\slash)");
  ASSERT_FALSE(base::MkdirAll(home, 0700));
  runOutput r = verify(VASTOLIN_EXE, home);
  EXPECT_FALSE(r.err) << r.output;
  // Empty output asks for more than success: a mere warning from the tool fails the test as well.
  EXPECT_EQ(r.output, "");

  // This path is never created, so the tool complains and repeats the path as it parsed it. A
  // single "%" and an intact "$off" show that the escaping was undone exactly.
  const std::string missing = dir_.Join("50% $off/vastolin");
  r = verify(missing, home);
  EXPECT_TRUE(r.err);
  EXPECT_THAT(r.output, HasSubstr("Command " + missing + " is not executable"));
}

}  // namespace
}  // namespace vastolin::cmd
