#include "gateway/seats/credential_protector.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using vastolin::testing::LogCapture;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

class protectorEnv {
 public:
  protectorEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~protectorEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CredentialKeyPath, PrefersXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/cfg", "/h", "/x/cfg/vastolin/credential-cache.key"},
      {std::nullopt, "/h", "/h/.config/vastolin/credential-cache.key"},
      {"", "/h", "/h/.config/vastolin/credential-cache.key"},
      // A relative XDG_CONFIG_HOME is not a base directory.
      {"rel", "/h", "/h/.config/vastolin/credential-cache.key"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    protectorEnv xdg("XDG_CONFIG_HOME", c.xdg);
    protectorEnv home("HOME", c.home);
    EXPECT_EQ(credentialKeyPath(), c.want) << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(KeyfileProtector, SealsWithAnOwnerOnlyKeyMadeOnFirstUse) {
  TempDir dir;
  protectorEnv xdg("XDG_CONFIG_HOME", dir.path());
  std::shared_ptr<credentialProtector> prot = platformProtector();
  EXPECT_EQ(prot->Name(), "linux-aead-keyfile");
  const std::string keyPath = dir.Join("vastolin/credential-cache.key");
  EXPECT_FALSE(base::Exists(keyPath));

  const std::string plain = R"({"keys":{"openai":["sk-live-123456"]}})";
  base::Result<std::string> a = prot->Protect(plain);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("vastolin")), 0700u);
  EXPECT_EQ(base::ReadFile(keyPath, 100).value_or("").size(), 32u);
  EXPECT_EQ(a->find("sk-live"), std::string::npos);
  EXPECT_EQ((*a)[0], '\1');
  // Each seal draws its own nonce.
  base::Result<std::string> b = prot->Protect(plain);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(prot->Unprotect(*a).value_or(""), plain);
  EXPECT_EQ(prot->Unprotect(*b).value_or(""), plain);
  // A second protector on the same key opens the first one's seals.
  keyfileProtector again(keyPath);
  EXPECT_EQ(again.Unprotect(*a).value_or(""), plain);
}

TEST(KeyfileProtector, ADamagedSealDoesNotOpen) {
  TempDir dir;
  keyfileProtector prot(dir.Join("k/credential-cache.key"));
  base::Result<std::string> sealed = prot.Protect("plain text");
  ASSERT_TRUE(sealed.has_value());
  std::string version = *sealed;
  version[0] = 2;
  std::string nonce = *sealed;
  nonce[5] ^= 1;
  std::string body = *sealed;
  body[body.size() - 1] ^= 1;
  for (const std::string& bad : {version, nonce, body, sealed->substr(0, 20), std::string()}) {
    EXPECT_FALSE(prot.Unprotect(bad).has_value());
  }
}

TEST(KeyfileProtector, ALostKeyLeavesOldSealsUnreadableAndIsMadeAgain) {
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  keyfileProtector prot(keyPath);
  base::Result<std::string> sealed = prot.Protect("plain text");
  ASSERT_TRUE(sealed.has_value());
  const std::string oldKey = base::ReadFile(keyPath, 100).value_or("");
  ASSERT_FALSE(base::RemoveFile(keyPath));
  EXPECT_FALSE(prot.Unprotect(*sealed).has_value());
  const std::string newKey = base::ReadFile(keyPath, 100).value_or("");
  EXPECT_EQ(newKey.size(), 32u);
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  base::Result<std::string> fresh = prot.Protect("next");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(prot.Unprotect(*fresh).value_or(""), "next");
}

