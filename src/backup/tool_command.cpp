/*
 * Turns a connection's settings into the arguments, environment and private files with which the
 * PostgreSQL and MySQL client tools are to be started; nothing here starts them. A ToolTarget is
 * resolved and checked first, then build_dump_command or build_restore_command makes a temporary
 * folder, writes the password into a file there and returns a ToolCommand that names the folder.
 * The password thus stays out of the argument list. The folder has to outlive the tool's run and
 * is then deleted with remove_tool_temp_dir; if building fails, the builder deletes it itself. The
 * remaining functions look at or rewrite the dump files.
 */
#include "backup/tool_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "helpers/paths.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

namespace fs = std::filesystem;

bool has_line_break_or_nul(std::string_view text) {
  // The view is given its length, 3, because the set starts with a NUL: built from the bare
  // literal it would be empty, and the search would find nothing.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// Keeps an error message on one line when it quotes a refused value: "a", line feed, "b" is shown
// as "a b". The value itself isn't repaired, only its display.
std::string blanked(std::string_view text) {
  std::string out(text);
  for (char& byte : out)
    if (byte == '\0' || byte == '\n' || byte == '\r') byte = ' ';
  return out;
}

// In a pgpass file a colon separates fields and a backslash escapes, so both get a backslash in
// front: a:b\c becomes a\:b\\c. A line break has no escape, which is why build_tool_target refuses
// it beforehand.
std::string pgpass_field(std::string_view text) {
  std::string out;
  for (char byte : text) {
    if (byte == '\\' || byte == ':') out += '\\';
    out += byte;
  }
  return out;
}

// libpq spells the modes as the profile does.
std::string_view pg_ssl_mode(TlsMode mode) { return enum_names(TlsMode{})[static_cast<std::size_t>(mode)]; }

std::string_view mysql_ssl_mode(TlsMode mode) {
  switch (mode) {
    case TlsMode::disable: return "DISABLED";
    case TlsMode::prefer: return "PREFERRED";
    case TlsMode::require: return "REQUIRED";
    case TlsMode::verify_ca: return "VERIFY_CA";
    case TlsMode::verify_full: return "VERIFY_IDENTITY";
  }
  // Reached only by a value that has no case above.
  return "PREFERRED";
}

// An empty text counts as not given, so a field left blank in the settings gets the same fallback
// as a missing one.
bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string expanded(const std::string& path) { return expand_home(fs::path(path)).string(); }

std::string_view engine_title(Engine engine) {
  switch (engine) {
    case Engine::mysql: return "Mysql";
    case Engine::postgres: return "Postgres";
    case Engine::sqlite: return "Sqlite";
    case Engine::redis: return "Redis";
    case Engine::mssql: return "Mssql";
  }
  return "";
}

// Takes the code as an argument because errno has to be saved right after the failing call; a
// close() in between may overwrite it.
AppError os_error(int code) { return AppError::internal(std::generic_category().message(code)); }

// For the failure returns of the two command builders once their folder exists. A failed result
// carries no ToolCommand, so the caller would never learn the folder's path and couldn't delete
// it, nor a password file already written there. A successful result passes through with its
// folder untouched.
template <class T>
Result<T> dropping_folder(const fs::path& folder, Result<T> result) {
  if (!result) remove_tool_temp_dir(folder);
  return result;
}

}  // namespace

MysqlFlavour mysql_flavour_of(std::string_view version_line) {
  // The search is case-sensitive, and a line without the word, an empty one included, counts as
  // MySQL. The answer decides which TLS options and which extra options the tool is given, as the
  // two families don't accept the same ones.
  return version_line.find("MariaDB") != std::string_view::npos ? MysqlFlavour::mariadb : MysqlFlavour::mysql;
}

