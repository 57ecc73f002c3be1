#include "net/address.h"

#include <gtest/gtest.h>

#include <string>

namespace vastolin::net {
namespace {

TEST(Address, SplitHostPortTakesOneHostAndOnePort) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: refused with error
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:8788", "127.0.0.1", "8788", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"localhost:", "localhost", "", ""},
      {":8788", "", "8788", ""},
      {"[]:80", "", "80", ""},
      {"example.com:https", "example.com", "https", ""},
      {"8788", nullptr, nullptr, "address 8788: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"::1:8788", nullptr, nullptr, "address ::1:8788: too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:8788", nullptr, nullptr, "address [::1:8788: missing ']' in address"},
      {"[[::1]:80", nullptr, nullptr, "address [[::1]:80: unexpected '[' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[::1]:80]", nullptr, nullptr, "address [::1]:80]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error().Message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// One text read by each rule: as a peer address, and as a host someone
// wrote, with the name in any letter case or in lower case only.
TEST(Address, LoopbackRules) {
  struct Case {
    const char* text;
    bool peer;
    bool host;
    bool lowerHost;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true},
      {"127.10.20.30", true, true, true},
      {"127.255.255.254", true, true, true},
      {"::1", true, true, true},
      {"[::1]", false, true, true},
      {"::ffff:127.0.0.1", true, true, true},
      {"[::ffff:127.0.0.1]", false, true, true},
      {"localhost", false, true, true},
      {"LOCALHOST", false, true, false},
      {"LocalHost", false, true, false},
      // Ports: a peer address carries one, a host never does.
      {"127.0.0.1:80", true, false, false},
      {"[::1]:8080", true, false, false},
      {"[::ffff:127.0.0.1]:9", true, false, false},
      {"localhost:80", false, false, false},
      {"127.0.0.1:", true, false, false},
      // A zone is the kernel's word on a peer, never part of a written host.
      {"::1%lo", true, false, false},
      {"[::1%lo]:80", true, false, false},
      {"[fe80::1%eth0]:1", false, false, false},
      // Not loopback anywhere.
      {"", false, false, false},
      {"0.0.0.0", false, false, false},
      {"0.0.0.0:1", false, false, false},
      {"::", false, false, false},
      {"[::]", false, false, false},
      {"::2", false, false, false},
      {"::ffff:10.0.0.1", false, false, false},
      {"128.0.0.1", false, false, false},
      {"10.0.0.1", false, false, false},
      {"localhost.", false, false, false},
      {"LOCALHOST.", false, false, false},
      {"localhost.example", false, false, false},
      {"127.0.0.1.example", false, false, false},
      {"127.example", false, false, false},
      {"1270.0.0.1", false, false, false},
      {"0127.0.0.1", false, false, false},
      {"127.1", false, false, false},
      {"[::1", false, false, false},
      {"::1]", false, false, false},
      {"[[::1]]", false, false, false},
      {"[]", false, false, false},
      {"[localhost]", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsLoopbackAddr(c.text), c.peer);
    EXPECT_EQ(IsLoopbackHost(c.text), c.host);
    EXPECT_EQ(IsLoopbackHost(c.text, LocalhostSpelling::lower_case), c.lowerHost);
  }
}

}  // namespace
}  // namespace vastolin::net
