/*
 * Wraps one handle of the MariaDB client library as a session and steps through the replies to its
 * statements. Connecting applies the TLS settings, logs in and refuses a session whose character
 * set is not the expected one. A statement goes out as text or prepared, and a MyReply then walks
 * its results as a small state machine: rows, the end of each statement, the end of all. Text and
 * byte cells are views into the library's row memory, so they must be copied before the next step.
 * A reply has to be read to its end or destroyed before the connection sends anything else. Client
 * errors pass through one translation that marks the connection broken when the session is lost,
 * and draining and pinging obey that mark.
 */
#include "drivers/mysql/my_client.hpp"

#include <dlfcn.h>
#include <errmsg.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "drivers/mod/server_greeting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Set while this thread connects without verifying the server. The client library loads the system's trust store
// into every TLS connection it makes without a CA file, verifying or not: tens of milliseconds of parsing per
// connection for certificates nothing then checks.
thread_local bool connecting_unverified = false;

}  // namespace

}  // namespace pelmar

// Found before the TLS library's own, so the client library calls this one.
extern "C" int SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
  using LoadTrustStore = int (*)(SSL_CTX*);
  // 1 is the TLS library's success value, so the client library carries on as if the store had
  // been loaded. The flag is per thread: a verifying connection made on another thread at the same
  // moment still loads its store.
  if (pelmar::connecting_unverified) return 1;
  // RTLD_NEXT finds the next definition in the library search order, which skips this one; a plain
  // lookup could find this function again and recurse. The static keeps the result, so the search
  // happens once.
  static const auto load = reinterpret_cast<LoadTrustStore>(::dlsym(RTLD_NEXT, "SSL_CTX_set_default_verify_paths"));
  // Without a next definition 0 reports failure, so a connection that does verify isn't told that
  // a store was loaded.
  return load != nullptr ? load(context) : 0;
}

