/*
 * Runs parse_url and parse_query_pairs over tables of inputs and expected results. For URLs,
 * parsed() flattens the outcome to one string: the pipe-separated form from summary() on success,
 * or the reason text behind "error: " on failure. A row therefore checks a whole URL at once, and
 * a mismatch prints the input that caused it. Query pairs are compared as vectors, so their order
 * and repeated names count too.
 */
#include "connurl/url.hpp"

#include <gtest/gtest.h>

namespace pelmar::url {
namespace {

// The parts of a parsed URL in one line: user|password|host|port|path|?query|#fragment
// ("-" for an absent host, port, query or fragment).
std::string summary(const Url& url) {
  return url.username + "|" + url.password + "|" + url.host.value_or("-") + "|" +
         (url.port ? std::to_string(*url.port) : "-") + "|" + url.path + "|" + (url.query ? "?" + *url.query : "-") +
         "|" + (url.fragment ? "#" + *url.fragment : "-");
}

// Failures go through url_error_text, so the tables also pin the reason wording.
std::string parsed(std::string_view input) {
  auto url = parse_url(input);
  return url ? summary(*url) : "error: " + std::string(url_error_text(url.error()));
}

TEST(UrlParser, Parts) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // In the IPv6 rows the longest run of zero pieces becomes "::", and the first one on a tie:
  // 2001:DB8:0:0:1:0:0:1 has two runs of two and shortens the first. A single zero piece stays, as
  // in 1:0:3:4:5:6:7:8. A dotted tail is rewritten in hexadecimal: 192.168 is c0a8 and 0.1 is 1. A
  // dot segment at the end of a path leaves a slash, so "/a/." gives "/a/", and "%2E%2e" counts as
  // "..".
  for (const auto& [input, expected] : std::initializer_list<Case>{
           {"postgres://u:p@h:5432/db?x=1#f", "u|p|h|5432|/db|?x=1|#f"},
           {"POSTGRES://Host/DB", "||Host|-|/DB|-|-"},
           {"postgres://h", "||h|-||-|-"},
           {"postgres://h/", "||h|-|/|-|-"},
           {"postgres://h?", "||h|-||?|-"},
           {"postgres:///db", "|||-|/db|-|-"},
           {"postgres://", "|||-||-|-"},
           {"postgres://h:/db", "||h|-|/db|-|-"},
           {"postgres://h:00080", "||h|80||-|-"},
           // the last "@" ends the user information; the first ":" starts the password
           {"postgres://a@b@h/db", "a%40b||h|-|/db|-|-"},
           {"postgres://u:p:q@h", "u|p%3Aq|h|-||-|-"},
           {"redis://:pw@h", "|pw|h|-||-|-"},
           {"postgres://u:@h", "u||h|-||-|-"},
           {"postgres://@h", "||h|-||-|-"},
           {"postgres://u s:p\"w@h", "u%20s|p%22w|h|-||-|-"},
           // hosts are opaque: case and escapes kept, non-ASCII encoded
           {"postgres://my%20host/x", "||my%20host|-|/x|-|-"},
           {"postgres://h\xC3\xA9", "||h%C3%A9|-||-|-"},
           // bracketed IPv6 addresses are parsed and written in their short form
           {"postgres://[::1]:5432/x", "||[::1]|5432|/x|-|-"},
           {"postgres://[2001:DB8:0:0:1:0:0:1]/", "||[2001:db8::1:0:0:1]|-|/|-|-"},
           {"postgres://[0:0:1:0:0:0:0:1]", "||[0:0:1::1]|-||-|-"},
           {"postgres://[1:2:3:4:5:6:7:8]", "||[1:2:3:4:5:6:7:8]|-||-|-"},
           {"postgres://[1:0:3:4:5:6:7:8]", "||[1:0:3:4:5:6:7:8]|-||-|-"},
           {"postgres://[::ffff:192.168.0.1]", "||[::ffff:c0a8:1]|-||-|-"},
           {"postgres://[::]", "||[::]|-||-|-"},
           // dot segments and path encoding
           {"postgres://h/a/../b/./c", "||h|-|/b/c|-|-"},
           {"postgres://h/a/..", "||h|-|/|-|-"},
           {"postgres://h/a/%2E%2e/b", "||h|-|/b|-|-"},
           {"postgres://h/a/.", "||h|-|/a/|-|-"},
           {"postgres://h/../..", "||h|-|/|-|-"},
           {"postgres://h/a b?c d#e f", "||h|-|/a%20b|?c%20d|#e%20f"},
           {"postgres://h/\xC3\xA9{x}", "||h|-|/%C3%A9%7Bx%7D|-|-"},
           {"postgres://h/d?a=%zz&b=+", "||h|-|/d|?a=%zz&b=+|-"},
           // control characters and spaces at the ends go, tabs and newlines anywhere
           {"  postgres://h/d\t b\n \x01", "||h|-|/d%20b|-|-"},
           // without "//" there is no host
           {"postgres:/db", "||-|-|/db|-|-"},
           {"postgres:db?x", "||-|-|db|?x|-"},
           {"postgres:", "||-|-||-|-"},
       }) {
    EXPECT_EQ(parsed(input), expected) << input;
  }
}

// Refused inputs, each with the one reason expected.
TEST(UrlParser, Failures) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  // Ports must fit 16 bits, so 65536 is the first value refused, and a host list such as
  // "a:5432,b:5432" fails at the comma because it is read as part of the port. An "@" demands a
  // host even when nothing stands before it. A dotted IPv4 tail fills two of the eight IPv6
  // pieces, so it no longer fits after seven. "FILE" is refused like "file", since schemes are
  // compared in lower case.
  for (const auto& [input, reason] : std::initializer_list<Case>{
           {"postgres://h:99999/db", "invalid port number"},
           {"postgres://h:65536", "invalid port number"},
           {"postgres://h:12a", "invalid port number"},
           {"postgres://h:+1", "invalid port number"},
           {"postgres://a:5432,b:5432/db", "invalid port number"},
           {"postgres://h:1:2", "invalid port number"},
           {"postgres://:5432/db", "empty host"},
           {"postgres://u@/db", "empty host"},
           {"postgres://u@", "empty host"},
           {"postgres://@", "empty host"},
           {"postgres://[::1/db", "invalid IPv6 address"},
           {"postgres://[::1]x/", "invalid IPv6 address"},
           {"postgres://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
           {"postgres://[1::2::3]", "invalid IPv6 address"},
           {"postgres://[:1]", "invalid IPv6 address"},
           {"postgres://[1:]", "invalid IPv6 address"},
           {"postgres://[1:2]", "invalid IPv6 address"},
           {"postgres://[12345::]", "invalid IPv6 address"},
           {"postgres://[::1.2.3]", "invalid IPv6 address"},
           {"postgres://[::1.2.3.4.5]", "invalid IPv6 address"},
           {"postgres://[::01.2.3.4]", "invalid IPv6 address"},
           {"postgres://[::1.2.3.256]", "invalid IPv6 address"},
           {"postgres://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
           {"postgres://[]", "invalid IPv6 address"},
           {"postgres://a b/db", "invalid domain character"},
           {"postgres://h^/db", "invalid domain character"},
           {"postgres://a|b", "invalid domain character"},
           {"postgres://h]/", "invalid domain character"},
           {"1postgres://h", "relative URL without a base"},
           {"postgres", "relative URL without a base"},
           {"post gres://h", "relative URL without a base"},
           {"", "relative URL without a base"},
           {"http://h", "this parser reads only non-special schemes"},
           {"FILE:///x", "this parser reads only non-special schemes"},
       }) {
    EXPECT_EQ(parsed(input), "error: " + std::string(reason)) << input;
  }
}

TEST(UrlParser, FormEncodedPairs) {
  struct Case {
    std::string_view query;
    std::vector<QueryPair> pairs;
  };
  // "+" becomes a space before escapes are decoded, which is why "%2B" survives as a plus sign. A
  // piece without "=" is a name with an empty value, and "=v" keeps its empty name. The cut-off
  // sequence %E2%82 yields one U+FFFD, not one per byte.
  for (const auto& [query, pairs] : std::initializer_list<Case>{
           {"", {}},
           {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
           {"&a=1&&b&", {{"a", "1"}, {"b", ""}}},
           {"a=b=c", {{"a", "b=c"}}},
           {"=v", {{"", "v"}}},
           {"x=a+b%20c%2B", {{"x", "a b c+"}}},
           {"%6E%61me=%zz%4", {{"name", "%zz%4"}}},
           {"k=%FF&j=%E2%82", {{"k", "\xEF\xBF\xBD"}, {"j", "\xEF\xBF\xBD"}}},
           {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
       }) {
    EXPECT_EQ(parse_query_pairs(query), pairs) << query;
  }
}

}  // namespace
}  // namespace pelmar::url
