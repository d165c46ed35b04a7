/*
 * Runs SQL Server requests over FreeTDS's DB-Library and turns its C types into the driver's
 * values and errors. open logs in and ties a Diagnostics object to the DBPROCESS; the library's
 * global handlers write errors, messages and database changes there, and the connection's methods
 * read them back after each call. run_batch and run_executesql send a request and share
 * read_reply, which hands columns, rows and counts to the reader's callbacks. bulk_insert goes
 * through the bcp calls instead. Each request first clears the old error and cancels what the last
 * reply left unread, so a connection carries one request at a time.
 */
#include "drivers/mssql/mssql_client.hpp"

// clang-format off
#include <sybfront.h>
#include <sybdb.h>
// clang-format on

#include <fmt/format.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "drivers/mssql/mssql_conf_file.hpp"
#include "drivers/mssql/mssql_env_change.hpp"
#include "text/text.hpp"

namespace pelmar {

// What the FreeTDS handlers report for one connection while it works.
struct MssqlConnection::Diagnostics {
  // Atomic so that cancel() can set it while another thread is inside a request. It stays set
  // until reset_cancel(); starting a new request does not clear it.
  std::atomic<bool> cancel_requested{false};
  std::optional<MssqlClientError> error;  // the first error of the current request
  std::vector<std::string> messages;
  std::string database;  // the last database name seen, for the change notes
  bool logging_in = false;
  // Null during login. The connection's constructor fills it in, and until then
  // note_database_change does nothing.
  DBPROCESS* process = nullptr;
};

namespace {

// Limits the list of waiting messages; later ones are dropped. Requests do not empty the list
// themselves, take_messages does, so the limit counts from the last take.
constexpr std::size_t kMessagesPerRequest = 500;
// SQL Server uses severities up to 10 for information and higher ones for errors: PRINT output
// arrives with 0 and becomes a message, while RAISERROR with 16 becomes the request's error.
constexpr int kMssqlMaxSeverityOfInfo = 10;
// Indexed by decimal precision, 0 to 38. An entry counts the sign byte too, which is why
// decimal_value subtracts one.
constexpr int kBytesPerPrecision[] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  9,  9, 9,
                                      10, 10, 11, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};

// A login runs before its DBPROCESS exists for us: the handlers reach the
// diagnostics of the connection being opened on this thread through this.
thread_local MssqlConnection::Diagnostics* opening_diagnostics = nullptr;

// During dbopen a handler may get a null process or one whose user data is not set yet; both cases
// fall back to the login running on this thread. The result is null when neither exists, and the
// handlers check for that.
MssqlConnection::Diagnostics* diagnostics_of(DBPROCESS* process) {
  if (process != nullptr) {
    if (auto* found = reinterpret_cast<MssqlConnection::Diagnostics*>(dbgetuserdata(process))) return found;
  }
  return opening_diagnostics;
}

void push_message(MssqlConnection::Diagnostics& diagnostics, std::string text) {
  if (diagnostics.messages.size() < kMessagesPerRequest) diagnostics.messages.push_back(std::move(text));
}

// The client's note when the session's database changed since last seen.
void note_database_change(MssqlConnection::Diagnostics& diagnostics) {
  if (diagnostics.process == nullptr) return;
  const char* name = dbname(diagnostics.process);
  std::string current = name != nullptr ? name : "";
  if (current == diagnostics.database) return;
  push_message(diagnostics, env_change_text({MssqlEnvChangeKind::database, diagnostics.database, current, "", 0}));
  diagnostics.database = std::move(current);
}

// Called by DB-Library for each message of the server, from inside whichever library call is
// reading. Errors are kept for the calling method to return, and only the first one, since later
// errors often just follow from it. The text pointers may be null and become empty strings.
int on_message(DBPROCESS* process, DBINT number, int state, int severity, char* text, char* server, char* procedure,
               int line) {
  MssqlConnection::Diagnostics* diagnostics = diagnostics_of(process);
  if (diagnostics == nullptr) return 0;
  if (severity > kMssqlMaxSeverityOfInfo) {
    if (!diagnostics->error) {
      MssqlClientError error;
      error.kind = MssqlErrorKind::server;
      error.server = {text != nullptr ? text : "",
                      server != nullptr ? server : "",
                      procedure != nullptr ? procedure : "",
                      static_cast<std::uint32_t>(line),
                      number,
                      static_cast<std::uint8_t>(state),
                      static_cast<std::uint8_t>(severity)};
      diagnostics->error = std::move(error);
    }
    return 0;
  }
  // Runs before the message is stored, so that the note about the new database stands ahead of the
  // server's own text in the list.
  note_database_change(*diagnostics);
  push_message(*diagnostics, text != nullptr ? text : "");
  return 0;
}

// An operating-system error makes an otherwise unlisted code an io error. Both 0 and DBNOERR mean
// that there was none, and the failure then counts as a protocol error.
MssqlErrorKind kind_of_library_error(int code, int os_error) {
  switch (code) {
    case SYBECONN:
    case SYBEREAD:
    case SYBEWRIT:
    case SYBESOCK:
    case SYBEFCON:
    case SYBETIME: return MssqlErrorKind::io;
    default: return os_error != DBNOERR && os_error != 0 ? MssqlErrorKind::io : MssqlErrorKind::protocol;
  }
}

// Called by DB-Library for its own errors. The return value decides what happens next:
// INT_CONTINUE goes on waiting after a timeout, INT_CANCEL makes the failing library call return
// FAIL, after which the calling method picks up the stored error through error_or.
int on_error(DBPROCESS* process, int /*severity*/, int code, int os_error, char* text, char* os_text) {
  MssqlConnection::Diagnostics* diagnostics = diagnostics_of(process);
  // A wait that passed its second: go on waiting unless a cancel was asked.
  if (code == SYBETIME && diagnostics != nullptr && !diagnostics->logging_in) {
    // The one-second timeout set in open is only a wake-up, so a long query is not ended by it and
    // no error is recorded. During login the same code means the login limit was reached, and it
    // falls through to be recorded with timed_out set.
    return diagnostics->cancel_requested ? INT_CANCEL : INT_CONTINUE;
  }
  // SYBESMSG only says that the server sent an error message, which on_message has its own record
  // of; storing it here could hide the server's text behind a general one.
  if (diagnostics == nullptr || code == SYBESMSG) return INT_CANCEL;
  if (!diagnostics->error) {
    MssqlClientError error;
    error.kind = kind_of_library_error(code, os_error);
    error.text = text != nullptr ? text : "";
    // Without an operating-system error its text is only "Success".
    if (os_error > 0 && os_text != nullptr && *os_text != '\0') error.text += fmt::format(" ({})", os_text);
    error.timed_out = code == SYBETIME;
    // A refused or unreachable address is told by the system's own text alone, replacing the
    // library's wording. login_failure relies on tcp_connect_failed to keep such an error from
    // being taken for a TLS one.
    if (code == SYBECONN && diagnostics->logging_in && os_text != nullptr && *os_text != '\0') {
      error.tcp_connect_failed = true;
      error.text = os_text;
    }
    diagnostics->error = std::move(error);
  }
  return INT_CANCEL;
}

// DB-Library polls this while it waits. Once it returns TRUE the library calls cancel_now, whose
// INT_CANCEL ends the wait.
int cancel_asked(void* process) {
  MssqlConnection::Diagnostics* diagnostics = diagnostics_of(static_cast<DBPROCESS*>(process));
  return diagnostics != nullptr && diagnostics->cancel_requested ? TRUE : FALSE;
}

int cancel_now(void*) { return INT_CANCEL; }

// The handlers belong to the whole process, not to a connection, so they are installed once, and
// diagnostics_of sorts out which connection a call is about. dbinit must come before other
// DB-Library calls.
void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(on_error);
    dbmsghandle(on_message);
  });
}