namespace pelmar {

namespace {

// Handed to the C library through data(), as is the text below, so both must stay whole string
// literals with their closing zero.
constexpr std::string_view kSessionCharset = "utf8mb4";
// The modes are appended to the server's own, not put in their place: ANSI_QUOTES becomes
// ANSI_QUOTES,PIPES_AS_CONCAT and so on. The zone is fixed because the server converts TIMESTAMP
// values to and from the session's zone.
constexpr std::string_view kSessionSetUp =
    "SET NAMES utf8mb4, time_zone = '+00:00', "
    "sql_mode = CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION,STRICT_TRANS_TABLES')";
// Ties the two constants together: check_session_names compares with kSessionCharset, so changing
// the name in one place alone stops the build.
static_assert(kSessionSetUp.starts_with("SET NAMES utf8mb4,"));

// Numbers from 2000 to 2999 are raised by the client library itself; client_error_of treats the
// others as the server's.
constexpr unsigned kFirstClientError = 2000;
constexpr unsigned kLastClientError = 2999;

// Sorts the library's numbers by what went wrong: TLS, the network, the order of calls. Numbers
// not listed count as driver errors.
ClientErrorKind client_error_kind(unsigned number) {
  switch (number) {
    case CR_SSL_CONNECTION_ERROR: return ClientErrorKind::tls;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_IPSOCK_ERROR:
    case CR_SERVER_LOST_EXTENDED: return ClientErrorKind::io;
    case CR_COMMANDS_OUT_OF_SYNC: return ClientErrorKind::protocol;
    default: return ClientErrorKind::driver;
  }
}

// Example: 2013, a lost connection, becomes an io error with text alone, while 1146, an unknown
// table, becomes a database error with its number and the SQLSTATE 42S02.
ClientError client_error_of(unsigned number, const char* text, const char* sqlstate) {
  if (number >= kFirstClientError && number <= kLastClientError) {
    return ClientError{client_error_kind(number), text != nullptr ? text : "unknown client error"};
  }
  ClientError error{ClientErrorKind::database, text != nullptr ? text : ""};
  // A SQLSTATE is five characters long; text of another length is not taken as a code.
  if (sqlstate != nullptr && std::strlen(sqlstate) == 5) error.code = sqlstate;
  error.server = MysqlErrorFields{static_cast<std::int64_t>(number)};
  return error;
}

// For a number the pointer leads to the value, for a text option it is the text itself. Passing
// the wrong one of the two still compiles, since the parameter is an untyped pointer.
void set_option(MYSQL* mysql, mysql_option option, const void* value) { mysql_optionsv(mysql, option, value); }

// Must run before mysql_real_connect, which reads these options during the handshake.
void apply_tls(MYSQL* mysql, const TlsSettings& tls) {
  const my_bool on = 1;
  switch (tls.mode) {
    case TlsMode::disable: return;
    case TlsMode::prefer:
      // The client asks for TLS when the server offers it and goes on
      // without when it does not; nothing is verified.
      mysql->options.use_ssl = 1;
      break;
    case TlsMode::require: set_option(mysql, MYSQL_OPT_SSL_ENFORCE, &on); break;
    case TlsMode::verify_ca:
      // The chain is checked against the CA file; the name is not.
      set_option(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      break;
    case TlsMode::verify_full:
      set_option(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      set_option(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
  }
  // Certificate paths are passed on in each mode that gets here, prefer and require included;
  // disable has already returned.
  if (tls.ca_path) set_option(mysql, MYSQL_OPT_SSL_CA, tls.ca_path->c_str());
  if (tls.client_cert_path) set_option(mysql, MYSQL_OPT_SSL_CERT, tls.client_cert_path->c_str());
  if (tls.client_key_path) set_option(mysql, MYSQL_OPT_SSL_KEY, tls.client_key_path->c_str());
}

// Whether the server's greeting offers TLS; none when there is no greeting to
// read (an error packet, garbage, silence), which the client then reports.
std::optional<bool> greeting_offers_tls(const MyConnectOptions& options, MysqlConnection::Deadline deadline) {
  // A packet starts with a three-byte payload length and a one-byte sequence number.
  constexpr std::size_t kHeader = 4;
  constexpr std::uint16_t kClientSsl = 0x0800;
  // Reads the length low byte first: 4a 00 00 is 74. The casts matter where char is signed, since
  // a byte from 0x80 up would otherwise turn negative and fill the upper bits. Needs at least
  // three bytes.
  const auto payload_length = [](std::string_view bytes) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 8 |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 16;
  };
  const auto greeting = read_server_greeting(
      options.host, options.port, {},
      [&](std::string_view bytes) {
        // The header's size is tested first because payload_length reads its bytes; the second
        // test then waits for the whole packet.
        return bytes.size() >= kHeader && bytes.size() >= kHeader + payload_length(bytes);
      },
      64 * 1024, deadline);
  if (!greeting || !greeting->complete) return std::nullopt;
  const std::string_view packet = greeting->bytes;
  if (packet[kHeader] != 10) return std::nullopt;  // an error packet or another protocol
  // The server's version text starts at offset 5 and ends with a zero byte. If it has 6
  // characters, the zero is at 11 and the two flag bytes are at 25 and 26.
  const std::size_t version_end = packet.find('\0', kHeader + 1);
  const std::size_t flags = version_end + 1 + 4 + 8 + 1;  // connection id, scramble, filler
  // If no zero byte was found, the sum above has wrapped around, which is defined for unsigned
  // numbers. The first test catches that case, the second a packet too short for both flag bytes.
  if (version_end == std::string_view::npos || flags + 2 > packet.size()) return std::nullopt;
  // These are the low 16 bits of the capabilities, low byte first. The TLS bit is among them, so
  // the upper half isn't read.
  const auto capabilities = static_cast<std::uint16_t>(static_cast<unsigned char>(packet[flags]) |
                                                       static_cast<unsigned char>(packet[flags + 1]) << 8);
  return (capabilities & kClientSsl) != 0;
}

// Rounds up and gives at least 1: 2.1 seconds left become 3, and a deadline already passed still
// gives 1. The connect timeout can thus overrun the deadline slightly, but it is never 0 or a
// wrapped negative number.
unsigned seconds_left(MysqlConnection::Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<unsigned>(std::max<std::int64_t>(left, 1));
}

// The value-initialized struct leaves the time of day and the sign at zero, so callers add just
// what they need.
MYSQL_TIME time_of_date(const std::chrono::year_month_day& date) {
  MYSQL_TIME time{};
  time.year = static_cast<unsigned>(static_cast<int>(date.year()));
  time.month = static_cast<unsigned>(date.month());
  time.day = static_cast<unsigned>(date.day());
  time.time_type = MYSQL_TIMESTAMP_DATE;
  return time;
}

}  // namespace

// ------------------------------------------------------------ connection --

Result<std::unique_ptr<MysqlConnection>> MysqlConnection::connect(const MyConnectOptions& options, Deadline deadline) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return fail(app_error_from_client(ClientError{ClientErrorKind::driver, "out of memory"}));
  // From here the object owns the handle, so each early return below closes it through the
  // destructor.
  std::unique_ptr<MysqlConnection> connection(new MysqlConnection(mysql));
  // Asked for TLS, the client library still logs in (user name and password
  // proof in the clear) to a server whose greeting offers none: the greeting
  // is read first, and such a server refused before anything is sent.
  if (options.tls.mode != TlsMode::disable && options.tls.mode != TlsMode::prefer &&
      greeting_offers_tls(options, deadline) == std::optional<bool>(false)) {
    return fail(AppError::connection_failed("the server does not support SSL, but SSL was required"));
  }
  // Computed after the greeting was read, so the time that took is not granted again.
  const unsigned timeout = seconds_left(deadline);
  set_option(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  set_option(mysql, MYSQL_SET_CHARSET_NAME, kSessionCharset.data());
  // Session defaults the rest of the program relies on, sent after login:
  // a server's init_connect runs before and may have set other names (the
  // login's utf8mb4 then no longer holds). Strict, so that a value the
  // server would change (cut, clipped, a date it can't hold) is refused on
  // servers whose own mode is lax.
  set_option(mysql, MYSQL_INIT_COMMAND, kSessionSetUp.data());
  apply_tls(mysql, options.tls);
  // An absent and an empty password are treated alike: both reach the library as null.
  const char* password =
      options.password && !options.password->empty() ? options.password->c_str() : static_cast<const char*>(nullptr);
  // The server allows LOAD DATA LOCAL only to a client that announced it at
  // login; this client then refuses it except during load_local_infile.
  const unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_LOCAL_FILES;
  connecting_unverified = options.tls.mode == TlsMode::prefer || options.tls.mode == TlsMode::require;
  const MYSQL* connected =
      mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(), password,
                         options.database.empty() ? nullptr : options.database.c_str(), options.port, nullptr, flags);
  // Cleared before the result is looked at, so a failed login doesn't leave it set. Left on, a
  // later verifying connection on this thread would go without its trust store.
  connecting_unverified = false;
  // The failed handle still holds the error, and it is read before the return destroys the
  // connection.
  if (connected == nullptr) return fail(connection->take_error());
  // Runs after the login and its init command, so it sees the names that really hold.
  if (auto names = connection->check_session_names(); !names) return fail(std::move(names).error());
  // The capability was announced at login; from here on the option is off, and load_local_infile
  // turns it on for the length of one statement.
  connection->set_local_infile(false);
  // The library keeps the raw pointer to the connection. It stays valid when the unique_ptr is
  // moved to the caller, since the object itself stays where it is.
  mysql_set_local_infile_handler(mysql, &MysqlConnection::infile_init, &MysqlConnection::infile_read,
                                 &MysqlConnection::infile_end, &MysqlConnection::infile_error, connection.get());
  return connection;
}

// A MyReply still reads through this handle while it drains, so replies must be destroyed before
// their connection.
MysqlConnection::~MysqlConnection() { mysql_close(mysql_); }

// Asks for the three character set names and the timestamp setting in one query, which saves a
// round trip at each login.
Result<void> MysqlConnection::check_session_names() {
  auto rows = query_texts(
      "SELECT CAST(@@character_set_client AS CHAR), CAST(@@character_set_connection AS CHAR), "
      "CAST(@@character_set_results AS CHAR), CAST(@@explicit_defaults_for_timestamp AS CHAR)");
  if (!rows) return fail(std::move(rows).error());
  std::string found;
  if (rows->size() == 1 && rows->front().size() == 4) {
    std::vector<std::optional<std::string>>& names = rows->front();
    for (std::size_t at = 0; at < 3; ++at) {
      // A later mismatch replaces an earlier one, so the message names one of them. NULL differs
      // from the expected name as well and is reported as "none".
      if (names[at] != kSessionCharset) found = names[at].value_or("none");
    }
    if (found.empty()) {
      explicit_timestamp_defaults(names[3]);
      return {};
    }
  }
  // Gets here with nothing found when the answer wasn't one row of four cells. An answer that
  // can't be read is refused like a wrong name.
  if (found.empty()) found = "unknown";
  return fail(AppError::connection_failed(
      "The session's character set is " + found + " after login, not " + std::string(kSessionCharset) +
      ", and setting it did not hold (a setting of the server such as init_connect changes it); text would be read "
      "and written wrongly. Ask the server's administrator to leave the names of this login's sessions alone, or "
      "connect with a login the setting does not apply to."));
}

// Under the old defaults a NOT NULL TIMESTAMP that a created table declares
// without a default gains the current time on insert and update, and a
// nullable one becomes NOT NULL. Set only where the server has them: a
// MySQL login may lack the privilege to set it even to its own value, and
// a session that can't is still one the user may read with.
void MysqlConnection::explicit_timestamp_defaults(const std::optional<std::string>& value) {
  // The result is dropped, but a session lost during this statement is still marked broken by
  // take_error.
  if (value == "0" || value == "OFF") (void)exec("SET SESSION explicit_defaults_for_timestamp = 1");
}

// Reads the version text received at login, so it costs no round trip. The text is lowered first,
// so the case of the name doesn't matter; without a version the answer is false.
bool MysqlConnection::is_maria_db() const {
  const char* version = mysql_get_server_info(mysql_);
  return version != nullptr && ascii_lowered(version).find("mariadb") != std::string::npos;
}

// Sets broken_ before the error is moved away. The mark isn't taken back, and the drivers' callers
// read it through is_broken to decide whether the connection may be reused.
AppError MysqlConnection::translate(ClientError error) {
  if (client_error_loses_session(error)) broken_ = true;
  return app_error_from_client(std::move(error));
}

// Reads the handle's latest error, so it must be called before another library call can replace
// it.
AppError MysqlConnection::take_error() {
  return translate(client_error_of(mysql_errno(mysql_), mysql_error(mysql_), mysql_sqlstate(mysql_)));
}

AppError MysqlConnection::take_error(MYSQL_STMT* statement) {
  // An error packet that arrives among a statement's rows (a routine that
  // signals) is kept on the connection, not on the statement.
  if (mysql_stmt_errno(statement) == 0 && mysql_errno(mysql_) != 0) return take_error();
  return translate(
      client_error_of(mysql_stmt_errno(statement), mysql_stmt_error(statement), mysql_stmt_sqlstate(statement)));
}

// Walks through all results and throws rows away, so a text with several statements is finished on
// return. It stops at the first error, which may come from a later statement after earlier ones
// took effect.
Result<void> MysqlConnection::exec(std::string_view sql) {
  auto reply = MyReply::start_text(*this, sql);
  if (!reply) return fail(std::move(reply).error());
  std::uint64_t affected = 0;
  for (;;) {
    auto step = (*reply)->next(affected);
    if (!step) return fail(std::move(step).error());
    if (*step == MyReply::Step::end) return {};
  }
}

// Sends without waiting for the server. read_answer must collect the reply before anything else is
// sent on this connection.
Result<void> MysqlConnection::send_text(std::string_view sql) {
  if (mysql_send_query(mysql_, sql.data(), sql.size()) != 0) return fail(take_error());
  return {};
}

// Waits for the reply to send_text and takes one result. Rows are fetched and thrown away, since
// leaving them unread would block the next command.
Result<void> MysqlConnection::read_answer() {
  if (mysql_read_query_result(mysql_) != 0) return fail(take_error());
  if (MYSQL_RES* rows = mysql_store_result(mysql_)) mysql_free_result(rows);
  return {};
}

Result<unsigned> MysqlConnection::load_local_infile(std::string_view sql, const InfileReader& read) {
  // The caller's reader is borrowed for the query call alone: the library calls the infile
  // handlers from inside mysql_real_query.
  infile_ = &read;
  set_local_infile(true);
  const int sent = mysql_real_query(mysql_, sql.data(), sql.size());
  // Permission and reader are withdrawn before the outcome is looked at, so a failed load leaves
  // neither behind.
  set_local_infile(false);
  infile_ = nullptr;
  if (sent != 0) return fail(take_error());
  if (MYSQL_RES* rows = mysql_store_result(mysql_)) mysql_free_result(rows);
  // With LOCAL the server turns many data errors into warnings and carries on, so a load can
  // succeed and still have skipped or altered rows. The count lets the caller notice.
  return mysql_warning_count(mysql_);
}

unsigned MysqlConnection::warning_count() const { return mysql_warning_count(mysql_); }

void MysqlConnection::set_local_infile(bool allowed) {
  const unsigned value = allowed ? 1 : 0;
  set_option(mysql_, MYSQL_OPT_LOCAL_INFILE, &value);
}

// The handler the client calls when the server asks for a local file: it
// serves the running load's bytes and nothing else, so no file is read.
int MysqlConnection::infile_init(void** state, const char* /*file_name*/, void* connection) {
  *state = connection;
  // A value other than zero refuses the request. The state is set in either case, because the
  // library hands it to the other handlers.
  return static_cast<MysqlConnection*>(connection)->infile_ == nullptr ? 1 : 0;
}

// Follows the library's contract: the number of bytes put in the buffer, 0 at the end of the data,
// a negative number for failure. The size is capped so that the count fits an int.
int MysqlConnection::infile_read(void* state, char* buffer, unsigned int size) {
  const InfileReader* read = static_cast<MysqlConnection*>(state)->infile_;
  if (read == nullptr) return -1;
  return static_cast<int>((*read)(buffer, std::min<std::size_t>(size, INT_MAX)));
}

// Nothing to release: the state is the connection itself, which the handlers don't own.
void MysqlConnection::infile_end(void* /*state*/) {}

int MysqlConnection::infile_error(void* /*state*/, char* message, unsigned int size) {
  // snprintf cuts the message to the library's buffer and still ends it with a zero.
  std::snprintf(message, size, "%s", "LOAD DATA LOCAL INFILE is only answered during a load of this program");
  return CR_UNKNOWN_ERROR;
}

// Returns the rows of the first result set and reads the later ones away. For "SET ...; SELECT 1;
// SELECT 2" the result is the single row 1.
Result<std::vector<std::vector<std::optional<std::string>>>> MysqlConnection::query_texts(std::string_view sql) {
  auto reply = MyReply::start_text(*this, sql);
  if (!reply) return fail(std::move(reply).error());
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool first_set_done = false;
  std::uint64_t affected = 0;
  for (;;) {
    auto step = (*reply)->next(affected);
    if (!step) return fail(std::move(step).error());
    if (*step == MyReply::Step::end) return rows;
    if (*step == MyReply::Step::statementDone) {
      // A statement without columns, such as SET, doesn't count as the first set. A SELECT without
      // rows does, thanks to its columns, so a later SELECT can't fill in for it.
      first_set_done = first_set_done || !rows.empty() || !(*reply)->columns().empty();
      continue;
    }
    if (first_set_done) continue;
    std::vector<std::optional<std::string>> row;
    for (const MyCell& cell : (*reply)->cells()) {
      if (cell.form == MyCell::Form::null) {
        row.emplace_back();
      } else {
        // Copied because the cell is a view that the next step makes invalid. A text reply has
        // just null and text cells, so bytes is set for each cell that gets here.
        row.emplace_back(std::string(cell.bytes));
      }
    }
    rows.push_back(std::move(row));
  }
}

// The first cell of the first row. No row and a NULL value both give none, so a caller that must
// tell them apart needs query_texts.
Result<std::optional<std::string>> MysqlConnection::query_text(std::string_view sql) {
  auto rows = query_texts(sql);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty() || rows->front().empty()) return std::optional<std::string>{};
  return rows->front().front();
}

// Servers differ in the name of this variable. The newer one is tried first, and once the server
// has called it unknown, old_read_only_name_ sends later calls on this connection straight to the
// old one.
Result<std::optional<std::string>> MysqlConnection::session_read_only() {
  if (!old_read_only_name_) {
    auto shown = query_text("SELECT IF(@@SESSION.transaction_read_only, 'on', 'off')");
    const bool unknown = !shown && shown.error().db && shown.error().db->number == my_error::kUnknownSystemVariable;
    // Success and errors of another kind are returned as they are; a dropped connection must not
    // be mistaken for an old server.
    if (!unknown) return shown;
    old_read_only_name_ = true;
  }
  return query_text("SELECT IF(@@SESSION.tx_read_only, 'on', 'off')");
}

// Reads the status flags kept from the server's latest reply, without a query. With autocommit off
// it answers false even before a transaction starts, since the next statement may open one.
bool MysqlConnection::outside_transaction() const {
  unsigned int status = 0;
  // Without a status the answer is false in both functions, so false also covers the case where
  // nothing is known.
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) == 0 && (status & SERVER_STATUS_AUTOCOMMIT) != 0;
}

