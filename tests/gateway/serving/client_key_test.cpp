#include "gateway/serving/client_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file_age.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using vastolin::testing::AgeFile;
using ::testing::StartsWith;
using vastolin::testing::TempDir;

uint32_t modeOf(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->mode : 0;
}

std::string readAll(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

TEST(EnsureClientKey, CreatesTheHomeAndAnOwnerOnlyKeyOnce) {
  TempDir tmp;
  const std::string home = tmp.Join("a/b/home");
  clientKeyResult first = EnsureClientKey(home);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.path, home + "/gateway.agent.key");
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(first.path), 0600u);

  // "vln_" and 32 random bytes in unpadded URL-safe base64.
  ASSERT_EQ(first.key.size(), 47u);
  EXPECT_THAT(first.key, StartsWith("vln_"));
  auto raw = base::Base64RawURLDecode(first.key.substr(4));
  ASSERT_TRUE(raw.has_value()) << first.key;
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(readAll(first.path), first.key + "\n");

  clientKeyResult again = EnsureClientKey(home);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.key, first.key);
  EXPECT_EQ(again.path, first.path);

  // Another home gets a key of its own.
  clientKeyResult other = EnsureClientKey(tmp.Join("other"));
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.key, first.key);
}

TEST(EnsureClientKey, KeyFileContents) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;  // empty: a new key is written
  };
  const Case cases[] = {
      {"hand-written key with blanks and a newline", "  my own key \n", "my own key"},
      {"key without newline", "vln_handmade", "vln_handmade"},
      {"surrounding unicode white space", "\u3000\tkey-1\u00a0\r\n", "key-1"},
      {"empty file", "", ""},
      {"only white space", " \n\t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("gateway.agent.key");
    ASSERT_FALSE(base::WriteFileAtomic(path, c.content, 0644));
    clientKeyResult got = EnsureClientKey(tmp.path());
    ASSERT_FALSE(got.err) << got.err.Message();
    if (!c.key.empty()) {
      EXPECT_EQ(got.key, c.key);
      EXPECT_EQ(readAll(path), c.content) << "a usable key file is left as it is";
    } else {
      EXPECT_EQ(got.key.size(), 47u);
      EXPECT_EQ(readAll(path), got.key + "\n");
      EXPECT_EQ(modeOf(path), 0600u) << "a rewritten key file is narrowed to its owner";
    }
  }
}

TEST(EnsureClientKey, Failures) {
  TempDir tmp;
  // The home is a file.
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("plain"), "x"));
  clientKeyResult home = EnsureClientKey(tmp.Join("plain"));
  ASSERT_TRUE(home.err);
  EXPECT_THAT(home.err.Message(), StartsWith("create Vastolin home: "));
  EXPECT_EQ(home.key, "");
  EXPECT_EQ(home.path, "");

  // The key file cannot be read (it is a directory): no new key is made
  // over it.
  ASSERT_FALSE(base::MkdirAll(tmp.Join("h/gateway.agent.key")));
  clientKeyResult unreadable = EnsureClientKey(tmp.Join("h"));
  ASSERT_TRUE(unreadable.err);
  EXPECT_THAT(unreadable.err.Message(), StartsWith("read client key: "));
  EXPECT_EQ(unreadable.key, "");
  EXPECT_EQ(unreadable.path, tmp.Join("h/gateway.agent.key"));
}

TEST(EnsureClientKey, FailingRandomSourceWritesNothing) {
  TempDir tmp;
  const std::string path = tmp.Join("gateway.agent.key");
  struct Case {
    const char* name;
    keyRandomSource source;
  };
  const Case cases[] = {
      {"source fails", [](size_t) -> base::Result<std::string> { return base::Fail(base::Error::New("no entropy")); }},
      {"source runs short", [](size_t n) -> base::Result<std::string> { return std::string(n - 1, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clientKeyResult got = ensureClientKeyWith(tmp.path(), c.source);
    ASSERT_TRUE(got.err);
    EXPECT_THAT(got.err.Message(), StartsWith("generate client key: "));
    EXPECT_EQ(got.key, "");
    EXPECT_EQ(got.path, path);
    EXPECT_FALSE(base::Exists(path));
  }
}

// The process dies once the new key is on disk but before it takes the key
// file's name. The key file must be as it was: a short key left there would
// be taken as it stands at the next start, since a key's form is not
// checked. The whole key it leaves in its temporary file goes at the next
// write once it is stale; a young one may be a write under way and stays.
TEST(EnsureClientKey, ACrashWhileTheKeyIsWrittenLeavesTheFileAsItWas) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no key file
    base::Duration leftoverAge;         // of the killed write's temporary file at the next write
    bool leftoverStays;
  };
  const Case cases[] = {{"no key file", std::nullopt, 11min, false},
                        {"a blank key file", std::string(" \n"), 11min, false},
                        {"a young leftover", std::nullopt, 9min, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("gateway.agent.key");
    if (c.before) {
      ASSERT_FALSE(base::WriteFileAtomic(path, *c.before, 0600));
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)ensureClientKeyWith(
          tmp.path(), [](size_t n) -> base::Result<std::string> { return base::RandomBytes(n); },
          {.beforeRename = [](const std::string&) { ::_exit(7); }});
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    if (c.before) {
      EXPECT_EQ(readAll(path), *c.before);
    } else {
      EXPECT_FALSE(base::Exists(path));
    }
    const auto leftovers = [&] { return base::ListFiles(tmp.path(), "gateway.agent.key.*").value(); };
    const std::vector<std::string> left = leftovers();
    ASSERT_THAT(left, ElementsAre(MatchesRegex(R"(gateway\.agent\.key\.[a-z0-9]{12}\.tmp)")));
    AgeFile(tmp.Join(left[0]), c.leftoverAge);

    clientKeyResult next = EnsureClientKey(tmp.path());
    ASSERT_FALSE(next.err) << next.err.Message();
    EXPECT_EQ(next.key.size(), 47u);
    EXPECT_EQ(readAll(path), next.key + "\n");
    if (c.leftoverStays) {
      EXPECT_EQ(leftovers(), left);
    } else {
      EXPECT_THAT(leftovers(), IsEmpty());
    }
  }
}

TEST(EnsureClientKey, UnwritableHomeFailsToWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "the owner's permissions do not bind root";
  TempDir tmp;
  const std::string home = tmp.Join("locked");
  ASSERT_FALSE(base::MkdirAll(home));
  ASSERT_FALSE(base::Chmod(home, 0500));
  clientKeyResult got = EnsureClientKey(home);
  ASSERT_FALSE(base::Chmod(home, 0700));
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), StartsWith("write client key: "));
  EXPECT_THAT(got.err.Message(), HasSubstr("permission denied"));
  EXPECT_EQ(got.key, "");
  EXPECT_EQ(got.path, home + "/gateway.agent.key");
}

}  // namespace
}  // namespace vastolin::gateway