// Fills in the defaults but checks nothing: the database may come back empty, and a name may hold
// a line break or start with a dash. build_tool_target adds those checks.
ToolTarget build_tool_target_unchecked(const ConnectionConfig& config, std::optional<std::string> password,
                                       std::optional<std::uint16_t> tunnel_port) {
  ToolTarget target;
  target.engine = config.engine;
  // With a tunnel the tool talks to its local end, so the configured host and port are left out
  // altogether. User, database and TLS settings still come from the configuration.
  if (tunnel_port) {
    target.host = "127.0.0.1";
    target.port = *tunnel_port;
  } else {
    target.host = is_set(config.host) ? *config.host : "127.0.0.1";
    const std::uint16_t fallback =
        config.engine == Engine::mysql ? 3306 : (config.engine == Engine::postgres ? 5432 : 0);
    target.port = config.port.value_or(fallback);
  }
  target.database = config.database.value_or(std::string());
  target.user = is_set(config.username) ? *config.username : (config.engine == Engine::postgres ? "postgres" : "root");
  target.password = std::move(password);
  target.tls = config.tls;
  return target;
}

Result<ToolTarget> build_tool_target(const ConnectionConfig& config, std::optional<std::string> password,
                                     std::optional<std::uint16_t> tunnel_port) {
  // Tested before the target is built, since the unchecked builder turns a missing database into
  // an empty text and the difference would be lost.
  if (!is_set(config.database)) return fail(AppError::query(std::string(kNoDatabaseMessage)));
  ToolTarget target = build_tool_target_unchecked(config, std::move(password), tunnel_port);
  const std::array<std::pair<std::string_view, const std::string*>, 3> fields = {
      {{"host", &target.host}, {"database", &target.database}, {"user name", &target.user}}};
  for (const auto& [label, value] : fields) {
    // A tool could take a value such as "-x" for an option, and a line break would split the line
    // of the password file that holds host, database and user. The password, checked further down,
    // may start with a dash because it goes only into a file, and its refusal doesn't quote it.
    if (value->starts_with('-') || has_line_break_or_nul(*value)) {
      return fail(AppError::query("The " + std::string(label) + " \u201c" + blanked(*value) +
                                  "\u201d can't be passed to the backup tool safely."));
    }
  }
  if (target.password && has_line_break_or_nul(*target.password)) {
    return fail(AppError::query("This password can't be handed to the backup tool safely (it contains a line break)."));
  }
  return target;
}

// libpq uses the password only if the first four fields match the connection, so they have to be
// the same values that pg_connection_args passes. For host db, port 5432, database shop, user u
// and password p:1 the line is db:5432:shop:u:p\:1.
std::string pgpass_line(std::string_view host, std::uint16_t port, std::string_view database, std::string_view user,
                        std::string_view password) {
  return pgpass_field(host) + ":" + std::to_string(port) + ":" + pgpass_field(database) + ":" + pgpass_field(user) +
         ":" + pgpass_field(password) + "\n";
}

// The quotes keep characters that mean something in an option file: a bare # would start a comment
// and cut the password short. Inside them only the backslash and the double quote need escaping,
// so a"b#c is written as "a\"b#c".
std::string my_cnf_content(std::string_view password) {
  std::string quoted;
  for (char byte : password) {
    if (byte == '\\' || byte == '"') quoted += '\\';
    quoted += byte;
  }
  return "[client]\npassword=\"" + quoted + "\"\n";
}

// libpq reads a --dbname value that contains "=" as a whole connection string, so a database
// really named x=y would be taken for a setting. Wrapped as dbname='x=y' it stays a name. Quotes
// and backslashes inside are escaped: a'b becomes dbname='a\'b'.
std::string pg_dbname_value(std::string_view database) {
  std::string out = "dbname='";
  for (char byte : database) {
    if (byte == '\\' || byte == '\'') out += '\\';
    out += byte;
  }
  return out + "'";
}

std::vector<std::string> pg_connection_args(const ToolTarget& target) {
  // With --no-password the tool fails when the server wants a password it doesn't have, where it
  // would otherwise stop and wait for someone to type one.
  return {"--no-password", "--host=" + target.host, "--port=" + std::to_string(target.port),
          "--username=" + target.user, "--dbname=" + pg_dbname_value(target.database)};
}