bool MysqlConnection::in_read_only_transaction() const {
  unsigned int status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0 && (status & SERVER_STATUS_IN_TRANS_READONLY) != 0;
}

// A broken connection is not tried again, and a failed ping marks it broken for good.
bool MysqlConnection::ping() {
  if (broken_) return false;
  if (mysql_ping(mysql_) == 0) return true;
  broken_ = true;
  return false;
}

// The library has a cipher name just when the session is encrypted.
bool MysqlConnection::uses_tls() const { return mysql_get_ssl_cipher(mysql_) != nullptr; }

// ----------------------------------------------------------------- reply --

MyReply::MyReply(MysqlConnection& connection, MYSQL_STMT* statement) : connection_(connection), statement_(statement) {}

// Draining comes first, since it still needs the statement. Results left unread would put the next
// command out of step with the server.
MyReply::~MyReply() {
  drain();
  if (statement_ != nullptr) mysql_stmt_close(statement_);
}

// The null statement is what selects the text protocol in next and drain.
Result<std::unique_ptr<MyReply>> MyReply::start_text(MysqlConnection& connection, std::string_view sql) {
  if (mysql_real_query(connection.handle(), sql.data(), sql.size()) != 0) return fail(connection.take_error());
  return std::unique_ptr<MyReply>(new MyReply(connection, nullptr));
}

