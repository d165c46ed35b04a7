/*
 * Calls the commands through a TestApp by name and JSON arguments, as a caller would, and compares
 * the reply's JSON as text, so key order and explicit nulls matter. The fixture shares one
 * OpenGrants object between the app and the tests, which lets a test grant a path and then watch
 * the command use it up. Further tests call the text decoder directly and run the SSH listing with
 * HOME pointed at a temporary folder.
 */
#include "connurl/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "connurl/env_file_read.hpp"
#include "dispatch/test_app.hpp"
#include "records/json_node.hpp"
#include "shell_commands/grants.hpp"
#include "shell_commands/test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TestFolder;

// The doubled braces are fmt's escape for literal ones. The message goes through json::escaped, so
// quotes in it or in a path keep the JSON valid.
std::string query_error(std::string_view message) {
  return fmt::format(R"({{"detail":null,"kind":"queryError","message":{}}})", json::escaped(message));
}

std::string path_args(const fs::path& path) { return fmt::format(R"({{"path":{}}})", json::escaped(path.native())); }

class ConnectionTextCommands : public ::testing::Test {
 protected:
  // Runs after all members are initialised, so grants already holds its object although it is
  // declared after app.
  ConnectionTextCommands() { app.states().manage(grants); }

  fs::path write_file(std::string_view name, std::string_view bytes) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Reply read_env(const fs::path& path) { return app.call("parse_env_file", path_args(path)); }
  // Stands for choosing the file in the Open dialog. Reading uses the grant up, so each read needs
  // its own remember.
  Reply pick_and_read(const fs::path& path) {
    grants->remember(path);
    return read_env(path);
  }

  TestApp app{connection_text_commands()};
  std::shared_ptr<OpenGrants> grants = std::make_shared<OpenGrants>();
  TestFolder folder;
};

