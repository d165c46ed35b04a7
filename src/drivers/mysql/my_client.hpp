// The MySQL / MariaDB client layer over MariaDB Connector/C: an RAII
// connection, blocking statement calls answering Result, the translation of
// the client's failures into ClientError / AppError, and MyReply, which reads
// what one sent text answers (every result set, row by row, in the text or
// the binary protocol) without holding a result whole. The rest of the
// engine talks to the server only through this header.
//
// Thread safety: a MysqlConnection and its replies are used by one thread at
// a time. Cancelling goes through another connection (KILL QUERY).
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/db_errors.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

// Server error numbers the engine reacts to.
namespace my_error {
inline constexpr std::int64_t kQueryInterrupted = 1317;
inline constexpr std::int64_t kNotPreparable = 1295;
inline constexpr std::int64_t kUnknownSystemVariable = 1193;
}  // namespace my_error

struct MyConnectOptions {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string database;
  std::optional<std::string> password;  // none or empty: no password is sent
  TlsSettings tls;
};

// One result column as the server describes it.
struct MyColumn {
  std::string name;
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned flags = 0;
  unsigned long length = 0;  // the display size
  // MySQL's JSON type, or MariaDB's JSON (a text the server marks so)
  bool json = false;
  // MariaDB's name of a type of its own the server sends as another
  // ("inet6", "uuid"); empty for the others.
  std::string own_type = {};
  // The character set's number: 63 is bytes; a text of a binary collation (utf8mb4_bin) is flagged binary too.
  // 0 when unknown.
  unsigned charset = 0;
};

// One value of a result row. The text protocol gives every value as `text`;
// the binary protocol gives numbers, floats and temporal values typed and
// everything else as `bytes`. The views point into the reply's buffers and
// stay valid until the reply moves to the next row.
struct MyCell {
  enum class Form : std::uint8_t { null, text, signed_int, unsigned_int, real, time, bytes };
  Form form = Form::null;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double real_value = 0;
  MYSQL_TIME time{};
  std::string_view bytes;  // text and bytes forms
};

class MysqlConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens one connection with the found-rows, multiple-statements and
  // multiple-results capabilities, giving up at the deadline.
  static Result<std::unique_ptr<MysqlConnection>> connect(const MyConnectOptions& options, Deadline deadline);
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  MYSQL* handle() const { return mysql_; }
  // Runs a text and reads away everything it answers.
  Result<void> exec(std::string_view sql);
  // exec in two halves, so that a load builds its next statement while the
  // server runs this one: the text sent without waiting, then its answer
  // read (a statement without a result set; any rows are read away).
  Result<void> send_text(std::string_view sql);
  Result<void> read_answer();
  // Runs a LOAD DATA LOCAL INFILE text whose file is what `read` fills in
  // (0 at its end), whatever file name the server asks for; answers the
  // statement's warning count. LOCAL is allowed on this connection during
  // this call only, and no file is ever opened.
  using InfileReader = std::function<std::size_t(char* buffer, std::size_t size)>;
  Result<unsigned> load_local_infile(std::string_view sql, const InfileReader& read);
  // The rows of the first result set of a text run unprepared, each value as
  // text (none for NULL); later result sets are read away.
  Result<std::vector<std::vector<std::optional<std::string>>>> query_texts(std::string_view sql);
  // The first value of the first row, or none.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  // "on" or "off": whether the session starts read-only transactions.
  // Servers without transaction_read_only (MariaDB before 11.1) are asked
  // for its older name, tx_read_only.
  Result<std::optional<std::string>> session_read_only();
  // Whether the server's last answer reported autocommit on and no
  // transaction open.
  bool outside_transaction() const;
  // Whether the server's last answer reported a transaction open that it
  // holds read-only: no statement of it can write, whatever it calls.
  bool in_read_only_transaction() const;
  // The client's connection-level ping; no statement is sent.
  bool ping();
  // Whether the link broke (or the server ended the session): the connection
  // must not be reused.
  bool is_broken() const { return broken_; }
  // Marks the connection not to be reused: its session was left in a state
  // no later user expects.
  void discard() { broken_ = true; }
  // The last failure of a call on this connection, translated; marks the
  // connection broken when the failure lost it.
  AppError take_error();
  AppError take_error(MYSQL_STMT* statement);
  // Whether the TLS layer is in use.
  bool uses_tls() const;
  // Refuses a session whose names are not utf8mb4 after the set-up ran, and
  // turns the old implicit TIMESTAMP defaults off where the server has them.
  Result<void> check_session_names();
  // Whether the server is MariaDB, by the version it gave at login.
  bool is_maria_db() const;
  // The warnings and notes of the last statement answered.
  unsigned warning_count() const;

 private:
  explicit MysqlConnection(MYSQL* mysql) : mysql_(mysql) {}
  AppError translate(ClientError error);
  void explicit_timestamp_defaults(const std::optional<std::string>& value);

  static int infile_init(void** state, const char* file_name, void* connection);
  static int infile_read(void* state, char* buffer, unsigned int size);
  static void infile_end(void* state);
  static int infile_error(void* state, char* message, unsigned int size);
  void set_local_infile(bool allowed);

  MYSQL* mysql_;
  const InfileReader* infile_ = nullptr;  // set during load_local_infile only
  bool broken_ = false;
  bool old_read_only_name_ = false;  // the server knows only tx_read_only
};

// Reads what one text answers, step by step.
class MyReply {
 public:
  enum class Step : std::uint8_t { row, statementDone, end };

  // Sends the text unprepared.
  static Result<std::unique_ptr<MyReply>> start_text(MysqlConnection& connection, std::string_view sql);
  // Prepares the text and executes it with the parameters bound in order.
  static Result<std::unique_ptr<MyReply>> start_prepared(MysqlConnection& connection, std::string_view sql,
                                                         const std::vector<ParamValue>& params);
  ~MyReply();
  MyReply(const MyReply&) = delete;
  MyReply& operator=(const MyReply&) = delete;

  // The next row, the end of one statement's result (with the rows it
  // affected) or the end of the text.
  Result<Step> next(std::uint64_t& affected);
  // The result columns the server announced when it prepared the text
  // (prepared replies; empty otherwise).
  const std::vector<MyColumn>& described() const { return described_; }
  // The columns and values of the row next() just answered.
  const std::vector<MyColumn>& columns() const { return columns_; }
  const std::vector<MyCell>& cells() const { return cells_; }
  // Reads away whatever is left, so the connection can run the next text.
  void drain();

 private:
  MyReply(MysqlConnection& connection, MYSQL_STMT* statement);
  Result<Step> next_text(std::uint64_t& affected);
  Result<Step> next_prepared(std::uint64_t& affected);
  Result<void> take_binary_rows();
  static void take_binary_value(void* data, unsigned column, unsigned char** row);

  enum class State : std::uint8_t { awaitResult, inRows, awaitNext, done };
  MysqlConnection& connection_;
  MYSQL_STMT* statement_ = nullptr;  // prepared replies only
  MYSQL_RES* result_ = nullptr;      // the open result set (text) or its metadata (prepared)
  State state_ = State::awaitResult;
  std::vector<MyColumn> described_;
  std::vector<MyColumn> columns_;
  std::vector<MyCell> cells_;  // prepared: views into the row's packet
};

}  // namespace pelmar