MssqlClientError plain_error(MssqlErrorKind kind, std::string text) {
  MssqlClientError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

// Moves the stored error out, leaving none behind, or builds a protocol error from the fallback
// when the library failed without reporting anything.
MssqlClientError error_or(MssqlConnection::Diagnostics& diagnostics, std::string_view fallback) {
  if (diagnostics.error) return *std::exchange(diagnostics.error, std::nullopt);
  return plain_error(MssqlErrorKind::protocol, std::string(fallback));
}

// The client names the server it was opened with in its texts: the
// section's name means nothing to the user, its address does. With
// encryption asked for, a connection the client gave up on after the TCP
// connect and before any word of the server failed to set up TLS (the client
// says no more than that).
MssqlClientError login_failure(MssqlClientError error, const MssqlClientConfig& config, const std::string& address) {
  if (config.section) {
    const std::string& name = config.section->name();
    for (std::size_t at = error.text.find(name); at != std::string::npos; at = error.text.find(name, at)) {
      error.text.replace(at, name.size(), address);
      // Continues after the inserted address. Searching from the same place could find the
      // section's name inside the address again and never finish.
      at += address.size();
    }
  }
  const bool client_side = error.kind == MssqlErrorKind::io || error.kind == MssqlErrorKind::protocol;
  const bool encrypting = config.section && config.encryption != MssqlEncryption::off;
  // Server errors, failed TCP connects and timeouts keep their kind; what is left on the client's
  // side is reported as TLS.
  if (encrypting && client_side && !error.tcp_connect_failed && !error.timed_out) {
    error.kind = MssqlErrorKind::tls;
  }
  return error;
}

// DB-Library reports a host without addresses as a server name missing from
// its settings files: the name is looked up first to say what is wrong.
std::optional<MssqlClientError> unresolvable(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (status == 0) return std::nullopt;
  MssqlClientError error =
      plain_error(MssqlErrorKind::io, status == EAI_NONAME || status == EAI_NODATA ? "could not resolve to any address"
                                                                                   : gai_strerror(status));
  // Marked like a failed connect, since no connection to the server was made.
  error.tcp_connect_failed = true;
  return error;
}

// Frees the login record on each way out of open, including the early returns.
struct LoginDeleter {
  void operator()(LOGINREC* login) const { dbloginfree(login); }
};

// Copies the bytes because the library's row buffer need not be aligned for T; reading through a
// cast pointer would be undefined behaviour. T must be trivially copyable, and data must hold at
// least sizeof(T) bytes.
template <class T>
T read_as(const BYTE* data) {
  T value{};
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Turns the library's numeric into the little-endian form that decimal_from_tds takes. With
// precision 5 the table gives 4, so 3 magnitude bytes are read: 12345 is stored as 00 30 39 and
// passed on as 39 30 00. The sign is turned round as well, since TDS uses 1 for positive.
MssqlValue decimal_value(const BYTE* data) {
  const auto numeric = read_as<DBNUMERIC>(data);
  // Keeps the table index in bounds should the library report a larger precision.
  const int precision = std::min<int>(numeric.precision, 38);
  const int size = kBytesPerPrecision[precision] - 1;
  // FreeTDS keeps the magnitude big-endian after the sign (1 = negative).
  std::vector<std::uint8_t> little_endian(static_cast<std::size_t>(size));
  for (int index = 0; index < size; ++index)
    little_endian[static_cast<std::size_t>(size - 1 - index)] = numeric.array[1 + index];
  return decimal_from_tds(numeric.array[0] == 0 ? 1 : 0, little_endian, numeric.scale);
}

// One library struct serves the four newer date and time types, and the column type says which
// parts count. The time is in units of 100 ns, scale 7. Days count from 1900-01-01 in the struct
// but from 0001-01-01 in date_from_days, hence the 693595 added.
MssqlValue datetimeall_value(const DBDATETIMEALL& value, int type) {
  constexpr std::int64_t kDaysTo1900 = 693595;
  const MssqlTime time = time_from_units(value.time, 7);
  const MssqlDate date = date_from_days(kDaysTo1900 + value.date);
  if (type == SYBMSTIME) return time;
  if (type == SYBMSDATE) return date;
  MssqlDateTime local{date, time};
  if (type != SYBMSDATETIMEOFFSET) return local;
  // The stored time is UTC; the text shows the local time of the offset.
  const std::int64_t units = static_cast<std::int64_t>(value.time) + std::int64_t{value.offset} * 60 * 10'000'000;
  const std::int64_t units_per_day = std::int64_t{86400} * 10'000'000;
  // Rounds down also for negative values, so the time left over stays within the day. 23:30 UTC at
  // +60 minutes is 24.5 hours: shift 1, local time 00:30 on the next day. 00:30 UTC at -60 minutes
  // is -30 minutes: shift -1, local time 23:30 on the day before.
  std::int64_t day_shift = units >= 0 ? units / units_per_day : -((-units + units_per_day - 1) / units_per_day);
  local = {date_from_days(kDaysTo1900 + value.date + day_shift),
           time_from_units(static_cast<std::uint64_t>(units - day_shift * units_per_day), 7)};
  return MssqlDateTimeOffset{local, value.offset};
}

// FreeTDS keeps a uniqueidentifier as {uint32, uint16, uint16, 8 bytes} in
// host order; the wire (and MssqlGuid) has the three numbers little-endian.
MssqlValue guid_value(const BYTE* data, std::size_t size) {
  // The fixed offsets below need the full 16 bytes; another length gives an opaque value instead
  // of a read past the end.
  if (size != 16) return MssqlOpaque{};
  MssqlGuid guid;
  const auto first = read_as<std::uint32_t>(data);
  const auto second = read_as<std::uint16_t>(data + 4);
  const auto third = read_as<std::uint16_t>(data + 6);
  // Shifts write the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
  // 01. The last eight bytes are not a number and are copied as they stand.
  for (int index = 0; index < 4; ++index) guid.bytes[index] = static_cast<std::uint8_t>(first >> (8 * index));
  for (int index = 0; index < 2; ++index) guid.bytes[4 + index] = static_cast<std::uint8_t>(second >> (8 * index));
  for (int index = 0; index < 2; ++index) guid.bytes[6 + index] = static_cast<std::uint8_t>(third >> (8 * index));
  std::memcpy(guid.bytes.data() + 8, data + 8, 8);
  return guid;
}

// Converts one cell of the current row; column counts from 1. The pointer from dbdata belongs to
// the library and is good only until the next row is read, so each branch copies what it needs.
// server_type comes from wire_type and catches what the client type alone does not settle; an
// unhandled type becomes an opaque value rather than an error.
MssqlValue cell_value(DBPROCESS* process, int column, TdsType server_type) {
  const BYTE* data = dbdata(process, column);
  const DBINT length = dbdatlen(process, column);
  if (data == nullptr && length == 0 && server_type != TdsType::bigvarchar && server_type != TdsType::nvarchar &&
      server_type != TdsType::bigvarbinary) {
    return std::monostate{};
  }
  if (data == nullptr) return std::monostate{};
  if (server_type == TdsType::xml || server_type == TdsType::udt || server_type == TdsType::ssvariant) {
    return MssqlOpaque{};
  }
  const auto size = static_cast<std::size_t>(length);
  // Handled before the switch, as its cases go by client type and have none for a GUID.
  if (server_type == TdsType::guid) return guid_value(data, size);
  switch (dbcoltype(process, column)) {
    case SYBINT4: return read_as<std::int32_t>(data);
    case SYBINT8: return read_as<std::int64_t>(data);
    case SYBINT2: return read_as<std::int16_t>(data);
    case SYBINT1: return read_as<std::uint8_t>(data);
    case SYBBIT:
    case SYBBITN: return MssqlBit{data[0] != 0};
    case SYBREAL: return read_as<float>(data);
    case SYBFLT8: return read_as<double>(data);
    case SYBMONEY: {
      const auto money = read_as<DBMONEY>(data);
      // Money is a 64-bit count of 1/10000 in two halves. The high half goes through uint32 so
      // that its sign bits do not spread before the shift; the final cast brings the sign back.
      // High 0 and low 12345 give 1.2345; high -1 and low 0xFFFFD8F0 give -10000 units, or -1.0.
      const auto units = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(money.mnyhigh)) << 32) | money.mnylow);
      return static_cast<double>(units) / 10000.0;
    }
    case SYBMONEY4: return static_cast<double>(read_as<DBMONEY4>(data).mny4) / 10000.0;
    case SYBDECIMAL:
    case SYBNUMERIC: return decimal_value(data);
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNVARCHAR:
    case SYBNTEXT: return lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    case SYBDATETIME: {
      const auto value = read_as<DBDATETIME>(data);
      // dttime counts ticks of 1/300 second since midnight, unlike the 100 ns units of the newer
      // types.
      return datetime_from_ticks(value.dtdays, static_cast<std::uint32_t>(value.dttime));
    }
    case SYBDATETIME4: {
      const auto value = read_as<DBDATETIME4>(data);
      return smalldatetime_from_minutes(value.days, value.minutes);
    }
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: return datetimeall_value(read_as<DBDATETIMEALL>(data), dbcoltype(process, column));
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE: return MssqlBytes{{data, data + size}};
    default: return MssqlOpaque{};
  }
}