namespace {

// The bound parameters of one execution and the storage they point into.
struct ParamBindings {
  // Each entry holds raw pointers into the vectors below or into the caller's params, so this
  // object and the params must both stay alive and in place until the statement has been executed.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> integers;
  std::vector<double> reals;
  // Plain bytes, since the elements of vector<bool> have no address to bind.
  std::vector<signed char> flags;
  std::vector<MYSQL_TIME> times;

  explicit ParamBindings(const std::vector<ParamValue>& params) : binds(params.size()) {
    // Reserved up front: binds point into these vectors.
    integers.reserve(params.size());
    reals.reserve(params.size());
    flags.reserve(params.size());
    times.reserve(params.size());
    for (std::size_t index = 0; index < params.size(); ++index) bind(binds[index], params[index]);
  }

  void bind(MYSQL_BIND& target, const ParamValue& value) {
    // Zeroing leaves the members not set below null, the separate length and null pointers among
    // them.
    std::memset(&target, 0, sizeof(target));
    struct Visitor {
      ParamBindings& self;
      MYSQL_BIND& target;
      void text(const std::string& value) const {
        target.buffer_type = MYSQL_TYPE_STRING;
        // The const_cast only satisfies the struct's type: the library reads parameter buffers and
        // doesn't write to them. Text isn't copied here.
        target.buffer = const_cast<char*>(value.data());
        target.buffer_length = value.size();
      }
      void operator()(const ParamJson& json) const { text(json.text); }
      void operator()(const ParamNull&) const { target.buffer_type = MYSQL_TYPE_NULL; }
      void operator()(const std::string& value) const { text(value); }
      void operator()(std::int64_t number) const {
        self.integers.push_back(number);
        target.buffer_type = MYSQL_TYPE_LONGLONG;
        // The pointer holds because room was reserved for all params and each adds at most one
        // element, so the vector never reallocates.
        target.buffer = &self.integers.back();
      }
      void operator()(double number) const {
        self.reals.push_back(number);
        target.buffer_type = MYSQL_TYPE_DOUBLE;
        target.buffer = &self.reals.back();
      }
      void operator()(bool flag) const {
        self.flags.push_back(flag ? 1 : 0);
        target.buffer_type = MYSQL_TYPE_TINY;
        target.buffer = &self.flags.back();
      }
      void operator()(const std::chrono::year_month_day& date) const {
        self.times.push_back(time_of_date(date));
        target.buffer_type = MYSQL_TYPE_DATE;
        target.buffer = &self.times.back();
      }
      // Splits the time of day into whole seconds and a remainder. 13:05:09.25 is 47109 seconds:
      // hour 47109 / 3600 = 13, minute 785 % 60 = 5, second 9, and 250000 microseconds.
      void operator()(const ParamTimestamp& stamp) const {
        MYSQL_TIME time = time_of_date(stamp.date);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stamp.time_of_day);
        time.hour = static_cast<unsigned>(seconds.count() / 3600);
        time.minute = static_cast<unsigned>(seconds.count() / 60 % 60);
        time.second = static_cast<unsigned>(seconds.count() % 60);
        time.second_part = static_cast<unsigned long>(
            std::chrono::duration_cast<std::chrono::microseconds>(stamp.time_of_day - seconds).count());
        time.time_type = MYSQL_TIMESTAMP_DATETIME;
        self.times.push_back(time);
        target.buffer_type = MYSQL_TYPE_DATETIME;
        target.buffer = &self.times.back();
      }
    };
    std::visit(Visitor{*this, target}, value);
  }
};

