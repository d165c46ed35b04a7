#include "drivers/sqlite/sqlite_connection.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "drivers/mod/db_errors.hpp"
#include "drivers/sqlite/sqlite_values.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool switches_on(std::string_view value) {
  for (const std::string_view on : {"1", "on", "true", "yes"}) {
    if (equals_ignoring_ascii_case(value, on)) return true;
  }
  return false;
}

// What query_only leaves open on a read-only connection: attaching files
// (ATTACH, VACUUM and VACUUM INTO attach their target, creating it) and
// pragmas that set something (journal mode, page size, query_only off):
// every pragma with an argument but the reading ones.
bool refused_while_read_only(int action, const char* first, const char* second) {
  if (action == SQLITE_ATTACH) return true;
  if (action != SQLITE_PRAGMA || second == nullptr || first == nullptr) return false;
  if (is_reading_pragma_call(first)) return false;
  return !(equals_ignoring_ascii_case(first, "query_only") && switches_on(second));
}

ClientError sqlite_client_error(sqlite3* db, int result_code) {
  const int code = db ? sqlite3_extended_errcode(db) : result_code;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(result_code);
  return ClientError{.kind = ClientErrorKind::database, .text = message ? message : "", .code = std::to_string(code)};
}

std::string random_name() {
  std::random_device source;
  std::uniform_int_distribution<std::uint64_t> digits;
  return fmt::format("{:016x}{:016x}", digits(source), digits(source));
}

std::string date_text(const std::chrono::year_month_day& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string timestamp_text(const ParamTimestamp& timestamp) {
  using namespace std::chrono;
  const hh_mm_ss<nanoseconds> time(timestamp.time_of_day);
  std::string text = fmt::format("{} {:02}:{:02}:{:02}", date_text(timestamp.date), time.hours().count(),
                                 time.minutes().count(), time.seconds().count());
  // Fractions in 3, 6 or 9 digits, the fewest that keep the value.
  if (const auto fraction = time.subseconds().count(); fraction % 1000000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0 && fraction != 0) {
    text += fmt::format(".{:06}", fraction / 1000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text;
}

int bind_text(sqlite3_stmt* statement, int position, std::string_view text) {
  return sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

struct SqliteConnection::Authorizer {
  std::shared_ptr<const ReadOnlyFlag> flag;
  // The last refusal was this authorizer's; reset before each prepare.
  bool refused = false;

  static int check(void* self, int action, const char* first, const char* second, const char*, const char*) {
    auto& authorizer = *static_cast<Authorizer*>(self);
    if (!authorizer.flag || !authorizer.flag->read_only.load()) return SQLITE_OK;
    if (!refused_while_read_only(action, first, second)) return SQLITE_OK;
    authorizer.refused = true;
    return SQLITE_DENY;
  }
};

// No mutex of SQLite's own on a connection: the pool lends it to one holder and its
// session runs one operation at a time (SqlSession), so a lock on every column read
// would guard nothing. sqlite3_interrupt, the one call from another thread, takes none.
SqliteOpenOptions sqlite_file_options(std::string path, bool read_only) {
  const int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  return SqliteOpenOptions{std::move(path), mode | SQLITE_OPEN_NOMUTEX};
}

SqliteOpenOptions sqlite_memory_options() {
  return SqliteOpenOptions{"file:pelmar-memory-" + random_name() + "?mode=memory&cache=shared",
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY |
                               SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX};
}

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const SqliteOpenOptions& options,
                                                                 std::shared_ptr<const ReadOnlyFlag> flag) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(options.filename.c_str(), &db, options.flags, nullptr);
  // SQLite hands out a handle even when opening fails; the connection owns it
  // from here on, so every path below closes it.
  auto authorizer = std::make_unique<Authorizer>(Authorizer{std::move(flag)});
  auto connection = std::make_unique<SqliteConnection>(Token{}, db, std::move(authorizer));
  if (opened != SQLITE_OK) return fail(connection->error_from(opened));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto foreign_keys = connection->execute("PRAGMA foreign_keys = ON"); !foreign_keys) {
    return fail(std::move(foreign_keys).error());
  }
  sqlite3_set_authorizer(db, &Authorizer::check, connection->authorizer_.get());
  return connection;
}

SqliteConnection::SqliteConnection(Token, sqlite3* db, std::unique_ptr<Authorizer> authorizer)
    : db_(db), authorizer_(std::move(authorizer)) {}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

AppError SqliteConnection::error_from(int result_code) {
  if (authorizer_->refused && (result_code & 0xFF) == SQLITE_AUTH) {
    authorizer_->refused = false;
    return read_only_refusal();
  }
  return app_error_from_client(sqlite_client_error(db_, result_code));
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql, std::size_t* tail) {
  authorizer_->refused = false;
  sqlite3_stmt* raw = nullptr;
  const char* rest = nullptr;
  const int prepared = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &rest);
  SqliteStatement statement(raw);
  if (prepared != SQLITE_OK) return fail(error_from(prepared));
  const std::size_t used = rest ? static_cast<std::size_t>(rest - sql.data()) : sql.size();
  // SQLite ends the text at a NUL byte and never reads past it, so a loop over
  // the rest would stand still there and a single statement would drop what follows.
  if (used < sql.size() && sql[used] == '\0') {
    return fail(AppError::query(
        "The statement text holds a NUL character (code 0), where SQLite stops reading — remove it and run the "
        "statement again."));
  }
  if (tail) *tail = used;
  return statement;
}