// DB-Library 1.3 reports a column's type converted for the client and
// whether it takes NULL, not the TYPE_INFO byte: the wire type is inferred
// from the two. Character types all arrive as SYBCHAR, so varchar and
// nvarchar (and char and nchar) cannot be told apart; xml arrives as text.
TdsType wire_type(int client_type, bool nullable, bool var_length) {
  switch (client_type) {
    case SYBINT1: return nullable ? TdsType::intn : TdsType::int1;
    case SYBINT2: return nullable ? TdsType::intn : TdsType::int2;
    case SYBINT4: return nullable ? TdsType::intn : TdsType::int4;
    case SYBINT8: return nullable ? TdsType::intn : TdsType::int8;
    case SYBBIT:
    case SYBBITN: return nullable ? TdsType::bitn : TdsType::bit;
    case SYBREAL: return nullable ? TdsType::fltn : TdsType::flt4;
    case SYBFLT8: return nullable ? TdsType::fltn : TdsType::flt8;
    case SYBMONEY: return TdsType::money;
    case SYBMONEY4: return nullable ? TdsType::moneyn : TdsType::money4;
    case SYBDATETIME: return nullable ? TdsType::datetimn : TdsType::datetime;
    case SYBDATETIME4: return nullable ? TdsType::datetimn : TdsType::datetim4;
    case SYBDECIMAL: return TdsType::decimaln;
    case SYBNUMERIC: return TdsType::numericn;
    case SYBMSDATE: return TdsType::daten;
    case SYBMSTIME: return TdsType::timen;
    case SYBMSDATETIME2: return TdsType::datetime2n;
    case SYBMSDATETIMEOFFSET: return TdsType::datetimeoffsetn;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBNVARCHAR: return var_length ? TdsType::nvarchar : TdsType::nchar;
    case SYBTEXT: return TdsType::text;
    case SYBNTEXT: return TdsType::ntext;
    case SYBBINARY:
    case SYBVARBINARY: return var_length ? TdsType::bigvarbinary : TdsType::bigbinary;
    case SYBIMAGE: return TdsType::image;
    case SYBVOID: return TdsType::null;
    default: return tds_type_from_byte(static_cast<std::uint8_t>(client_type)).value_or(TdsType::null);
  }
}