// MySQL has a column type of its own for JSON. MariaDB sends such columns as text and names the
// format in an extra field attribute, hence the second test.
bool is_json_field(const MYSQL_FIELD& field) {
  if (field.type == MYSQL_TYPE_JSON) return true;
  MARIADB_CONST_STRING format{};
  return mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
         std::string_view(format.str, format.length) == "json";
}

// The server's own name for a type that the protocol sends as a plain string, such as MariaDB's
// uuid. Empty when the server sent no such name.
std::string own_type_of(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING name{};
  if (mariadb_field_attr(&name, &field, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) != 0 || name.str == nullptr) return {};
  return std::string(name.str, name.length);
}

// Copies what is needed out of the field array, which belongs to the result and goes away with it.
// The columns stay readable after the set has been freed.
std::vector<MyColumn> columns_of(MYSQL_RES* result) {
  std::vector<MyColumn> columns;
  const unsigned count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  columns.reserve(count);
  for (unsigned index = 0; index < count; ++index) {
    const MYSQL_FIELD& field = fields[index];
    columns.push_back(MyColumn{std::string(field.name, field.name_length), field.type, field.flags, field.length,
                               is_json_field(field), own_type_of(field), field.charsetnr});
  }
  return columns;
}

}  // namespace

Result<std::unique_ptr<MyReply>> MyReply::start_prepared(MysqlConnection& connection, std::string_view sql,
                                                         const std::vector<ParamValue>& params) {
  MYSQL_STMT* statement = mysql_stmt_init(connection.handle());
  if (statement == nullptr) return fail(connection.take_error());
  // The reply owns the statement from here, so each failure below closes it.
  std::unique_ptr<MyReply> reply(new MyReply(connection, statement));
  if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) return fail(connection.take_error(statement));
  // The columns are known from preparing alone, before execution. A statement that returns no rows
  // has no metadata, and described_ then stays empty.
  if (MYSQL_RES* metadata = mysql_stmt_result_metadata(statement); metadata != nullptr) {
    reply->described_ = columns_of(metadata);
    mysql_free_result(metadata);
  }
  ParamBindings bound(params);
  // Must come before binding: the library reads as many entries as the statement has placeholders
  // and would run past a shorter array.
  if (mysql_stmt_param_count(statement) != params.size()) {
    return fail(AppError::query("the statement has " + std::to_string(mysql_stmt_param_count(statement)) +
                                " placeholders but " + std::to_string(params.size()) + " values were given"));
  }
  if (!params.empty() && mysql_stmt_bind_param(statement, bound.binds.data()) != 0) {
    return fail(connection.take_error(statement));
  }
  if (mysql_stmt_execute(statement) != 0) return fail(connection.take_error(statement));
  return reply;
}