TEST_F(ConnectionTextCommands, ParseConnectionUrlAnswersTheRecordOrTheError) {
  // The name is derived from the database and the host, "app @ db1". The password "pw" comes back
  // in its own field, and sslmode fills only the TLS mode.
  const Reply parsed = app.call("parse_connection_url", R"({"url":"postgres://u:pw@db1:5433/app?sslmode=require"})");
  EXPECT_EQ(parsed.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(parsed.json,
            R"({"engine":"postgres","host":"db1","port":5433,"username":"u","database":"app","name":"app @ db1",)"
            R"("tls":{"mode":"require","caPath":null,"clientCertPath":null,"clientKeyPath":null,)"
            R"("trustServerCertificate":false},"password":"pw","warnings":[]})");

  const Reply refused = app.call("parse_connection_url", R"({"url":"h/db"})");
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(refused.json, query_error("Not a connection URL Pelmar understands: there is no scheme such as "
                                      "postgres://."));

  const Reply missing = app.call("parse_connection_url", "{}");
  EXPECT_EQ(missing.outcome, Reply::Outcome::rejected);
  // A missing argument is rejected before the parser runs. The reply is then a plain JSON string,
  // not an error object, hence the leading quote.
  EXPECT_TRUE(missing.json.starts_with("\"invalid args `url` for command `parse_connection_url`")) << missing.json;
}

TEST_F(ConnectionTextCommands, ParseEnvFileConsumesTheOpenGrant) {
  // The first line has its quotes removed and gives a candidate. The second has a name that
  // suggests a URL but a value without a scheme, so it is reported as skipped, with its variable
  // name, and doesn't fail the scan.
  const fs::path env = write_file(".env", "DATABASE_URL=\"mysql://root@db1/shop\"\nREDIS_URL=nope\n");
  const Reply scanned = pick_and_read(env);
  EXPECT_EQ(scanned.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(scanned.json,
            R"({"candidates":[{"source":"DATABASE_URL","connection":{"engine":"mysql","host":"db1","port":null,)"
            R"("username":"root","database":"shop","name":"shop @ db1","tls":null,"password":null,"warnings":[]}}],)"
            R"("skipped":["REDIS_URL: Not a connection URL Pelmar understands: there is no scheme such as )"
            R"(postgres://."]})");

  // The file is unchanged and was readable a moment ago, so only the used-up grant can explain the
  // refusal.
  const Reply again = read_env(env);
  EXPECT_EQ(again.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(again.json, query_error(fmt::format("Refusing to read {}: import a file by choosing it in the Open dialog.",
                                                env.native())));

  // A file without connection settings is a success with two empty lists, not an error.
  const fs::path plain = write_file("plain.env", "APP_NAME=x\n");
  EXPECT_EQ(pick_and_read(plain).json, R"({"candidates":[],"skipped":[]})");
}

TEST_F(ConnectionTextCommands, ParseEnvFileReadsUtf16WithAByteOrderMark) {
  std::string bytes = "\xFF\xFE";  // little-endian
  // Each ASCII character becomes itself followed by a zero byte, the low byte first, to match the
  // mark above.
  for (char c : std::string_view("DB_HOST=h")) bytes += {c, '\0'};
  // The s suffix keeps the zero byte; as a plain C string the literal would end before it.
  bytes += "\xE9\x00"s;  // é
  const Reply scanned = pick_and_read(write_file("utf16.env", bytes));
  EXPECT_EQ(scanned.outcome, Reply::Outcome::resolved);
  EXPECT_NE(scanned.json.find(R"("host":"hé")"), std::string::npos) << scanned.json;
}

TEST_F(ConnectionTextCommands, ParseEnvFileRefusesWhatIsNoSmallTextFile) {
  fs::create_directory(folder / "dir.env");
  // One byte over the limit is refused. The last check in this test reads a file of exactly the
  // limit, so the boundary itself is allowed.
  const fs::path large = write_file("large.env", std::string(connurl::kEnvFileLimit + 1, '#'));
  // Positions count from 0: "A=caf" takes 0 to 4, so the stray byte is at 5.
  const fs::path latin1 = write_file("latin1.env", "A=caf\xE9\n");
  struct Case {
    fs::path path;
    std::string message;
  };
  for (const auto& [path, message] : std::vector<Case>{
           {folder / "dir.env", fmt::format("{} is not a file.", (folder / "dir.env").native())},
           {folder / "gone.env",
            fmt::format("Can't read {}: No such file or directory", (folder / "gone.env").native())},
           {large, fmt::format("{} is larger than 1024 KB — not a file Pelmar imports.", large.native())},
           {latin1, fmt::format("“{}” can't be opened: it isn't UTF-8 text (invalid byte at position 5; is it in a "
                                "legacy encoding such as Windows-1252?). Save it as UTF-8 (or UTF-16 with a "
                                "byte-order mark) and try again.",
                                latin1.native())},
       }) {
    // The grant is given even for the folder and the missing file, so the refusals come from the
    // file checks and not from the grant.
    const Reply refused = pick_and_read(path);
    EXPECT_EQ(refused.outcome, Reply::Outcome::rejected) << path;
    EXPECT_EQ(refused.json, query_error(message)) << path;
  }
  const fs::path limit = write_file("limit.env", std::string(connurl::kEnvFileLimit, '#'));
  EXPECT_EQ(pick_and_read(limit).outcome, Reply::Outcome::resolved);
}

TEST(TextFileDecoding, StrictUtf8AndUtf16) {
  constexpr std::string_view kAdvice = ". Save it as UTF-8 (or UTF-16 with a byte-order mark) and try again.";
  struct Case {
    std::string bytes;
    std::string outcome;  // the text, or the reason after "“f” can't be opened: "
  };
  // A leading "!" marks a case that must fail. Hex escapes are split from the letters after them,
  // because a following "A" or "a" would be read as another hex digit, and literals with zero
  // bytes carry the s suffix to keep their full length. Bare marks decode to empty text, while an
  // incomplete UTF-8 mark counts as text and fails at position 0.
  for (const auto& [bytes, outcome] : std::vector<Case>{
           {"", ""},
           {"\xEF\xBB\xBF"
            "a=1",
            "a=1"},
           {"\xEF\xBB\xBF", ""},
           {"\xEF\xBB\xBF\xFF", "!it isn't valid UTF-8 text"},
           {"\xEF\xBB",
            "!it isn't UTF-8 text (invalid byte at position 0; is it in a legacy encoding such as "
            "Windows-1252?)"},
           {"ab\xC3",
            "!it isn't UTF-8 text (invalid byte at position 2; is it in a legacy encoding such as "
            "Windows-1252?)"},
           {"\xFE\xFF", ""},
           {"\xFE\xFF\x00"
            "A\xD8\x3D\xDE\x00"s,
            "A\xF0\x9F\x98\x80"},
           {"\xFF\xFE"
            "A\x00\xAC\x20"s,
            "A\xE2\x82\xAC"},
           {"\xFF\xFE"
            "A"s,
            "!it is cut off in the middle of a UTF-16 character"},
           {"\xFF\xFE\x00\xD8"
            "A\x00"s,
            "!it isn't valid UTF-16 text"},
           {"\xFF\xFE\x00\xDC"s, "!it isn't valid UTF-16 text"},
       }) {
    auto decoded = connurl::decode_text_file(bytes, "f");
    if (outcome.starts_with('!')) {
      ASSERT_FALSE(decoded) << bytes;
      EXPECT_EQ(decoded.error().message, "“f” can't be opened: " + outcome.substr(1) + std::string(kAdvice));
    } else {
      ASSERT_TRUE(decoded) << bytes << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, outcome);
    }
  }
}