// DB-Library counts columns from 1. A column whose details cannot be read keeps the type null and
// still gets its entry, so positions here go on matching the cells that read_reply fetches.
std::vector<MssqlColumn> result_columns(DBPROCESS* process) {
  std::vector<MssqlColumn> columns;
  const int count = dbnumcols(process);
  for (int column = 1; column <= count; ++column) {
    DBCOL2 info{};
    // Tells dbcolinfo that the larger DBCOL2 is passed; it must be set before the call.
    info.SizeOfStruct = sizeof info;
    TdsType type = TdsType::null;
    if (dbcolinfo(process, CI_REGULAR, column, 0, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
      type = wire_type(info.Type, info.Null != 0, info.VarLength != 0);
    }
    const char* name = dbcolname(process, column);
    columns.push_back({name != nullptr ? name : "", type});
  }
  return columns;
}

// nvarchar(n) counts UTF-16 units: a character past U+FFFF takes two.
std::string nvarchar_declaration(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    units += next.scalar > 0xFFFF ? 2 : 1;
    offset += next.length;
  }
  // 4000 units is the most nvarchar(n) can declare. 3999 letters and one emoji make 4001 units, so
  // they get nvarchar(max) although they are 4000 characters.
  return units > 4000 ? "nvarchar(max)" : "nvarchar(4000)";
}

// Gives each parameter kind its SQL type in the declaration list. The types here must fit those
// bind_param sends; a new ParamValue alternative needs an entry in both.
struct ParamDeclaration {
  std::string operator()(const ParamJson& value) const { return nvarchar_declaration(value.text); }
  std::string operator()(const ParamNull&) const { return "nvarchar(4000)"; }
  std::string operator()(const std::string& value) const { return nvarchar_declaration(value); }
  std::string operator()(std::int64_t) const { return "bigint"; }
  std::string operator()(double) const { return "float(53)"; }
  std::string operator()(bool) const { return "bit"; }
  std::string operator()(const std::chrono::year_month_day&) const { return "date"; }
  std::string operator()(const ParamTimestamp&) const { return "datetime2"; }
};

// Days are negative before 1900-01-01, and 1900-01-02 is day 1. The time is cut to units of 100
// ns, so one second is 10000000 and a remainder below 100 ns is lost.
DBDATETIMEALL datetimeall_of(const std::chrono::year_month_day& date, std::chrono::nanoseconds time_of_day,
                             bool has_time) {
  DBDATETIMEALL value{};
  const auto days = std::chrono::sys_days(date) - std::chrono::sys_days(std::chrono::year{1900} / 1 / 1);
  value.date = static_cast<DBINT>(days.count());
  value.time = static_cast<DBUBIGINT>(time_of_day.count() / 100);
  value.time_prec = 7;
  value.has_date = 1;
  value.has_time = has_time ? 1 : 0;
  return value;
}