Result<MyReply::Step> MyReply::next(std::uint64_t& affected) {
  // Reset on each step, so a row, the end of a row set and the end of the reply report 0. Just a
  // statement without a result set fills it in.
  affected = 0;
  return statement_ != nullptr ? next_prepared(affected) : next_text(affected);
}

Result<MyReply::Step> MyReply::next_text(std::uint64_t& affected) {
  MYSQL* mysql = connection_.handle();
  for (;;) {
    switch (state_) {
      case State::awaitResult:
        // Unbuffered: rows are read from the connection as they are asked for, so a large result
        // isn't held in memory, and the connection is busy until the last one is read.
        result_ = mysql_use_result(mysql);
        if (result_ == nullptr) {
          // No result has two meanings. If the server announced columns, fetching them failed; if
          // not, the statement simply returns no rows.
          if (mysql_field_count(mysql) != 0) {
            state_ = State::done;
            return fail(connection_.take_error());
          }
          affected = mysql_affected_rows(mysql);
          state_ = State::awaitNext;
          return Step::statementDone;
        }
        columns_ = columns_of(result_);
        // Sized once per result set; the same cells are filled again for each row.
        cells_.assign(columns_.size(), MyCell{});
        state_ = State::inRows;
        break;
      case State::inRows: {
        MYSQL_ROW row = mysql_fetch_row(result_);
        if (row != nullptr) {
          // Lengths are needed because a value may contain zero bytes. The array belongs to the
          // current row, so it is asked for anew each time.
          const unsigned long* lengths = mysql_fetch_lengths(result_);
          for (std::size_t column = 0; column < cells_.size(); ++column) {
            MyCell& cell = cells_[column];
            if (row[column] == nullptr) {
              cell.form = MyCell::Form::null;
            } else {
              cell.form = MyCell::Form::text;
              cell.bytes = std::string_view(row[column], lengths[column]);
            }
          }
          return Step::row;
        }
        // A null row means the end or a failure, and just the error number tells which. The error
        // is taken before the result is freed, while it is still the latest one.
        const bool failed = mysql_errno(mysql) != 0;
        AppError error = failed ? connection_.take_error() : AppError{};
        mysql_free_result(result_);
        result_ = nullptr;
        if (failed) {
          state_ = State::done;
          return fail(std::move(error));
        }
        state_ = State::awaitNext;
        return Step::statementDone;
      }
      case State::awaitNext: {
        // 0 means another result follows, a negative number that there is none, a positive one
        // that the next statement failed.
        const int more = mysql_next_result(mysql);
        if (more == 0) {
          state_ = State::awaitResult;
          break;
        }
        state_ = State::done;
        if (more < 0) return Step::end;
        return fail(connection_.take_error());
      }
      // Stepping on after the end or after an error is harmless and gives end again.
      case State::done: return Step::end;
    }
  }
}