namespace {

int collect_access(void* self, int action, const char* first, const char* second, const char*, const char*) {
  auto& accesses = *static_cast<std::vector<PreparedAccess>*>(self);
  const std::string object = first != nullptr ? first : "";
  const std::string detail = second != nullptr ? second : "";
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: break;
    case SQLITE_READ: accesses.push_back({PreparedAccess::Kind::read, object, detail}); break;
    case SQLITE_FUNCTION: accesses.push_back({PreparedAccess::Kind::function, detail, {}}); break;
    default: accesses.push_back({PreparedAccess::Kind::other, std::to_string(action), object}); break;
  }
  return SQLITE_OK;
}

}  // namespace

Result<std::vector<PreparedAccess>> SqliteConnection::prepared_accesses(std::string_view sql) {
  std::vector<PreparedAccess> accesses;
  std::size_t tail = 0;
  Result<SqliteStatement> statement = fail(AppError::query("The text holds no statement."));
  // A table-valued function's first use on a connection registers its
  // table in the in-memory schema, which shows as writes to sqlite_master;
  // prepared again, only what the statement itself reads.
  for (int attempt = 0; attempt < 2; ++attempt) {
    accesses.clear();
    sqlite3_set_authorizer(db_, &collect_access, &accesses);
    statement = prepare(sql, &tail);
    // The read-only authorizer comes back before anything else can run.
    sqlite3_set_authorizer(db_, &Authorizer::check, authorizer_.get());
    if (!statement || std::ranges::none_of(accesses, [](const PreparedAccess& access) {
          return access.kind == PreparedAccess::Kind::other;
        }))
      break;
  }
  if (!statement) return fail(std::move(statement).error());
  if (!*statement) return fail(AppError::query("The text holds no statement."));
  for (char byte : sql.substr(tail)) {
    if (byte != ';' && byte != ' ' && byte != '\n' && byte != '\t' && byte != '\r') {
      return fail(AppError::query("The text holds more than one statement."));
    }
  }
  return accesses;
}

Result<void> SqliteConnection::execute(std::string_view sql) {
  for (std::size_t offset = 0; offset < sql.size();) {
    std::size_t tail = 0;
    Result<SqliteStatement> statement = prepare(sql.substr(offset), &tail);
    if (!statement) return fail(std::move(statement).error());
    offset += tail;
    if (!*statement) continue;
    int stepped = SQLITE_ROW;
    while (stepped == SQLITE_ROW) stepped = sqlite3_step(statement->get());
    if (stepped != SQLITE_DONE) return fail(error_from(stepped));
  }
  return {};
}

Result<SqliteQueryResult> SqliteConnection::query(std::string_view sql, const std::vector<ParamValue>& params) {
  Result<SqliteStatement> statement = prepare(sql);
  if (!statement) return fail(std::move(statement).error());
  SqliteQueryResult result;
  if (!*statement) return result;
  sqlite3_stmt* raw = statement->get();
  for (std::size_t index = 0; index < params.size(); ++index) {
    if (const int bound = bind_param(raw, static_cast<int>(index) + 1, params[index]); bound != SQLITE_OK) {
      return fail(error_from(bound));
    }
  }
  result.columns = sqlite_result_columns(raw);
  int stepped = sqlite3_step(raw);
  for (; stepped == SQLITE_ROW; stepped = sqlite3_step(raw)) result.rows.push_back(sqlite_row_values(raw));
  if (stepped != SQLITE_DONE) return fail(error_from(stepped));
  return result;
}

Result<std::optional<std::int64_t>> SqliteConnection::query_i64(std::string_view sql) {
  Result<SqliteQueryResult> result = query(sql);
  if (!result) return fail(std::move(result).error());
  if (result->rows.empty() || result->rows.front().empty()) return std::optional<std::int64_t>{};
  const nlohmann::json& cell = result->rows.front().front();
  if (!cell.is_number_integer()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{cell.get<std::int64_t>()};
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

std::int64_t SqliteConnection::total_changes() const { return sqlite3_total_changes64(db_); }

bool SqliteConnection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void SqliteConnection::interrupt() const { sqlite3_interrupt(db_); }

Result<SqliteQueryResult> query_on_pool(SqlitePool& pool, std::string_view sql, const std::vector<ParamValue>& params) {
  Result<PooledSqlite> connection = pool.acquire();
  if (!connection) return fail(std::move(connection).error());
  return (*connection)->query(sql, params);
}

int bind_param(sqlite3_stmt* statement, int position, const ParamValue& value) {
  struct Binder {
    sqlite3_stmt* statement;
    int position;
    int operator()(const ParamJson& json) const { return bind_text(statement, position, json.text); }
    int operator()(const ParamNull&) const { return sqlite3_bind_null(statement, position); }
    int operator()(const std::string& text) const { return bind_text(statement, position, text); }
    int operator()(std::int64_t number) const { return sqlite3_bind_int64(statement, position, number); }
    int operator()(double number) const { return sqlite3_bind_double(statement, position, number); }
    int operator()(bool flag) const { return sqlite3_bind_int(statement, position, flag ? 1 : 0); }
    int operator()(const std::chrono::year_month_day& date) const {
      return bind_text(statement, position, date_text(date));
    }
    int operator()(const ParamTimestamp& timestamp) const {
      return bind_text(statement, position, timestamp_text(timestamp));
    }
  };
  return std::visit(Binder{statement, position}, value);
}

}  // namespace pelmar