// Binds one value; `storage` keeps the bytes alive until the call is sent.
RETCODE bind_param(DBPROCESS* process, const std::string& name, const ParamValue& param,
                   std::vector<std::vector<BYTE>>& storage) {
  // Returns the inner vector's buffer. When storage grows, the inner vectors are moved and their
  // buffers stay where they are, so pointers already handed to dbrpcparam remain valid. The caller
  // must keep storage until dbrpcsend has run.
  auto keep = [&](const void* data, std::size_t size) {
    storage.emplace_back(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    return storage.back().data();
  };
  // As SYBVARCHAR, DB-Library sends a text too long for nvarchar(4000) as
  // varchar in the server's code page, cut at 8000 bytes; SYBNTEXT goes out
  // as nvarchar(max), UTF-16 and whole.
  auto text = [&](std::string_view value) {
    BYTE* bytes = keep(value.data(), value.size());
    return dbrpcparam(process, name.c_str(), 0, SYBNTEXT, -1, static_cast<DBINT>(value.size()), bytes);
  };
  if (const auto* json = std::get_if<ParamJson>(&param)) return text(json->text);
  // A NULL carries no type of its own; it goes out as a varchar of length 0 with no data, under
  // the nvarchar(4000) that ParamDeclaration gives it.
  if (std::holds_alternative<ParamNull>(param)) return dbrpcparam(process, name.c_str(), 0, SYBVARCHAR, -1, 0, nullptr);
  if (const auto* value = std::get_if<std::string>(&param)) return text(*value);
  if (const auto* value = std::get_if<std::int64_t>(&param)) {
    return dbrpcparam(process, name.c_str(), 0, SYBINT8, -1, -1, keep(value, sizeof *value));
  }
  if (const auto* value = std::get_if<double>(&param)) {
    return dbrpcparam(process, name.c_str(), 0, SYBFLT8, -1, -1, keep(value, sizeof *value));
  }
  if (const auto* value = std::get_if<bool>(&param)) {
    const DBBIT bit = *value ? 1 : 0;
    return dbrpcparam(process, name.c_str(), 0, SYBBIT, -1, -1, keep(&bit, sizeof bit));
  }
  if (const auto* value = std::get_if<std::chrono::year_month_day>(&param)) {
    const DBDATETIMEALL date = datetimeall_of(*value, {}, false);
    return dbrpcparam(process, name.c_str(), 0, SYBMSDATE, -1, -1, keep(&date, sizeof date));
  }
  // The last alternative left: std::get throws if ParamValue gains another kind that is not
  // handled above.
  const auto& stamp = std::get<ParamTimestamp>(param);
  const DBDATETIMEALL value = datetimeall_of(stamp.date, stamp.time_of_day, true);
  return dbrpcparam(process, name.c_str(), 0, SYBMSDATETIME2, -1, -1, keep(&value, sizeof value));
}

}  // namespace

// Builds the @params text of sp_executesql. Names count from 1 in the order of the values: a text
// and an integer give "@P1 nvarchar(4000), @P2 bigint". run_executesql binds the values under the
// same names.
std::string mssql_param_declarations(const std::vector<ParamValue>& params) {
  std::string declarations;
  for (std::size_t index = 0; index < params.size(); ++index) {
    if (index > 0) declarations += ", ";
    declarations += fmt::format("@P{} {}", index + 1, std::visit(ParamDeclaration{}, params[index]));
  }
  return declarations;
}

// DB-Library sends a text of length 0 as NULL, so an empty string is set again inside the
// statement. For the values "a" and "" the text starts with "SET @P2 = N''; " and the caller's SQL
// follows unchanged.
std::string mssql_statement_text(std::string_view sql, const std::vector<ParamValue>& params) {
  std::string text;
  for (std::size_t index = 0; index < params.size(); ++index) {
    const auto* value = std::get_if<std::string>(&params[index]);
    if (value != nullptr && value->empty()) text += fmt::format("SET @P{} = N''; ", index + 1);
  }
  text += sql;
  return text;
}

// Takes over both the process and the diagnostics. From the moment the user data is set, the
// handlers find this object through the process and no longer need opening_diagnostics. The
// starting database is stored so that the first change note has a name to compare with.
MssqlConnection::MssqlConnection(DBPROCESS* process, std::unique_ptr<Diagnostics> diagnostics)
    : process_(process), diagnostics_(std::move(diagnostics)) {
  diagnostics_->process = process_;
  dbsetuserdata(process_, reinterpret_cast<BYTE*>(diagnostics_.get()));
  dbsetinterrupt(process_, cancel_asked, cancel_now);
  if (const char* name = dbname(process_)) diagnostics_->database = name;
}

// The user data is cleared first, so that a handler called during dbclose does not write into the
// diagnostics of a connection being destroyed.
MssqlConnection::~MssqlConnection() {
  dbsetuserdata(process_, nullptr);
  dbclose(process_);
}