namespace {

// Starts at the highest byte and shifts down to the first: the bytes 34 12 give 0x1234. Size 0
// gives 0, and more than 8 would push the upper bytes out.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t at = size; at-- > 0;) value = value << 8 | bytes[at];
  return value;
}

// The protocol's length-encoded integer, stepped over.
std::uint64_t length_encoded(unsigned char*& at) {
  // A first byte below the three markers is the number itself. Otherwise it tells how many bytes
  // follow: fc 2c 01 is 0x012c, or 300. The pointer ends up behind the last byte read.
  const unsigned char first = *at++;
  std::size_t size = 0;
  switch (first) {
    case 0xfc: size = 2; break;
    case 0xfd: size = 3; break;
    case 0xfe: size = 8; break;
    default: return first;
  }
  const std::uint64_t value = little_endian(at, size);
  at += size;
  return value;
}

// A binary integer of `Width` bytes, signed or not as its column says.
template <std::size_t Width>
void take_integer(const MyColumn& column, MyCell& cell, unsigned char*& at) {
  // One load where the machine's order is the protocol's: this is read for every integer of every row.
  std::uint64_t bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, at, Width);
  } else {
    bits = little_endian(at, Width);
  }
  at += Width;
  if ((column.flags & UNSIGNED_FLAG) != 0) {
    cell.form = MyCell::Form::unsigned_int;
    cell.unsigned_value = bits;
  } else {
    // Moves the value's sign bit to the top and shifts back, which copies it downwards. With one
    // byte, 0xfe is shifted by 56 and comes back as -2; with eight bytes the shift is 0.
    constexpr unsigned kShift = 64 - 8 * Width;
    cell.form = MyCell::Form::signed_int;
    cell.signed_value = static_cast<std::int64_t>(bits << kShift) >> kShift;
  }
}

// A binary DATE, DATETIME, TIMESTAMP or TIME: a length byte, then only the
// parts that are not zero.
MYSQL_TIME binary_time(enum_field_types type, unsigned char*& at) {
  const std::size_t length = *at++;
  const unsigned char* bytes = at;
  // Steps over the whole value by its own length, whatever parts are read below, so the next
  // column starts at the right byte.
  at += length;
  MYSQL_TIME time{};
  if (type == MYSQL_TYPE_TIME) {
    time.time_type = MYSQL_TIMESTAMP_TIME;
    // Whole days come apart from the hours: 25 hours arrive as day 1, hour 1. Length 0 stands for
    // a zero time and leaves the struct as it was initialized.
    if (length >= 8) {
      time.neg = bytes[0];
      time.day = static_cast<unsigned>(little_endian(bytes + 1, 4));
      time.hour = bytes[5];
      time.minute = bytes[6];
      time.second = bytes[7];
    }
    if (length >= 12) time.second_part = static_cast<unsigned long>(little_endian(bytes + 8, 4));
    return time;
  }
  time.time_type = type == MYSQL_TYPE_DATE ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
  // The longer forms extend the shorter ones: 4 bytes for the date, 7 with the time, 11 with
  // microseconds. The year is two bytes, low one first, so d0 07 is 2000.
  if (length >= 4) {
    time.year = static_cast<unsigned>(little_endian(bytes, 2));
    time.month = bytes[2];
    time.day = bytes[3];
  }
  if (length >= 7) {
    time.hour = bytes[4];
    time.minute = bytes[5];
    time.second = bytes[6];
  }
  if (length >= 11) time.second_part = static_cast<unsigned long>(little_endian(bytes + 7, 4));
  return time;
}

}  // namespace