Result<std::vector<std::pair<std::string, std::string>>> pg_tool_environment(const ToolTarget& target,
                                                                             const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (target.password) {
    // libpq ignores a password file that group or others can read, so the 0600 mode given by
    // write_tool_option_file is needed for this to work at all. Without a password neither the
    // file nor PGPASSFILE is made.
    auto file = write_tool_option_file(
        folder, "pgpass", pgpass_line(target.host, target.port, target.database, target.user, *target.password));
    if (!file) return fail(std::move(file).error());
    entries.emplace_back("PGPASSFILE", file->string());
  }
  if (target.tls) {
    entries.emplace_back("PGSSLMODE", std::string(pg_ssl_mode(target.tls->mode)));
    if (is_set(target.tls->ca_path)) entries.emplace_back("PGSSLROOTCERT", expanded(*target.tls->ca_path));
    if (is_set(target.tls->client_cert_path))
      entries.emplace_back("PGSSLCERT", expanded(*target.tls->client_cert_path));
    if (is_set(target.tls->client_key_path)) entries.emplace_back("PGSSLKEY", expanded(*target.tls->client_key_path));
  }
  entries.emplace_back("PGCONNECT_TIMEOUT", "10");
  entries.emplace_back("PGAPPNAME", "Pelmar backup");
  return entries;
}

Result<std::vector<std::string>> mysql_connection_args(const ToolTarget& target, MysqlFlavour flavour,
                                                       const fs::path& folder) {
  std::vector<std::string> args;
  if (target.password) {
    auto file = write_tool_option_file(folder, "my.cnf", my_cnf_content(*target.password));
    if (!file) return fail(std::move(file).error());
    // The MySQL clients accept --defaults-extra-file only as the first argument. Callers therefore
    // start from this list and append to it; an option put in front would make the tool reject
    // this one.
    args.push_back("--defaults-extra-file=" + file->string());
  }
  args.push_back("--host=" + target.host);
  args.push_back("--port=" + std::to_string(target.port));
  args.push_back("--user=" + target.user);
  // On Unix a MySQL client takes the host name localhost to mean the socket file and disregards
  // the port; this makes it connect to the port given above.
  args.emplace_back("--protocol=TCP");
  if (target.tls) {
    const TlsMode mode = target.tls->mode;
    // --ssl-mode is MySQL's own option, so MariaDB's tools get separate flags. For them prefer
    // adds no flag and leaves the choice to the client's default.
    if (flavour == MysqlFlavour::mysql) {
      args.push_back("--ssl-mode=" + std::string(mysql_ssl_mode(mode)));
    } else if (mode == TlsMode::disable) {
      args.emplace_back("--skip-ssl");
    } else if (mode != TlsMode::prefer) {
      args.emplace_back("--ssl");
      if (mode == TlsMode::verify_full) args.emplace_back("--ssl-verify-server-cert");
    }
    if (is_set(target.tls->ca_path) && mode != TlsMode::disable)
      args.push_back("--ssl-ca=" + expanded(*target.tls->ca_path));
  }
  return args;
}