MssqlResult<std::unique_ptr<MssqlConnection>> MssqlConnection::open(const MssqlClientConfig& config,
                                                                    const std::optional<std::string>& start_statement,
                                                                    std::chrono::seconds limit) {
  // Checked before the library is touched, so an unknown host is reported without waiting for a
  // login.
  if (auto error = unresolvable(config.host)) return Unexpected(std::move(*error));
  initialise_library();
  std::unique_ptr<LOGINREC, LoginDeleter> login(dblogin());
  if (!login) return Unexpected(plain_error(MssqlErrorKind::protocol, "could not allocate a login"));
  DBSETLUSER(login.get(), config.user_name.c_str());
  DBSETLPWD(login.get(), config.password.c_str());
  DBSETLAPP(login.get(), config.application_name.c_str());
  // Makes FreeTDS convert texts to UTF-8 on the client's side, which the string handling in this
  // driver expects.
  DBSETLCHARSET(login.get(), "UTF-8");
  DBSETLVERSION(login.get(), DBVERSION_74);
  // Lets the connection carry bulk loads (imports).
  BCP_SETL(login.get(), TRUE);
  if (config.database) DBSETLDBNAME(login.get(), config.database->c_str());
  dbsetlogintime(static_cast<int>(limit.count()));
  // The handlers' waits wake every second so that a cancel is seen.
  dbsettime(1);

  auto diagnostics = std::make_unique<Diagnostics>();
  diagnostics->logging_in = true;
  // Must be set before dbopen and cleared right after it. A failed login frees the diagnostics
  // when open returns, and a pointer left here would then dangle.
  opening_diagnostics = diagnostics.get();
  const std::string address = fmt::format("{}:{}", config.host, config.port);
  // With a section, FreeTDS looks the connection up under that name in its settings; without one,
  // host:port is enough to connect.
  const std::string& server = config.section ? config.section->name() : address;
  DBPROCESS* process = dbopen(login.get(), server.c_str());
  opening_diagnostics = nullptr;
  diagnostics->logging_in = false;
  if (process == nullptr)
    return Unexpected(login_failure(error_or(*diagnostics, "could not connect"), config, address));
  std::unique_ptr<MssqlConnection> connection(new MssqlConnection(process, std::move(diagnostics)));
  // Drops the notices of the login, and below those of the start statement, so the first
  // take_messages shows only what the user's own requests caused.
  connection->diagnostics_->messages.clear();
  if (start_statement) {
    // On failure the unique_ptr closes the connection again, so a caller never gets a session
    // whose start statement did not run.
    if (auto started = connection->run_batch(*start_statement, {}); !started) return Unexpected(started.error());
    connection->diagnostics_->messages.clear();
  }
  return connection;
}

MssqlResult<void> MssqlConnection::run_batch(std::string_view sql, const MssqlReplyReader& reader) {
  diagnostics_->error.reset();
  dbcancel(process_);  // what an abandoned reply left unread
  // dbcmd needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (dbcmd(process_, text.c_str()) == FAIL || dbsqlsend(process_) == FAIL) {
    return Unexpected(error_or(*diagnostics_, "could not send the batch"));
  }
  return read_reply(reader);
}

MssqlResult<void> MssqlConnection::run_executesql(std::string_view sql, const std::vector<ParamValue>& params,
                                                  const MssqlReplyReader& reader) {
  diagnostics_->error.reset();
  dbcancel(process_);
  // Must live until dbrpcsend has returned, as the bound parameters point into it.
  std::vector<std::vector<BYTE>> storage;
  const std::string declarations = mssql_param_declarations(params);
  // The order is fixed by sp_executesql: the statement, then the declarations, then the values.
  // The && chain stops at the first failure, and the loop below does not start once bound is
  // false.
  bool bound = dbrpcinit(process_, "sp_executesql", 0) == SUCCEED &&
               bind_param(process_, "@stmt", mssql_statement_text(sql, params), storage) == SUCCEED &&
               bind_param(process_, "@params", declarations, storage) == SUCCEED;
  for (std::size_t index = 0; bound && index < params.size(); ++index) {
    bound = bind_param(process_, fmt::format("@P{}", index + 1), params[index], storage) == SUCCEED;
  }
  if (!bound || dbrpcsend(process_) == FAIL) return Unexpected(error_or(*diagnostics_, "could not send the call"));
  return read_reply(reader);
}

// After a cancel the rest of the reply is drained, so that the session is
// ready for its next request.
MssqlResult<void> MssqlConnection::cancelled() {
  diagnostics_->error.reset();
  dbcancel(process_);
  return {};
}

