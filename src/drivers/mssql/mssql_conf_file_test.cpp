/*
 * Pins the exact section text for pairs of encryption and trust, the refusal of values the line
 * format can't hold, and the life of the process's settings file on disk. The first two tests call
 * the text function alone and touch no file. The last one works in a temporary folder and depends
 * on its order: leftovers are planted, the file is opened, sections are added, and then their
 * holders are released one by one.
 */
#include "drivers/mssql/mssql_conf_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/mssql/mssql_config.hpp"

namespace pelmar {
namespace {

// The login name and password are distinctive strings, so the tests can search the written text
// for them and prove they are absent.
MssqlClientConfig config_of(MssqlEncryption encryption, MssqlTrust trust, std::optional<std::string> ca_path = {}) {
  MssqlClientConfig config;
  config.host = "db.example";
  config.port = 1433;
  config.encryption = encryption;
  config.trust = trust;
  config.ca_path = std::move(ca_path);
  config.user_name = "login-name-x";
  config.password = "s3cret";
  return config;
}

TEST(MssqlConfSection, CarriesEncryptionAndTrustButNeverTheLogin) {
  const std::string head = "[s]\n\thost = db.example\n\tport = 1433\n\ttds version = 7.4\n";
  // Trust is written only with `require`: the `off` case asks for system roots and still gets no
  // CA line. Trust in all certificates shows as the absence of both the CA line and the hostname
  // check.
  const std::pair<MssqlClientConfig, std::string> cases[] = {
      {config_of(MssqlEncryption::off, MssqlTrust::system_roots), head + "\tencryption = off\n"},
      {config_of(MssqlEncryption::on, MssqlTrust::all), head + "\tencryption = request\n"},
      {config_of(MssqlEncryption::required, MssqlTrust::all), head + "\tencryption = require\n"},
      {config_of(MssqlEncryption::required, MssqlTrust::system_roots),
       head + "\tencryption = require\n\tca file = system\n\tcheck certificate hostname = yes\n"},
      {config_of(MssqlEncryption::required, MssqlTrust::ca_file, "/certs/my ca.pem"),
       head + "\tencryption = require\n\tca file = /certs/my ca.pem\n\tcheck certificate hostname = yes\n"},
  };
  for (const auto& [config, expected] : cases) {
    auto text = mssql_conf_section_text("s", config);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, expected);
  }
}

TEST(MssqlConfSection, RefusesValuesTheLineFormatWouldChange) {
  // Written unchanged, the first host would end its own line and add a `ca file` setting to the
  // section.
  for (std::string name : {"db\n\tca file = /tmp/x.pem", "db;x", "db#x", "db "}) {
    MssqlClientConfig host = config_of(MssqlEncryption::required, MssqlTrust::all);
    host.host = name;
    EXPECT_EQ(mssql_conf_section_text("s", host).error().message,
              "SQL Server: the host “" + name + "” can't be passed to the SQL Server client as written.");
  }
  // "system" is refused as a path because `ca file = system` already stands for the system roots,
  // so a file of that name couldn't be told apart from them.
  for (std::string path :
       {"/certs/ca.pem\n\tencryption = off", " /certs/ca.pem", "/certs/a#b.pem", "/c;a.pem", "system"}) {
    auto refused = mssql_conf_section_text("s", config_of(MssqlEncryption::required, MssqlTrust::ca_file, path));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, ErrorKind::connectionFailed);
    EXPECT_EQ(refused.error().message,
              "TLS: the CA file path “" + path + "” can't be passed to the SQL Server client as written.");
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives a process id that no longer runs. The child must be reaped with waitpid, since as a zombie
// its id would still exist and its file would look like a live process's.
pid_t finished_process() {
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// One file per process: this is the only test that opens one.
TEST(MssqlConfFile, SweepsDeadProcessesFilesAndDropsSectionsWithTheirLastHolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-mssql-conf-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto dead = folder / ("freetds-" + std::to_string(finished_process()) + ".conf");
  // The parent outlives this test, so its id stands for another live process whose file the sweep
  // has to leave alone.
  const auto alive = folder / ("freetds-" + std::to_string(::getppid()) + ".conf");
  const auto own = folder / ("freetds-" + std::to_string(::getpid()) + ".conf");
  for (const auto& path : {dead, alive, own}) std::ofstream(path) << "[pelmar_1_1]\n\thost = old\n";

  auto file = MssqlConfFile::open(folder.string());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ((*file)->path(), own.string());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(alive));
  // A file under our own id counts as a leftover too, and open writes no new one in its place.
  EXPECT_FALSE(std::filesystem::exists(own));
  // With the folder gone, add_section has to create it, which is what the permission checks below
  // look at.
  std::filesystem::remove_all(folder);

  auto first = (*file)->add_section(config_of(MssqlEncryption::required, MssqlTrust::all));
  auto second = (*file)->add_section(config_of(MssqlEncryption::off, MssqlTrust::all));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(own).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE((*first)->name(), (*second)->name());
  // A second holder of the first section: resetting `first` must leave the section in the file
  // until this copy goes as well.
  std::shared_ptr<const MssqlConfSection> copy = *first;
  first->reset();
  std::string text = read_file(own);
  EXPECT_NE(text.find("[" + copy->name() + "]"), std::string::npos);
  EXPECT_NE(text.find("[" + (*second)->name() + "]"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("login-name-x"), std::string::npos);

  copy.reset();
  text = read_file(own);
  // Only the first section was written with `require`; the second has encryption off, so this text
  // disappears exactly when the first section does.
  EXPECT_EQ(text.find("encryption = require"), std::string::npos);
  EXPECT_NE(text.find("[" + (*second)->name() + "]"), std::string::npos);
  second->reset();
  EXPECT_EQ(read_file(own).find("[pelmar_"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pelmar