// HOME names a fresh folder for the duration of one test.
class HomeFolder {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. HOME
  // belongs to the whole process, so nothing else may rely on it while this object lives.
  HomeFolder() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    ::setenv("HOME", folder_.path().c_str(), 1);
  }
  // A copy would restore HOME a second time, possibly in the middle of another test.
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;
  ~HomeFolder() {
    // An unset HOME is unset again rather than left as an empty string. This body runs before
    // folder_ is destroyed, so HOME doesn't name a folder that is already gone.
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  const fs::path& path() const { return folder_.path(); }

 private:
  TestFolder folder_;
  std::optional<std::string> saved_;
};

TEST(ListSshHosts, ReadsTheConfigurationInTheHomeFolder) {
  TestApp app{connection_text_commands()};
  HomeFolder home;
  const fs::path config = home.path() / ".ssh" / "config";
  // Without a configuration file the command still answers, with no hosts and a note naming the
  // path.
  EXPECT_EQ(app.call("list_ssh_hosts").json,
            fmt::format(R"({{"hosts":[],"notes":[{}]}})", json::escaped(config.native() + " doesn't exist.")));

  fs::create_directories(config.parent_path());
  // Settings from both blocks that match db are merged, so it has the host name of the first and
  // the port and jump host of the second; bastion matches only the first. %h becomes each host's
  // own alias, giving db.corp and bastion.corp, and ~ becomes the test's home folder. The Include
  // line yields just a note.
  std::ofstream(config) << "Include extra\nHost db bastion\n  HostName %h.corp\n  IdentityFile ~/.ssh/db\n"
                           "Host db\n  Port 2222\n  ProxyJump bastion\n";
  const Reply listed = app.call("list_ssh_hosts");
  EXPECT_EQ(listed.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(listed.json,
            fmt::format(R"({{"hosts":[{{"alias":"db","hostName":"db.corp","user":null,"port":2222,)"
                        R"("identityFile":{0},"proxyJump":"bastion"}},)"
                        R"({{"alias":"bastion","hostName":"bastion.corp","user":null,"port":null,)"
                        R"("identityFile":{0},"proxyJump":null}}],"notes":["Include files are not read."]}})",
                        json::escaped((home.path() / ".ssh/db").native())));
}

}  // namespace
}  // namespace pelmar
