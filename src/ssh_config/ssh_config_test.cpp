/*
 * Checks the configuration reader at three levels: whole texts through parse_ssh_config, the
 * pattern helpers called directly, and files through read_ssh_config with a test folder as the
 * home folder. Expected hosts are complete SshHostEntry values compared with ==, so a field that
 * is set by mistake fails a row just as a missing one does. The error tests compare full messages,
 * so rewording a message in the reader means changing it here too.
 */
#include "ssh_config/ssh_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "atomic_file/test_folder.hpp"

namespace pelmar::ssh_config {
namespace {

namespace fs = std::filesystem;

const Home kHome = fs::path("/home/ann");

// Filled by position: alias, host name, user, port and identity file come in this order, and empty
// braces leave a field unset. The helpers below start from such a bare entry and set one field.
SshHostEntry entry(std::string alias) { return SshHostEntry{std::move(alias), {}, {}, {}, {}, {}}; }

SshHostEntry with_user(std::string alias, std::string user) {
  SshHostEntry host = entry(std::move(alias));
  host.user = std::move(user);
  return host;
}

SshHostEntry with_port(std::string alias, std::uint16_t port) {
  SshHostEntry host = entry(std::move(alias));
  host.port = port;
  return host;
}

struct ConfigCase {
  std::string_view name;
  std::string_view config;
  std::vector<SshHostEntry> hosts;
  // Empty unless a row gives some, so the other rows also check that no note is made.
  std::vector<std::string> notes = {};
};

TEST(SshConfig, ResolvesTheAliasesOfAFile) {
  // Hosts that need more than one field or a copy are built here: both aliases of one Host line
  // get the same settings, and Foo and foo differ in the alias alone.
  SshHostEntry ab_a = entry("a");
  ab_a.host_name = "h";
  SshHostEntry ab_b = ab_a;
  ab_b.alias = "b";
  SshHostEntry build = entry("build");
  build.host_name = "build.corp";
  SshHostEntry jump = entry("a");
  jump.proxy_jump = "j";
  SshHostEntry foo_upper = with_user("Foo", "f");
  foo_upper.port = 2;
  SshHostEntry foo_lower = foo_upper;
  foo_lower.alias = "foo";

  // In the row on file order, db matches "d*" first, so user w wins over d; port 1 comes from the
  // block that names it, before "*" offers 2. x gets port 2 from "*", as its own block sets
  // nothing. Foo and foo are two aliases because they are compared exactly, yet each pattern
  // matches both, so both get user f and port 2.
  const std::vector<ConfigCase> cases = {
      {"empty", "", {}},
      {"comments and blank lines", "# top\n\n   \n  # indented\n", {}},
      {"two patterns share a block", "Host a b\n  HostName h\n", {ab_a, ab_b}},
      {"wildcards and negations declare no alias",
       "Host *\n User u\nHost *.internal db?\n Port 1\nHost !bastion\n User x\nHost !bad *\n",
       {}},
      {"a host line without patterns", "Host\n User x\n", {}},
      {"a negation excludes its own block", "Host web !web\n User w\n", {entry("web")}},
      {"global settings win", "User g\nHost a\n User a\n", {with_user("a", "g")}},
      {"the first block wins", "Host db\n Port 2222\nHost *\n Port 22\n", {with_port("db", 2222)}},
      {"the star block first wins", "Host *\n Port 22\nHost db\n Port 2222\n", {with_port("db", 22)}},
      {"a bad port leaves room", "Host a\n Port abc\nHost *\n Port 2200\n", {with_port("a", 2200)}},
      {"a port out of range", "Host a\n Port 70000\n", {entry("a")}},
      {"proxy jump none leaves room", "Host a\n ProxyJump NONE\nHost *\n ProxyJump j\n", {jump}},
      {"proxy jump none alone", "Host a\n ProxyJump none\n", {entry("a")}},
      {"%h is the alias", "Host build\n HostName %h.corp\n", {build}},
      {"keyword spellings", "Host a\nHOSTNAME=db1\nport = 22\nUSER==u\n", {SshHostEntry{"a", "db1", "u", 22, {}, {}}}},
      {"a # inside a value", "Host a\n User admin # ops\n", {with_user("a", "admin # ops")}},
      {"windows line ends", "Host a\r\n User u\r\n", {with_user("a", "u")}},
      {"aliases compare exactly, patterns without case",
       "Host Foo\n User f\nHost foo\n Port 2\n",
       {foo_upper, foo_lower}},
      {"repeated aliases once", "Host a b\nHost b c\n", {entry("a"), entry("b"), entry("c")}},
      {"named and wildcard blocks apply in file order",
       "Host d*\n User w\nHost DB db\n User d\n Port 1\nHost *\n Port 2\nHost x\n",
       {SshHostEntry{"DB", {}, "w", 1, {}, {}}, SshHostEntry{"db", {}, "w", 1, {}, {}}, with_port("x", 2)}},
      {"a wildcard block that negates the alias",
       "Host * !db\n User s\nHost db web\n",
       {entry("db"), with_user("web", "s")}},
      {"settings after Match are unused",
       "Host a\nMatch all\n User m\nHost b\n User b\n",
       {entry("a"), with_user("b", "b")},
       {"Match blocks are ignored."}},
      {"each note once, in order",
       "Match host x\nInclude a\nMatch all\nInclude b\nMatch y\nHost z\n",
       {entry("z")},
       {"Match blocks are ignored.", "Include files are not read."}},
  };
  for (const auto& test : cases) {
    const SshHostsReply reply = parse_ssh_config(test.config, kHome);
    EXPECT_EQ(reply.hosts, test.hosts) << test.name;
    EXPECT_EQ(reply.notes, test.notes) << test.name;
  }
}

TEST(SshConfig, IdentityFiles) {
  struct Case {
    std::string_view value;
    Home home;
    std::string_view expected;
  };
  // "~" is expanded alone or before a slash, but "~other" is kept, and without a home folder the
  // text stays as written. The quotes are gone before the path is looked at.
  for (const auto& [value, home, expected] : std::initializer_list<Case>{
           {"~/.ssh/id_ed25519", kHome, "/home/ann/.ssh/id_ed25519"},
           {"~", kHome, "/home/ann"},
           {"\"/keys/my key\"", kHome, "/keys/my key"},
           {"~other/id", kHome, "~other/id"},
           {"~/.ssh/id", std::nullopt, "~/.ssh/id"},
       }) {
    const auto reply = parse_ssh_config(fmt::format("Host a\n  IdentityFile {}\n", value), home);
    // Stops the test here if the count is wrong, since the next line reads the first host.
    ASSERT_EQ(reply.hosts.size(), 1u);
    EXPECT_EQ(reply.hosts[0].identity_file, expected) << value;
  }
}

TEST(SshConfig, HostPatterns) {
  // "db one" is cut at its space into two pieces with one quote each. Neither has a pair to
  // remove, so both keep theirs, while "*.prod" loses its quotes.
  EXPECT_EQ(split_host_patterns("web \"db one\"  \"*.prod\"\t"),
            (std::vector<std::string>{"web", "\"db", "one\"", "*.prod"}));
  // The three bytes between x and y are the ideographic space, U+3000, which separates like a
  // plain one. The quoted empty piece is dropped.
  EXPECT_EQ(split_host_patterns(" \"\"  x\xE3\x80\x80y "), (std::vector<std::string>{"x", "y"}));
  // Only the outermost pair goes; the inner quotes stay, and so does the space before the closing
  // one.
  EXPECT_EQ(unquote_config_value("  \"a \"b\" \"  "), "a \"b\" ");
  EXPECT_EQ(unquote_config_value("\""), "\"");
  const auto parsed = parse_config_blocks("Host web \"db one\" \"*.prod\"\n");
  // The quoted "*.prod" is missing because its wildcard is seen once the quotes are removed.
  EXPECT_EQ(collect_host_aliases(parsed.blocks), (std::vector<std::string>{"web", "\"db", "one\""}));

  struct Case {
    std::string_view pattern;
    std::string_view alias;
    bool matches;
  };
  // A pattern must cover the whole alias: "db?" takes exactly three characters, so db and db12
  // fail. A "*" may take nothing, hence the match with an empty alias; in "a*b*c" the stars take
  // xx and yy.
  for (const auto& [pattern, alias, matches] : std::initializer_list<Case>{
           {"*.EXAMPLE", "db.example", true},
           {"db?", "db1", true},
           {"db?", "db", false},
           {"db?", "db12", false},
           {"?", "\xC3\xA9", true},  // one character of two bytes
           {"a*b*c", "axxbyyc", true},
           {"a*b", "a", false},
           {"*", "", true},
           {"**x", "abx", true},
           {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters ignore case
       }) {
    EXPECT_EQ(host_pattern_matches(pattern, alias), matches) << pattern << " / " << alias;
  }
}

// GoogleTest makes a new fixture object for each test, so no test sees a configuration that
// another one wrote.
class SshConfigFile : public ::testing::Test {
 protected:
  fs::path config_path() const { return home / ".ssh" / "config"; }
  void write_config(std::string_view bytes) {
    fs::create_directories(home / ".ssh");
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before a test reads it. Binary mode writes them unchanged.
    std::ofstream(config_path(), std::ios::binary) << bytes;
  }

  // Must stand before home, which is initialised from it: members are initialised in the order of
  // their declaration.
  const atomic_file::testing_support::TestFolder folder;
  const fs::path home = folder.path();
};

TEST_F(SshConfigFile, MissingFileOrHomeIsANote) {
  // Nothing has been written yet, so even the .ssh folder is missing, which gives the same note as
  // a missing file.
  auto missing = read_ssh_config(home);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->hosts.empty());
  EXPECT_EQ(missing->notes, std::vector<std::string>{fmt::format("{}/.ssh/config doesn't exist.", home.string())});

  auto no_home = read_ssh_config(std::nullopt);
  ASSERT_TRUE(no_home);
  EXPECT_EQ(no_home->notes, std::vector<std::string>{"No home folder."});
}

TEST_F(SshConfigFile, ReadsTheFile) {
  write_config("Host db\n  User ann\n  IdentityFile ~/.ssh/db\n");
  auto reply = read_ssh_config(home);
  ASSERT_TRUE(reply);
  // "~" becomes the fixture's home folder, the one passed to read_ssh_config, and not that of the
  // user who runs the test.
  const SshHostEntry expected{"db", {}, "ann", {}, (home / ".ssh/db").string(), {}};
  EXPECT_EQ(reply->hosts, std::vector<SshHostEntry>{expected});
}

TEST_F(SshConfigFile, AFileOverTheCapIsRefusedWithItsSize) {
  // The run of "#" alone is one byte over the limit, and the Host line adds seven. The text is
  // valid otherwise, so only its size can cause the refusal. The limit is written out because its
  // constant is local to the source file.
  write_config("Host a\n" + std::string((std::size_t{16} << 20) + 1, '#'));
  auto refused = read_ssh_config(home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      fmt::format("{} is larger than 16 MiB, more than an SSH configuration Pelmar reads; its hosts aren't listed.",
                  config_path().string()));
}

TEST_F(SshConfigFile, UnreadableFilesFail) {
  // The byte FF never occurs in valid UTF-8.
  write_config("Host \xFF\n");
  auto invalid = read_ssh_config(home);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::queryError);
  EXPECT_EQ(invalid.error().message,
            fmt::format("Can't read {}: stream did not contain valid UTF-8", config_path().string()));
  EXPECT_EQ(invalid.error().detail, std::nullopt);

  // The file has to go before a folder can take its name. Opening the folder succeeds and reading
  // it fails, so this covers the error path of the read rather than that of the open.
  fs::remove(config_path());
  fs::create_directory(config_path());
  auto folder = read_ssh_config(home);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, fmt::format("Can't read {}: Is a directory", config_path().string()));
}

}  // namespace
}  // namespace pelmar::ssh_config
