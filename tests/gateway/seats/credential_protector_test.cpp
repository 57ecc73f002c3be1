#include "gateway/seats/credential_protector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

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

TEST(KeyfileProtector, RefusesAKeyFileOfAnotherModeSizeOrKind) {
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  struct Case {
    const char* name;
    uint32_t mode;
    size_t size;
    bool link;
  } cases[] = {
      {"group readable", 0640, 32, false},
      {"world readable", 0604, 32, false},
      {"executable", 0700, 32, false},
      {"read only", 0400, 32, false},
      {"short", 0600, 31, false},
      {"long", 0600, 33, false},
      {"a link", 0600, 32, true},
  };
  for (const Case& c : cases) {
    std::remove(keyPath.c_str());
    const std::string target = dir.Join("target.key");
    std::remove(target.c_str());
    const std::string& written = c.link ? target : keyPath;
    ASSERT_FALSE(base::WriteFileExclusive(written, std::string(c.size, 'k'), c.mode)) << c.name;
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), keyPath.c_str()), 0);
    }
    keyfileProtector prot(keyPath);
    EXPECT_FALSE(prot.Protect("x").has_value()) << c.name;
    EXPECT_FALSE(prot.Unprotect(std::string(60, '\1')).has_value()) << c.name;
    // The refused file is left as it was, never replaced by a new key.
    EXPECT_EQ(base::ReadFile(written, 100).value_or(""), std::string(c.size, 'k')) << c.name;
  }
}

TEST(KeyfileProtector, RefusesAKeyFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const std::string keyPath = dir.Join("credential-cache.key");
  ASSERT_FALSE(base::WriteFileExclusive(keyPath, std::string(32, 'k'), 0600));
  ASSERT_EQ(::chown(keyPath.c_str(), 65534, 65534), 0);
  keyfileProtector prot(keyPath);
  base::Result<std::string> got = prot.Protect("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("not owned by the current user"), std::string::npos);
}

TEST(KeyfileProtector, WithoutAPlaceForTheKeyNothingIsSealed) {
  keyfileProtector prot("");
  EXPECT_FALSE(prot.Protect("x").has_value());
}

}  // namespace
}  // namespace vastolin::gateway
