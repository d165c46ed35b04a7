// The tools' targets, argument lists, environments and option files: the
// refusals of values a tool could read as options, the escapes of the
// password files and their private modes.
#include "backup/tool_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// Only id, name, engine and database are set. Host, port, user and TLS keep ConnectionConfig's own
// defaults, which the checks of default targets depend on.
ConnectionConfig config_of(Engine engine) {
  ConnectionConfig config;
  config.id = "c1";
  config.name = "Shop";
  config.engine = engine;
  config.database = "shop";
  return config;
}

// Opened in binary so that "\r\n" and a missing last newline compare byte for byte. A file that
// can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits and leaves the permissions. If stat fails, the zeroed struct
// gives 0, which matches neither 0600 nor 0700, so a missing file fails the check.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ToolTarget, DefaultsTunnelAndRefusals) {
  auto pg = build_tool_target(config_of(Engine::postgres), std::nullopt, std::nullopt);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->host, "127.0.0.1");
  EXPECT_EQ(pg->port, 5432);
  EXPECT_EQ(pg->user, "postgres");
  auto my = build_tool_target(config_of(Engine::mysql), std::nullopt, std::nullopt);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->port, 3306);
  EXPECT_EQ(my->user, "root");
  ConnectionConfig remote = config_of(Engine::postgres);
  remote.host = "db.example";
  remote.port = 6000;
  auto tunnelled = build_tool_target(remote, std::nullopt, std::uint16_t{40001});
  ASSERT_TRUE(tunnelled);
  EXPECT_EQ(tunnelled->host, "127.0.0.1");
  EXPECT_EQ(tunnelled->port, 40001);

  struct Case {
    const char* what;
    void (*change)(ConnectionConfig&);
    std::optional<std::string> password;
    std::string message;
  };
  // The message for the host shows its line break as a space, so the text stays on one line. The
  // password's message names the problem without repeating the password.
  const std::vector<Case> cases = {
      {"no database", [](ConnectionConfig& c) { c.database.reset(); }, std::nullopt, std::string(kNoDatabaseMessage)},
      {"empty database", [](ConnectionConfig& c) { c.database = ""; }, std::nullopt, std::string(kNoDatabaseMessage)},
      {"host with a line break", [](ConnectionConfig& c) { c.host = "db\nhost=evil"; }, std::nullopt,
       "The host \u201cdb host=evil\u201d can't be passed to the backup tool safely."},
      {"database as an option", [](ConnectionConfig& c) { c.database = "--help"; }, std::nullopt,
       "The database \u201c--help\u201d can't be passed to the backup tool safely."},
      {"user as an option", [](ConnectionConfig& c) { c.username = "-U"; }, std::nullopt,
       "The user name \u201c-U\u201d can't be passed to the backup tool safely."},
      {"password with a line break", [](ConnectionConfig&) {}, std::string("a\nb"),
       "This password can't be handed to the backup tool safely (it contains a line break)."},
  };
  // Each refusal has to hold for both engines. The config is built anew in every pass, so one
  // case's change can't leak into the next.
  for (const Case& item : cases) {
    for (Engine engine : {Engine::postgres, Engine::mysql}) {
      ConnectionConfig config = config_of(engine);
      item.change(config);
      auto target = build_tool_target(config, item.password, std::nullopt);
      ASSERT_FALSE(target) << item.what;
      EXPECT_EQ(target.error().message, item.message) << item.what;
    }
  }
  // A leading dash is refused for a database or a user but accepted here, because the password
  // travels in a file and is not parsed as an argument.
  EXPECT_TRUE(build_tool_target(config_of(Engine::postgres), std::string("-starts-with-dash"), std::nullopt));
}

TEST(ToolOptionFiles, EscapesAndQuoting) {
  // In a pgpass line the colon separates fields and the backslash escapes, so both get a backslash
  // inside a value: "d:b" becomes "d\:b".
  EXPECT_EQ(pgpass_line("h", 5432, "d:b", "u\\x", "p:w\\d"), "h:5432:d\\:b:u\\\\x:p\\:w\\\\d\n");
  // The option file quotes the value instead, so the colon stays as it is while the backslash and
  // the double quote are escaped.
  EXPECT_EQ(my_cnf_content("p:w\\d\"q"), "[client]\npassword=\"p:w\\\\d\\\"q\"\n");
  EXPECT_EQ(pg_dbname_value("shop"), "dbname='shop'");
  // The quote in the name is escaped, so " host=evil" stays part of the database name and doesn't
  // become a conninfo keyword of its own.
  EXPECT_EQ(pg_dbname_value("a' host=evil\\"), "dbname='a\\' host=evil\\\\'");
}