// Start-up refuses to serve with credentialKeyProblem's sentence; the
// protector must take every key file that start-up lets through and refuse
// the others with the same sentence, or every save fails while the gateway
// runs as if all were well.
TEST(KeyfileProtector, TakesExactlyTheKeyFilesThatStartUpAccepts) {
  enum class owner { self, root, other };
  struct Case {
    const char* name;
    uint32_t mode;
    owner by;
    bool link;
    std::string want;  // the problem; empty: the key is used
  };
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  const std::string q = "'" + keyPath + "'";
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  constexpr uint32_t kOther = 4242;
  const std::vector<Case> cases = {
      {"owner only", 0600, owner::self, false, ""},
      {"read only", 0400, owner::self, false, ""},
      {"executable", 0700, owner::self, false, ""},
      {"group readable", 0640, owner::self, false,
       "credential key " + keyPath + " is readable by group (mode 0640). Fix: chmod 600 " + q},
      {"world readable", 0604, owner::self, false,
       "credential key " + keyPath + " is readable by others (mode 0604). Fix: chmod 600 " + q},
      {"group writable", 0620, owner::self, false,
       "credential key " + keyPath + " is writable by group (mode 0620). Fix: chmod 600 " + q},
      {"unreadable", 0200, owner::self, false,
       "credential key " + keyPath + " is not readable by its owner (mode 0200). Fix: chmod 600 " + q},
      {"root's while the gateway is not root", 0600, owner::root, false,
       fmt::format("credential key {} belongs to uid 0, not to uid {} that runs the gateway. Fix: sudo chown {} {}",
                   keyPath, kOther, kOther, q)},
      {"another user's", 0600, owner::other, false, ""},
      {"a link", 0600, owner::self, true,
       "credential key " + keyPath + " is not a regular file. Fix: rm " + q + " (a new key is made)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(keyPath.c_str());
    const std::string target = dir.Join("target.key");
    std::remove(target.c_str());
    const std::string& written = c.link ? target : keyPath;
    const std::string key(32, 'k');
    ASSERT_FALSE(base::WriteFileExclusive(written, key, c.mode));
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), keyPath.c_str()), 0);
    }
    // The gateway's user: root-owned files need a root test to make them,
    // and a file of another user is either given away (as root) or left to
    // this user while the gateway pretends to be someone else.
    uint32_t gateway = self;
    std::string want = c.want;
    if (c.by == owner::root) {
      if (self != 0) continue;
      gateway = kOther;
    } else if (c.by == owner::other) {
      uint32_t fileOwner = self;
      if (self == 0) {
        ASSERT_EQ(::chown(keyPath.c_str(), kOther, static_cast<gid_t>(-1)), 0);
        fileOwner = kOther;
      } else {
        gateway = self + 1;
      }
      want = fmt::format("credential key {} belongs to uid {}, not to uid {} that runs the gateway. Fix: sudo chown {} {}",
                         keyPath, fileOwner, gateway, gateway, q);
    }

    EXPECT_EQ(credentialKeyProblem(keyPath, gateway), want);
    keyfileProtector prot(keyPath, {.uid = [gateway] { return gateway; }});
    base::Result<std::string> sealed = prot.Protect("x");
    if (want.empty()) {
      ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
      EXPECT_EQ(prot.Unprotect(*sealed).value_or(""), "x");
    } else {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().Message(), want);
      base::Result<std::string> opened = prot.Unprotect(std::string(60, '\1'));
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().Message(), want);
    }
    // Judged or used, the file is left as it was.
    EXPECT_EQ(ModeOf(written), c.mode);
    EXPECT_EQ(base::ReadFile(written, 100).value_or(""), key);
  }
  EXPECT_EQ(credentialKeyProblem(dir.Join("none.key"), self), "") << "a missing key is made on first use";
}

// A key cut short (a crash of an older writer, a full disk, a hand edit)
// would otherwise fail every save until someone removed it by hand.
TEST(KeyfileProtector, AKeyFileOfAnotherLengthIsLoggedAndReplaced) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{31}, size_t{33}, size_t{4096}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string keyPath = dir.Join("credential-cache.key");
    const std::string bad(size, 'k');
    ASSERT_FALSE(base::WriteFileExclusive(keyPath, bad, 0600));
    LogCapture logs;
    keyfileProtector prot(keyPath);
    base::Result<std::string> sealed = prot.Protect("plain");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    const std::string fresh = base::ReadFile(keyPath, 8192).value_or("");
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, std::string(32, 'k'));
    EXPECT_EQ(ModeOf(keyPath), 0600u);
    EXPECT_EQ(prot.Unprotect(*sealed).value_or(""), "plain");
    EXPECT_EQ(logs.take(), std::vector<std::string>{fmt::format(
                               "credential key {} holds {} bytes, not 32: replaced by a new key", keyPath, size)});
    EXPECT_EQ(base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"credential-cache.key"});
  }
}

// Gateways of several homes share one key. One that finds no key makes its
// own, but a key another one made in the meantime wins: replacing it would
// leave that gateway's cache sealed under a key no one has.
TEST(KeyfileProtector, AKeyMadeMeanwhileByAnotherProcessIsKept) {
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  const std::string theirs(32, 'o');
  keyfileProtector prot(keyPath, {.make = {.beforeRename = [&](const std::string& tmp) {
                                    EXPECT_FALSE(base::Exists(keyPath)) << "no key before it is whole";
                                    EXPECT_EQ(base::ReadFile(tmp, 100).value_or("").size(), 32u);
                                    ASSERT_FALSE(base::WriteFileExclusive(keyPath, theirs, 0600));
                                  }}});
  base::Result<std::string> sealed = prot.Protect("plain");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(base::ReadFile(keyPath, 100).value_or(""), theirs);
  keyfileProtector other(keyPath);
  EXPECT_EQ(other.Unprotect(*sealed).value_or(""), "plain") << "sealed with the key that stands";
  EXPECT_EQ(base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"credential-cache.key"});
}

// A gateway that dies while it makes the key leaves no key behind, so the
// next start makes one instead of failing on a short one.
TEST(KeyfileProtector, ACrashWhileTheKeyIsMadeLeavesNoKey) {
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    keyfileProtector dying(keyPath, {.make = {.beforeRename = [](const std::string&) { ::_exit(7); }}});
    (void)dying.Protect("x");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(base::Exists(keyPath));

  keyfileProtector prot(keyPath);
  base::Result<std::string> sealed = prot.Protect("x");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(prot.Unprotect(*sealed).value_or(""), "x");
}

TEST(KeyfileProtector, WithoutAPlaceForTheKeyNothingIsSealed) {
  keyfileProtector prot("");
  EXPECT_FALSE(prot.Protect("x").has_value());
}

}  // namespace
}  // namespace vastolin::gateway
