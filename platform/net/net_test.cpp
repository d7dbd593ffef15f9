#include "platform/net/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnisol::platform::net {
namespace {

TEST(SplitHostPort, ResultsAndErrors) {
  struct Case {
    std::string_view in, host, port, err;
  };
  const Case cases[] = {
      {"h:1", "h", "1", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:9405", "fe80::1%eth0", "9405", ""},
      {":9405", "", "9405", ""},
      {"h:", "h", "", ""},
      {"[]:1", "", "1", ""},
      {"h:1:2", "", "", "address h:1:2: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"h", "", "", "address h: missing port in address"},
      {"", "", "", "missing port in address"},  // no address to name
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
      {"a[:1", "", "", "address a[:1: unexpected '[' in address"},
      {"[a]b:1", "", "", "address [a]b:1: missing port in address"},
      {"[a]:1:2", "", "", "address [a]:1:2: too many colons in address"},
      {"[a[]:1", "", "", "address [a[]:1: unexpected '[' in address"},
      {"[a]:1]", "", "", "address [a]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      ASSERT_NE(As<AddrError>(r.error()), nullptr);
      EXPECT_EQ(As<AddrError>(r.error())->Addr(), c.in);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("h", "1"), "h:1");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
}

TEST(ParseIP, TextForms) {
  struct Case {
    std::string_view in, out;  // out "<nil>": refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.2.3.04", "<nil>"},  // leading zero
      {"1.2.3.00", "<nil>"},
      {"1.2.3.0", "1.2.3.0"},
      {"1.2.3", "<nil>"},
      {"1.2.3.4.5", "<nil>"},
      {"1.2.3.256", "<nil>"},
      {"1.2.3.", "<nil>"},
      {".1.2.3", "<nil>"},
      {"1.2.3.4 ", "<nil>"},
      {"", "<nil>"},
      {"localhost", "<nil>"},
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},         // IPv4-mapped prints as IPv4
      {"::ffff:0102:0304", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},             // IPv4-compatible is IPv6
      {"fe80::1%eth0", "<nil>"},              // zones are refused
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},   // the longer run
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // no "::" for one group
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"00000000000000001::", "1::"},  // any number of leading zeros in a group
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", "<nil>"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", "<nil>"},
      {"1::2::3", "<nil>"},
      {":1::", "<nil>"},
      {"1:", "<nil>"},
      {"10000::", "<nil>"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:1.2.3.4", "<nil>"},
      {"::ffff:1.2.3.04", "<nil>"},
      {"[::1]", "<nil>"},
  };
  for (const auto& c : cases) {
    IP ip = ParseIP(c.in);
    EXPECT_EQ(ip.String(), c.out) << "ParseIP(" << c.in << ")";
    if (!ip.empty()) {
      EXPECT_EQ(ip.size(), 16u) << c.in;
    }
  }
}

TEST(IP, StringOfShortAndOddLengths) {
  const uint8_t four[] = {10, 0, 0, 1};
  EXPECT_EQ(IP(four).String(), "10.0.0.1");
  EXPECT_EQ(IP(four).size(), 4u);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(IP(five).empty());
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_EQ(IP::V4(127, 0, 0, 1).size(), 16u);
  EXPECT_EQ(IP::V4(127, 0, 0, 1).To4().size(), 4u);
  EXPECT_TRUE(IP(four).Equal(IP::V4(10, 0, 0, 1)));
  EXPECT_TRUE(IP::V4(10, 0, 0, 1).Equal(IP(four)));
  EXPECT_FALSE(ParseIP("::a00:1").Equal(IP(four)));  // IPv4-compatible is not IPv4
  EXPECT_TRUE(ParseIP("::1").To4().empty());
}

TEST(IP, Classes) {
  struct Case {
    std::string_view ip;
    bool global, loopback, multicast, linkLocal, priv, unspecified;
  };
  const Case cases[] = {
      {"8.8.8.8", true, false, false, false, false, false},
      {"10.0.0.5", true, false, false, false, true, false},
      {"172.16.0.1", true, false, false, false, true, false},
      {"172.32.0.1", true, false, false, false, false, false},
      {"192.168.1.10", true, false, false, false, true, false},
      {"127.0.0.1", false, true, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false},
      {"0.0.0.0", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"192.168.1.255", true, false, false, false, true, false},  // directed broadcast counts
      {"224.0.0.1", false, false, true, false, false, false},
      {"239.1.1.1", false, false, true, false, false, false},
      {"169.254.3.4", false, false, false, true, false, false},
      {"::", false, false, false, false, false, true},
      {"::1", false, true, false, false, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", true, false, false, false, false, false},
      {"fc00::1", true, false, false, false, true, false},
      {"fd12::1", true, false, false, false, true, false},
      {"ff02::1", false, false, true, false, false, false},
      {"2001:db8::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    IP ip = ParseIP(c.ip);
    ASSERT_FALSE(ip.empty()) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    // The 4-byte form classifies the same way.
    if (IP v4 = ip.To4(); !v4.empty()) {
      EXPECT_EQ(v4.IsGlobalUnicast(), c.global) << c.ip;
    }
  }
  EXPECT_FALSE(IP().IsGlobalUnicast());
  EXPECT_TRUE(ParseIP("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_FALSE(ParseIP("224.0.1.1").IsLinkLocalMulticast());
}

TEST(LookupIP, LiteralsNamesAndFailures) {
  auto lit = LookupIP("10.1.2.3");
  ASSERT_TRUE(lit.has_value());
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_EQ((*lit)[0].String(), "10.1.2.3");
  EXPECT_EQ((*lit)[0].size(), 16u);

  auto empty = LookupIP("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "lookup : no such host");

  // "localhost" comes from the hosts file, no network needed.
  auto local = LookupIP("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  for (std::size_t i = 0; i < local->size(); ++i) {
    const IP& ip = (*local)[i];
    EXPECT_EQ(ip.size(), 16u);
    EXPECT_TRUE(ip.IsLoopback()) << ip.String();
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(ip.Equal((*local)[j])) << "duplicate " << ip.String();
  }
}

TEST(InterfaceAddrs, AddressSlashPrefix) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
  for (const std::string& a : *addrs) {
    std::size_t slash = a.find('/');
    ASSERT_NE(slash, std::string::npos) << a;
    EXPECT_FALSE(ParseIP(a.substr(0, slash)).empty()) << a;
    int prefix = std::stoi(a.substr(slash + 1));
    EXPECT_GE(prefix, 0);
    EXPECT_LE(prefix, a.find(':') == std::string::npos ? 32 : 128);
  }
  // The loopback interface is there on every Linux host.
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1/8"), addrs->end());
}

}  // namespace
}  // namespace tarnisol::platform::net