// No tool is run here, but building a command does create its private folder and password file.
// Each command built successfully therefore has to be followed by remove_tool_temp_dir.
TEST(ToolCommands, ArgumentListsAndPrivateFiles) {
  ConnectionConfig config = config_of(Engine::postgres);
  config.username = "app";
  auto target = build_tool_target(config, std::string("s3cret"), std::nullopt);
  ASSERT_TRUE(target);
  auto custom = build_dump_command("/usr/bin/pg_dump", *target, MysqlFlavour::mysql, "/tmp/x.dump.part", "custom");
  ASSERT_TRUE(custom);
  // The whole list is compared, order included. In "--dbname=dbname='shop'" the first part is
  // pg_dump's option and the rest is the conninfo string from pg_dbname_value.
  EXPECT_EQ(custom->arguments, (std::vector<std::string>{"--no-password", "--host=127.0.0.1", "--port=5432",
                                                         "--username=app", "--dbname=dbname='shop'", "--format=custom",
                                                         "--no-sync", "--file=/tmp/x.dump.part"}));
  ASSERT_TRUE(custom->temp_dir);
  EXPECT_EQ(mode_of(*custom->temp_dir), 0700u);
  ASSERT_FALSE(custom->environment.empty());
  // The environment carries only the path of the password file. The file's content is checked
  // through that path, and the loop below proves that no argument holds the password.
  EXPECT_EQ(custom->environment.front().first, "PGPASSFILE");
  EXPECT_EQ(mode_of(custom->environment.front().second), 0600u);
  EXPECT_EQ(read_file(custom->environment.front().second), "127.0.0.1:5432:shop:app:s3cret\n");
  for (const std::string& argument : custom->arguments) EXPECT_EQ(argument.find("s3cret"), std::string::npos);
  remove_tool_temp_dir(custom->temp_dir);
  EXPECT_FALSE(fs::exists(*custom->temp_dir));

  // The format is matched by exact case: "Custom" is not "custom" and gives a plain script. Only
  // the plain form gets --clean and --if-exists at dump time.
  auto plain = build_dump_command("/usr/bin/pg_dump", *target, MysqlFlavour::mysql, "/tmp/x.sql", "Custom");
  ASSERT_TRUE(plain);
  EXPECT_NE(std::ranges::find(plain->arguments, "--format=plain"), plain->arguments.end());
  for (const char* option : {"--clean", "--if-exists"}) {
    EXPECT_EQ(std::ranges::count(plain->arguments, option), 1) << option;
    EXPECT_EQ(std::ranges::count(custom->arguments, option), 0) << option;
  }
  remove_tool_temp_dir(plain->temp_dir);

  ConnectionConfig my_config = config_of(Engine::mysql);
  my_config.tls = TlsConfig{TlsMode::verify_full, std::string("/ca.pem"), std::nullopt, std::nullopt, false};
  auto my_target = build_tool_target(my_config, std::string("pw"), std::nullopt);
  ASSERT_TRUE(my_target);
  // One verify_full target is built for both flavours: MySQL expresses it as
  // --ssl-mode=VERIFY_IDENTITY, MariaDB as --ssl-verify-server-cert. Each option must be absent
  // from the other's list.
  for (MysqlFlavour flavour : {MysqlFlavour::mysql, MysqlFlavour::mariadb}) {
    auto dump = build_dump_command("/usr/bin/mysqldump", *my_target, flavour, "/tmp/m.sql.part", "custom");
    ASSERT_TRUE(dump);
    const auto& args = dump->arguments;
    // MySQL's clients accept --defaults-extra-file only as the first argument, so its position
    // matters as much as its presence.
    ASSERT_TRUE(args.front().starts_with("--defaults-extra-file="));
    EXPECT_EQ(mode_of(args.front().substr(std::string_view("--defaults-extra-file=").size())), 0600u);
    EXPECT_EQ(args.back(), "shop");
    // The "--" ends the options, so the last argument is read as a database name whatever it
    // starts with.
    EXPECT_EQ(args[args.size() - 2], "--");
    const bool mysql = flavour == MysqlFlavour::mysql;
    EXPECT_EQ(std::ranges::count(args, "--set-gtid-purged=OFF"), mysql ? 1 : 0);
    EXPECT_EQ(std::ranges::count(args, "--ssl-mode=VERIFY_IDENTITY"), mysql ? 1 : 0);
    EXPECT_EQ(std::ranges::count(args, "--ssl-verify-server-cert"), mysql ? 0 : 1);
    EXPECT_EQ(std::ranges::count(args, "--ssl-ca=/ca.pem"), 1);
    EXPECT_TRUE(dump->environment.empty());
    remove_tool_temp_dir(dump->temp_dir);
  }
  // The program name is mysqldump in both lines; the flavour has to come from the rest of the
  // version text.
  EXPECT_EQ(mysql_flavour_of("mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)"),
            MysqlFlavour::mariadb);
  EXPECT_EQ(mysql_flavour_of("mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"),
            MysqlFlavour::mysql);

  // A target can be built for SQLite without an error; the refusal comes from build_dump_command.
  ConnectionConfig lite = config_of(Engine::sqlite);
  auto lite_target = build_tool_target(lite, std::nullopt, std::nullopt);
  ASSERT_TRUE(lite_target);
  auto none = build_dump_command("/usr/bin/pg_dump", *lite_target, MysqlFlavour::mysql, "/tmp/x", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Sqlite has no backup tool");
}

TEST(ToolCommands, RestoreForms) {
  auto target = build_tool_target(config_of(Engine::postgres), std::nullopt, std::nullopt);
  ASSERT_TRUE(target);
  auto relative = build_restore_command("/usr/bin/psql", *target, MysqlFlavour::mysql, "shop.sql");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "restore needs the full path of the file");
  // pg_restore takes the archive as its last positional argument, while psql below takes the
  // script through --file.
  auto restore = build_restore_command("/usr/bin/pg_restore", *target, MysqlFlavour::mysql, "/b/shop.dump");
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->arguments.back(), "/b/shop.dump");
  EXPECT_EQ(std::ranges::count(restore->arguments, "--no-owner"), 1);
  remove_tool_temp_dir(restore->temp_dir);
  auto psql = build_restore_command("/usr/bin/psql", *target, MysqlFlavour::mysql, "/b/shop.sql");
  ASSERT_TRUE(psql);
  EXPECT_EQ(psql->arguments.back(), "--file=/b/shop.sql");
  // Without ON_ERROR_STOP psql carries on after a failed statement and can still exit with 0, so a
  // broken restore would look complete. --no-psqlrc keeps the user's startup file from changing
  // the session.
  EXPECT_EQ(std::ranges::count(psql->arguments, "--set=ON_ERROR_STOP=1"), 1);
  EXPECT_EQ(std::ranges::count(psql->arguments, "--no-psqlrc"), 1);
  remove_tool_temp_dir(psql->temp_dir);
  auto my_target = build_tool_target(config_of(Engine::mysql), std::nullopt, std::nullopt);
  ASSERT_TRUE(my_target);
  auto mysql = build_restore_command("/usr/bin/mysql", *my_target, MysqlFlavour::mariadb, "/b/shop.sql");
  ASSERT_TRUE(mysql);
  // The mysql client gets no file argument: the script is its standard input, which
  // run_tool_process opens from stdin_file.
  EXPECT_EQ(mysql->stdin_file, fs::path("/b/shop.sql"));
  EXPECT_EQ(std::ranges::count(mysql->arguments, "--sandbox"), 1);
  EXPECT_EQ(mysql->arguments.back(), "--database=shop");
  remove_tool_temp_dir(mysql->temp_dir);
}