Result<ToolCommand> build_dump_command(const fs::path& program, const ToolTarget& target, MysqlFlavour flavour,
                                       const fs::path& output, std::string_view format) {
  // Checked before the folder is made, so this refusal leaves nothing to clean up. From the folder
  // on, a failure has to return through dropping_folder.
  if (target.engine != Engine::postgres && target.engine != Engine::mysql)
    return fail(AppError::query(std::string(engine_title(target.engine)) + " has no backup tool"));
  auto folder = make_tool_temp_dir();
  if (!folder) return fail(std::move(folder).error());
  ToolCommand command;
  command.program = program;
  command.temp_dir = *folder;
  if (target.engine == Engine::postgres) {
    command.arguments = pg_connection_args(target);
    // Any format other than "custom" yields a plain script; MySQL dumps don't look at the format.
    const bool custom = format == "custom";
    command.arguments.push_back(custom ? "--format=custom" : "--format=plain");
    // A plain script replaces what it restores, as the restore of an archive does with the same options: each
    // object is dropped (where it exists) before it is made, so a backup restores over the database it came from.
    if (!custom)
      for (const char* option : {"--clean", "--if-exists"}) command.arguments.emplace_back(option);
    // pg_dump then exits without waiting for the file to reach the disk.
    command.arguments.emplace_back("--no-sync");
    command.arguments.push_back("--file=" + output.string());
    auto environment = pg_tool_environment(target, *folder);
    if (!environment) return dropping_folder<ToolCommand>(*folder, fail(std::move(environment).error()));
    command.environment = std::move(*environment);
    return command;
  }
  auto args = mysql_connection_args(target, flavour, *folder);
  if (!args) return dropping_folder<ToolCommand>(*folder, fail(std::move(args).error()));
  command.arguments = std::move(*args);
  // --single-transaction reads transactional tables from one snapshot without locking them.
  // Routines and events are left out of a dump unless asked for, and without --no-tablespaces
  // mysqldump may demand the PROCESS privilege.
  for (const char* option : {"--single-transaction", "--routines", "--triggers", "--events", "--no-tablespaces"})
    command.arguments.emplace_back(option);
  // MariaDB's dump tool doesn't know this option and would stop at it. OFF keeps the server's GTID
  // state out of the script, as setting it on restore needs extra privileges.
  if (flavour == MysqlFlavour::mysql) command.arguments.emplace_back("--set-gtid-purged=OFF");
  command.arguments.push_back("--result-file=" + output.string());
  // Ends the options, so what follows is read as a database name. Named this way, without
  // --databases, the dump holds no CREATE DATABASE or USE, which is why the restore has to pass
  // --database.
  command.arguments.emplace_back("--");
  command.arguments.push_back(target.database);
  return command;
}

Result<ToolCommand> build_restore_command(const fs::path& program, const ToolTarget& target, MysqlFlavour flavour,
                                          const fs::path& input) {
  // An absolute path starts with a slash, so pg_restore, which gets it as a bare argument, can't
  // take it for an option. It also doesn't depend on the folder the tool is started in.
  if (!input.is_absolute()) return fail(AppError::query("restore needs the full path of the file"));
  if (target.engine != Engine::postgres && target.engine != Engine::mysql)
    return fail(AppError::query(std::string(engine_title(target.engine)) + " has no restore tool"));
  auto folder = make_tool_temp_dir();
  if (!folder) return fail(std::move(folder).error());
  ToolCommand command;
  command.program = program;
  command.temp_dir = *folder;
  if (target.engine == Engine::mysql) {
    auto args = mysql_connection_args(target, flavour, *folder);
    if (!args) return dropping_folder<ToolCommand>(*folder, fail(std::move(args).error()));
    command.arguments = std::move(*args);
    // The script's client commands must not reach the shell or other programs.
    if (flavour == MysqlFlavour::mariadb) command.arguments.emplace_back("--sandbox");
    command.arguments.push_back("--database=" + target.database);
    // The mysql client has no option for a script file as psql has; it reads the statements from
    // its standard input.
    command.stdin_file = input;
    return command;
  }
  command.arguments = pg_connection_args(target);
  // The program's name alone chooses between the two sets of options: PG_RESTORE.exe has the stem
  // PG_RESTORE and matches once lowered, while any other stem gets psql's options.
  if (ascii_lowered(program.stem().string()) == "pg_restore") {
    for (const char* option : {"--single-transaction", "--exit-on-error", "--no-owner"})
      command.arguments.emplace_back(option);
    command.arguments.push_back(input.string());
  } else {
    // No psqlrc: the script's check reads it as a psql that defines no variables of the user's would.
    for (const char* option : {"--no-psqlrc", "--single-transaction", "--set=ON_ERROR_STOP=1", "--quiet"})
      command.arguments.emplace_back(option);
    // psql applies --single-transaction only together with --file or --command, so a script fed
    // through standard input would lose the all-or-nothing restore.
    command.arguments.push_back("--file=" + input.string());
  }
  auto environment = pg_tool_environment(target, *folder);
  if (!environment) return dropping_folder<ToolCommand>(*folder, fail(std::move(environment).error()));
  command.environment = std::move(*environment);
  return command;
}