// Walks the whole reply: one dbresults step per statement result, and within it all rows. Whenever
// a library call fails, the cancel flag is looked at before the error, so that a cancelled request
// does not end as a failed one.
MssqlResult<void> MssqlConnection::read_reply(const MssqlReplyReader& reader) {
  if (dbsqlok(process_) == FAIL) {
    if (diagnostics_->cancel_requested) return cancelled();
    return Unexpected(error_or(*diagnostics_, "the server refused the request"));
  }
  std::size_t result_index = 0;
  for (RETCODE status = dbresults(process_); status != NO_MORE_RESULTS; status = dbresults(process_)) {
    if (status == FAIL && diagnostics_->cancel_requested) return cancelled();
    if (status == FAIL) return Unexpected(error_or(*diagnostics_, "reading the reply failed"));
    // dbresults can succeed although the server has already sent an error, so the handler's record
    // is checked before columns or rows are passed on.
    if (diagnostics_->error) {
      dbcancel(process_);
      return Unexpected(error_or(*diagnostics_, ""));
    }
    // A result without columns, such as an UPDATE, has no rows to read and does not raise
    // result_index: SELECT, UPDATE, SELECT gives the reader the indexes 0 and 1.
    if (dbnumcols(process_) > 0) {
      const std::vector<MssqlColumn> columns = result_columns(process_);
      // When the reader returns false, reading stops with success and the rest of the reply stays
      // unread; the dbcancel at the start of the next request clears it.
      if (reader.on_columns && !reader.on_columns(result_index, columns)) return {};
      for (STATUS row = dbnextrow(process_); row != NO_MORE_ROWS; row = dbnextrow(process_)) {
        if (row == FAIL && diagnostics_->cancel_requested) return cancelled();
        if (row == FAIL) return Unexpected(error_or(*diagnostics_, "reading a row failed"));
        // Rows already in the buffer arrive without a wait, so the handlers may not be asked; this
        // check ends a fast, large result soon after a cancel.
        if (diagnostics_->cancel_requested) return cancelled();
        // Passes over the rows of COMPUTE clauses, whose columns do not match the list read above.
        if (row != REG_ROW) continue;
        std::vector<MssqlValue> values;
        values.reserve(columns.size());
        for (std::size_t column = 0; column < columns.size(); ++column) {
          values.push_back(cell_value(process_, static_cast<int>(column) + 1, columns[column].type));
        }
        if (reader.on_row && !reader.on_row(result_index, columns, std::move(values))) return {};
      }
      ++result_index;
    }
    // An error may also arrive after the rows, for example when a conversion fails halfway. Rows
    // already delivered stay with the reader, and the request still ends as failed.
    if (diagnostics_->error) {
      dbcancel(process_);
      return Unexpected(error_or(*diagnostics_, ""));
    }
    if (dbiscount(process_) && reader.on_count) reader.on_count(static_cast<std::uint64_t>(dbcount(process_)));
  }
  // Catches a database change that no informational message followed.
  note_database_change(*diagnostics_);
  if (diagnostics_->error) return Unexpected(error_or(*diagnostics_, ""));
  return {};
}