// Called by the client library for each value of a fetched row, with the
// row's packet at the value (none for NULL): the value is read in place,
// strings as views into the packet, and the packet stepped past it.
void MyReply::take_binary_value(void* data, unsigned column, unsigned char** row) {
  // The pointer that take_binary_rows registered; it must still lead to the live reply.
  auto& reply = *static_cast<MyReply*>(data);
  MyCell& cell = reply.cells_[column];
  // NULL takes no bytes in the packet, so there is nothing to step over.
  if (row == nullptr) {
    cell.form = MyCell::Form::null;
    return;
  }
  unsigned char*& at = *row;
  const MyColumn& described = reply.columns_[column];
  // Each case must move the pointer by exactly the bytes its type takes, or the columns after it
  // in the row are misread.
  switch (described.type) {
    case MYSQL_TYPE_TINY: take_integer<1>(described, cell, at); return;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: take_integer<2>(described, cell, at); return;
    case MYSQL_TYPE_LONG:
    // A three-byte MEDIUMINT still travels as four bytes, and YEAR above as two.
    case MYSQL_TYPE_INT24: take_integer<4>(described, cell, at); return;
    case MYSQL_TYPE_LONGLONG: take_integer<8>(described, cell, at); return;
    case MYSQL_TYPE_FLOAT: {
      float single = 0;
      // Copied and not cast, since a value in the packet needn't be aligned for a float.
      std::memcpy(&single, at, sizeof(single));
      at += sizeof(single);
      cell.form = MyCell::Form::real;
      cell.real_value = static_cast<double>(single);
      return;
    }
    case MYSQL_TYPE_DOUBLE:
      std::memcpy(&cell.real_value, at, sizeof(cell.real_value));
      at += sizeof(cell.real_value);
      cell.form = MyCell::Form::real;
      return;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      cell.form = MyCell::Form::time;
      cell.time = binary_time(described.type, at);
      return;
    // Strings, blobs, decimals and other types arrive as a length and then the bytes. The view
    // leads into the packet and holds until the next fetch.
    default: {
      const auto length = static_cast<std::size_t>(length_encoded(at));
      cell.form = MyCell::Form::bytes;
      cell.bytes = std::string_view(reinterpret_cast<const char*>(at), length);
      at += length;
      return;
    }
  }
}

// Has the library hand each value to take_binary_value instead of filling bound buffers, which
// would need their sizes in advance. It registers this object's address, so the reply must not
// move; it lives on the heap behind a unique_ptr.
Result<void> MyReply::take_binary_rows() {
  if (mysql_stmt_attr_set(statement_, STMT_ATTR_CB_USER_DATA, this) != 0 ||
      mysql_stmt_attr_set(statement_, STMT_ATTR_CB_RESULT, reinterpret_cast<const void*>(&take_binary_value)) != 0) {
    return fail(connection_.take_error(statement_));
  }
  return {};
}

// Goes through the same states as next_text with the statement calls. Here result_ holds just the
// description of the columns, while the rows come through the callback.
Result<MyReply::Step> MyReply::next_prepared(std::uint64_t& affected) {
  for (;;) {
    switch (state_) {
      case State::awaitResult:
        result_ = mysql_stmt_result_metadata(statement_);
        if (result_ == nullptr) {
          if (mysql_stmt_errno(statement_) != 0) {
            state_ = State::done;
            return fail(connection_.take_error(statement_));
          }
          affected = mysql_stmt_affected_rows(statement_);
          state_ = State::awaitNext;
          return Step::statementDone;
        }
        columns_ = columns_of(result_);
        cells_.assign(columns_.size(), MyCell{});
        // The cells are sized before this because the callback writes to them by column index
        // without a check.
        if (auto bound = take_binary_rows(); !bound) {
          state_ = State::done;
          return fail(std::move(bound).error());
        }
        state_ = State::inRows;
        break;
      case State::inRows: {
        // The callback fills cells_ during this call, so on 0 the row is complete.
        const int fetched = mysql_stmt_fetch(statement_);
        if (fetched == 0) return Step::row;
        mysql_free_result(result_);
        result_ = nullptr;
        if (fetched != MYSQL_NO_DATA) {
          state_ = State::done;
          return fail(connection_.take_error(statement_));
        }
        // Lets go of the finished set before the statement is asked for its next one.
        mysql_stmt_free_result(statement_);
        state_ = State::awaitNext;
        return Step::statementDone;
      }
      case State::awaitNext: {
        const int more = mysql_stmt_next_result(statement_);
        if (more == 0) {
          state_ = State::awaitResult;
          break;
        }
        state_ = State::done;
        if (more < 0) return Step::end;
        return fail(connection_.take_error(statement_));
      }
      case State::done: return Step::end;
    }
  }
}

// Reads away whatever the server still has to send, so that the connection can take its next
// command. Errors met on the way are not reported, since the caller has already stopped reading.
void MyReply::drain() {
  if (result_ != nullptr) {
    // Freeing an unbuffered result reads its remaining rows away.
    mysql_free_result(result_);
    result_ = nullptr;
  }
  // After the end or an error there is nothing more to read, and on a lost session reading could
  // only fail.
  if (state_ == State::done || connection_.is_broken()) {
    state_ = State::done;
    return;
  }
  if (statement_ != nullptr) {
    // Drops the current set first; the loop then does the same for each further one until no
    // result or an error comes back.
    mysql_stmt_free_result(statement_);
    while (mysql_stmt_next_result(statement_) == 0) mysql_stmt_free_result(statement_);
  } else {
    MYSQL* mysql = connection_.handle();
    // The statement was sent but its first result not yet taken up, so it has to be fetched and
    // freed before moving on. A statement without rows gives null here.
    if (state_ == State::awaitResult) {
      if (MYSQL_RES* pending = mysql_use_result(mysql); pending != nullptr) mysql_free_result(pending);
    }
    while (mysql_next_result(mysql) == 0) {
      if (MYSQL_RES* more = mysql_use_result(mysql); more != nullptr) mysql_free_result(more);
    }
  }
  // Makes a later next give end and a second drain, such as the destructor's, return at once.
  state_ = State::done;
}

}  // namespace pelmar