Result<fs::path> make_tool_temp_dir() {
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id).error());
  std::string hex;
  for (char digit : *id)
    if (digit != '-') hex += digit;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return fail(AppError::internal(error.message()));
  const fs::path folder = base / ("pelmar-" + hex);
  // mkdir fails if the name already exists, so a folder made by someone else is never taken over.
  // The mode is set at creation, leaving no moment in which other users could enter.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(os_error(errno));
  return folder;
}

Result<fs::path> write_tool_option_file(const fs::path& folder, std::string_view name, std::string_view content) {
  const fs::path path = folder / std::string(name);
  // O_EXCL makes an existing file or link an error, so a name can be written once per folder. The
  // mode applies from creation on, before the password is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  std::size_t written = 0;
  // write may take less than it is offered: if 60 of 100 bytes go out, the next round offers the
  // other 40. A call interrupted by a signal is repeated. Empty content skips the loop and leaves
  // an empty file.
  while (written < content.size()) {
    const ssize_t step = ::write(fd, content.data() + written, content.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) {
      const int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    written += static_cast<std::size_t>(step);
  }
  const int synced = ::fsync(fd);
  // Saved before close can change it, and meaningful only if fsync failed.
  const int code = errno;
  ::close(fd);
  if (synced != 0) return fail(os_error(code));
  return path;
}

// Deletes the folder with all its contents, so it must be given nothing but a folder from
// make_tool_temp_dir. An absent value does nothing, and errors are dropped: a folder that is
// already gone is no problem, but one that couldn't be deleted isn't reported either.
void remove_tool_temp_dir(const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
}

// macOS sets this variable for a sandboxed app. No value returned means that tools may be started;
// an empty or non-UTF-8 value is treated like a missing one.
std::optional<std::string> sandbox_refusal() {
  const char* value = std::getenv("APP_SANDBOX_CONTAINER_ID");
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(
      "The Mac App Store version can't run pg_dump or mysqldump (the App Sandbox forbids starting other programs). "
      "Use the download from the website for backups.");
}

bool is_custom_dump(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 5> head{};
  // A file that is missing or shorter than five bytes fails this read and gives false, so false
  // doesn't prove that the file is a plain script.
  if (!in.read(head.data(), head.size())) return false;
  return std::string_view(head.data(), head.size()) == "PGDMP";
}

Result<std::uint64_t> filter_plain_script(const fs::path& input, const fs::path& output, int server_major) {
  std::vector<std::string> prefixes;
  // Servers before 17 don't know transaction_timeout and reject the SET, which would stop a
  // restore running with ON_ERROR_STOP. For server 16 the line "SET transaction_timeout = 0;" is
  // dropped and counted; for 17 the list stays empty and the result is 0.
  if (server_major < 17) prefixes.emplace_back("SET transaction_timeout ");
  std::ifstream in(input, std::ios::binary);
  if (!in) return fail(AppError::internal("couldn't read " + input.string()));
  // An ofstream can neither refuse an existing file nor choose its mode, so the file is created
  // here and reopened below. Truncating keeps the 0600 mode.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  ::close(fd);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  std::uint64_t dropped = 0;
  std::string line;
  while (std::getline(in, line)) {
    bool drop = false;
    for (const std::string& prefix : prefixes) drop = drop || line.starts_with(prefix);
    if (drop) {
      ++dropped;
      continue;
    }
    out << line << '\n';
  }
  // The loop also ends in a failed state at the normal end of the file; only bad() tells a read
  // error from that.
  if (in.bad()) return fail(AppError::internal("couldn't read " + input.string()));
  // Buffered bytes may not have been written yet. Without the flush a full disk would show up only
  // when the stream is destroyed, after success was reported.
  out.flush();
  if (!out) return fail(AppError::internal("couldn't write " + output.string()));
  return dropped;
}

}  // namespace pelmar