namespace {

// A bulk value as DB-Library's host variable: its type, bytes and length (0
// for NULL).
struct BulkHostValue {
  int type = SYBCHAR;
  std::vector<BYTE> bytes;
  bool null = false;
};

template <class T>
std::vector<BYTE> host_bytes(const T& value) {
  std::vector<BYTE> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

std::vector<BYTE> utf16le_bytes(const std::vector<BYTE>& utf8) {
  std::vector<BYTE> out;
  // Two bytes out per byte in is the upper limit for valid UTF-8: one byte becomes two, and four
  // bytes become a surrogate pair of four.
  out.reserve(utf8.size() * 2);
  const auto unit = [&](std::uint32_t code) {
    out.push_back(static_cast<BYTE>(code & 0xff));
    out.push_back(static_cast<BYTE>(code >> 8));
  };
  for (char32_t scalar : utf8_scalars(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()))) {
    if (scalar >= 0x10000) {
      // Splits a character past U+FFFF into a surrogate pair. U+1F600 leaves 0xF600: the high unit
      // is 0xD800 + 0x3D = 0xD83D, the low unit 0xDC00 + 0x200 = 0xDE00, written as 3D D8 00 DE.
      const std::uint32_t rest = static_cast<std::uint32_t>(scalar) - 0x10000;
      unit(0xd800 + (rest >> 10));
      unit(0xdc00 + (rest & 0x3ff));
    } else {
      unit(static_cast<std::uint32_t>(scalar));
    }
  }
  return out;
}

std::int32_t days_from_1900(const MssqlDate& date) {
  using namespace std::chrono;
  const sys_days day{year_month_day{year(date.year), month(date.month), std::chrono::day(date.day)}};
  const sys_days origin{year_month_day{year(1900), month(1), std::chrono::day(1)}};
  return static_cast<std::int32_t>((day - origin).count());
}

// Without a time only the date part is marked present, which is the form for SYBMSDATE. 01:02:03
// is 3723 seconds, or 37230000000 units of 100 ns; nanoseconds below 100 are cut off.
DBDATETIMEALL datetime_all(const MssqlDate& date, const std::optional<MssqlTime>& time) {
  DBDATETIMEALL all{};
  all.date = days_from_1900(date);
  all.has_date = 1;
  if (time) {
    all.time = (static_cast<DBUBIGINT>(time->hour) * 3600 + time->minute * 60 + time->second) * 10000000ULL +
               time->nanos / 100;
    all.time_prec = 7;
    all.has_time = 1;
  }
  return all;
}

// Chooses the host type by the value's own kind, without looking at the target column; DB-Library
// converts between the two while loading. Only the unicode flag of the column matters later, in
// bulk_insert.
BulkHostValue bulk_host_value(const MssqlBulkValue& value) {
  struct Visitor {
    BulkHostValue operator()(std::monostate) const { return {SYBCHAR, {}, true}; }
    BulkHostValue operator()(MssqlBit bit) const { return {SYBBIT, {static_cast<BYTE>(bit.value ? 1 : 0)}}; }
    BulkHostValue operator()(std::uint8_t number) const { return {SYBINT1, {number}}; }
    BulkHostValue operator()(std::int16_t number) const { return {SYBINT2, host_bytes(number)}; }
    BulkHostValue operator()(std::int32_t number) const { return {SYBINT4, host_bytes(number)}; }
    BulkHostValue operator()(std::int64_t number) const { return {SYBINT8, host_bytes(number)}; }
    BulkHostValue operator()(float number) const { return {SYBREAL, host_bytes(number)}; }
    BulkHostValue operator()(double number) const { return {SYBFLT8, host_bytes(number)}; }
    BulkHostValue operator()(const MssqlDecimal& decimal) const {
      DBNUMERIC numeric{};
      // The full 38 digits are declared for each value, which makes the magnitude 16 bytes
      // whatever its size.
      numeric.precision = 38;
      numeric.scale = decimal.scale;
      numeric.array[0] = decimal.value < 0 ? 1 : 0;
      MssqlUint128 magnitude = static_cast<MssqlUint128>(decimal.value < 0 ? -decimal.value : decimal.value);
      // Fills the magnitude from its last byte, as the library keeps it big-endian behind the
      // sign: 300 puts 44 in array[16], 1 in array[15] and zeros before them.
      for (int at = 16; at >= 1; --at) {
        numeric.array[at] = static_cast<BYTE>(magnitude & 0xff);
        magnitude >>= 8;
      }
      return {SYBDECIMAL, host_bytes(numeric)};
    }
    BulkHostValue operator()(const std::string& text) const { return {SYBCHAR, {text.begin(), text.end()}}; }
    // DB-Library has no host type of its own for a GUID: its text converts.
    BulkHostValue operator()(const MssqlGuid& guid) const {
      const std::string text = mssql_guid_text(guid);
      return {SYBCHAR, {text.begin(), text.end()}};
    }
    BulkHostValue operator()(const MssqlDate& date) const {
      return {SYBMSDATE, host_bytes(datetime_all(date, std::nullopt))};
    }
    BulkHostValue operator()(const MssqlDateTime& stamp) const {
      return {SYBMSDATETIME2, host_bytes(datetime_all(stamp.date, stamp.time))};
    }
    BulkHostValue operator()(const MssqlDatetimeTicks& ticks) const {
      DBDATETIME value{};
      value.dtdays = ticks.days;
      value.dttime = ticks.ticks;
      return {SYBDATETIME, host_bytes(value)};
    }
    BulkHostValue operator()(const std::vector<std::uint8_t>& bytes) const { return {SYBBINARY, bytes}; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// Sends rows through the bulk-copy interface and returns the number bcp_done reports. Values are
// converted and bound anew for each row, then sent. The first failure ends the load with bcp_done,
// and since only the first error is kept, a later one from that call does not replace the cause.
MssqlResult<std::uint64_t> MssqlConnection::bulk_insert(std::string_view table,
                                                        const std::vector<MssqlBulkColumn>& columns,
                                                        const std::vector<std::vector<MssqlBulkValue>>& rows) {
  diagnostics_->error.reset();
  dbcancel(process_);
  const std::string name(table);
  if (bcp_init(process_, name.c_str(), nullptr, nullptr, DB_IN) == FAIL) {
    return Unexpected(error_or(*diagnostics_, "could not start the bulk load"));
  }
  // Gives bcp_bind a real address for a value without bytes, as data() of an empty vector may be
  // null.
  static BYTE empty = 0;
  for (const auto& row : rows) {
    // bcp_bind stores addresses and bcp_sendrow reads through them, so the row's values have to
    // outlive the send. The UTF-16 conversion below replaces the bytes and therefore comes before
    // the address is taken.
    std::vector<BulkHostValue> values;
    values.reserve(row.size());
    for (const MssqlBulkValue& value : row) values.push_back(bulk_host_value(value));
    for (std::size_t at = 0; at < values.size() && at < columns.size(); ++at) {
      BulkHostValue& host = values[at];
      // DB-Library copies a text's bytes as they are: Unicode columns get UTF-16.
      if (columns[at].unicode && host.type == SYBCHAR && !host.null) host.bytes = utf16le_bytes(host.bytes);
      BYTE* address = host.bytes.empty() ? &empty : host.bytes.data();
      // DB-Library's fixed-size host types take -1 as their length, the
      // others their size in bytes; a length of 0 is NULL.
      const bool fixed = host.type == SYBINT1 || host.type == SYBINT2 || host.type == SYBINT4 || host.type == SYBINT8 ||
                         host.type == SYBREAL || host.type == SYBFLT8 || host.type == SYBBIT ||
                         host.type == SYBDATETIME || host.type == SYBMSDATE;
      const bool sized = !fixed;
      const DBINT length = host.null ? 0 : sized ? static_cast<DBINT>(host.bytes.size()) : -1;
      if (bcp_bind(process_, address, 0, length, nullptr, -1, host.type, columns[at].ordinal) == FAIL) {
        bcp_done(process_);
        return Unexpected(error_or(*diagnostics_, "could not bind a bulk-load value"));
      }
    }
    if (bcp_sendrow(process_) == FAIL) {
      bcp_done(process_);
      return Unexpected(error_or(*diagnostics_, "the server refused a bulk-load row"));
    }
  }
  const DBINT copied = bcp_done(process_);
  // bcp_done gives -1 on failure. The stored error is checked too, as the server may reject rows
  // only when the load is closed, for example on a constraint.
  if (copied < 0 || diagnostics_->error) return Unexpected(error_or(*diagnostics_, "the bulk load failed"));
  return static_cast<std::uint64_t>(copied);
}

// Only raises the flag and does not wait. A request waiting for the server sees it within about a
// second, one reading rows at the next row.
void MssqlConnection::cancel() { diagnostics_->cancel_requested = true; }

// To be called before the next request once a cancel was asked; otherwise that request ends as
// cancelled too.
void MssqlConnection::reset_cancel() { diagnostics_->cancel_requested = false; }

// Hands over the messages collected so far and leaves an empty list, so each message is given out
// once.
std::vector<std::string> MssqlConnection::take_messages() { return std::exchange(diagnostics_->messages, {}); }

bool MssqlConnection::is_dead() const { return dbdead(process_) != 0; }

}  // namespace pelmar