TEST(ToolFiles, CustomDumpMarkAndPlainFilter) {
  atomic_file::testing_support::TestFolder folder;
  const fs::path four = folder.path() / "four";
  const fs::path five = folder.path() / "five";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it is read. Four bytes are one short of the mark.
  std::ofstream(four, std::ios::binary) << "PGDM";
  std::ofstream(five, std::ios::binary) << "PGDMP\x01rest";
  EXPECT_FALSE(is_custom_dump(four));
  EXPECT_TRUE(is_custom_dump(five));
  EXPECT_FALSE(is_custom_dump(folder.path() / "missing"));

  const fs::path script = folder.path() / "in.sql";
  // Four lines test how exact the match is: the setting with "\r\n", in lower case, indented, and
  // a last line without a newline. For server 16 only the first is dropped, and the last line
  // gains a newline.
  std::ofstream(script, std::ios::binary)
      << "SET transaction_timeout = 0;\r\nset transaction_timeout = 0;\n  SET transaction_timeout = 0;\nSELECT 1;";
  auto dropped = filter_plain_script(script, folder.path() / "out16.sql", 16);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_EQ(read_file(folder.path() / "out16.sql"),
            "set transaction_timeout = 0;\n  SET transaction_timeout = 0;\nSELECT 1;\n");
  // PostgreSQL 17 knows transaction_timeout, so nothing is dropped and the "\r\n" survives the
  // copy.
  auto kept = filter_plain_script(script, folder.path() / "out17.sql", 17);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0u);
  EXPECT_TRUE(read_file(folder.path() / "out17.sql").starts_with("SET transaction_timeout = 0;\r\n"));
  // out17.sql exists from the call above, so the same call now fails instead of overwriting it.
  EXPECT_FALSE(filter_plain_script(script, folder.path() / "out17.sql", 17)) << "the output must be new";
}

}  // namespace
}  // namespace pelmar
