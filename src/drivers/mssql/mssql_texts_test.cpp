/*
 * Pins the exact texts and settings that the SQL Server driver derives from plain values: error
 * messages, connection options, type names, notes on session changes and rewritten statements. The
 * tests mainly walk tables of inputs and expected results, using EXPECT for the comparison so that
 * one wrong row does not hide the others. ASSERT guards the places where a missing value would be
 * dereferenced next. Strings are compared whole, so a change of wording in the driver has to be
 * made here as well.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mssql/mssql_client.hpp"
#include "drivers/mssql/mssql_config.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mssql/mssql_env_change.hpp"
#include "drivers/mssql/mssql_errors.hpp"
#include "drivers/mssql/mssql_type_text.hpp"

namespace pelmar {
namespace {

// Sets only the kind and the text; tests of server and routing errors fill in the further fields
// themselves.
MssqlClientError client_error(MssqlErrorKind kind, std::string text) {
  MssqlClientError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

// Covers the errors raised by the client itself. Only io and tls count as a failed connection
// during normal work; the other kinds listed are query errors.
TEST(MssqlErrors, ClientErrorsReachTheUserInTheClientsWords) {
  struct Case {
    MssqlClientError error;
    std::string_view text;
    ErrorKind kind;
  };
  // A routing error has no text of its own: its message is built from host and port, here
  // `other.example:11000`.
  MssqlClientError routing = client_error(MssqlErrorKind::routing, "");
  routing.routing_host = "other.example";
  routing.routing_port = 11000;
  const Case cases[] = {
      {client_error(MssqlErrorKind::io, "Connection reset by peer"),
       "An error occured during the attempt of performing I/O: Connection reset by peer", ErrorKind::connectionFailed},
      {client_error(MssqlErrorKind::tls, "certificate verify failed"),
       "Error forming TLS connection: certificate verify failed", ErrorKind::connectionFailed},
      {client_error(MssqlErrorKind::protocol, "bad token"), "Protocol error: bad token", ErrorKind::queryError},
      {client_error(MssqlErrorKind::encoding, "x"), "Encoding error: x", ErrorKind::queryError},
      {client_error(MssqlErrorKind::conversion, "x"), "Conversion error: x", ErrorKind::queryError},
      {client_error(MssqlErrorKind::utf8, ""), "UTF-8 error", ErrorKind::queryError},
      {client_error(MssqlErrorKind::utf16, ""), "UTF-16 error", ErrorKind::queryError},
      {client_error(MssqlErrorKind::parse_int, "invalid digit"), "Error parsing an integer: invalid digit",
       ErrorKind::queryError},
      {client_error(MssqlErrorKind::bulk_input, "x"), "BULK UPLOAD input failure: x", ErrorKind::queryError},
      {routing, "Server requested a connection to an alternative address: `other.example:11000`",
       ErrorKind::queryError},
  };
  for (const Case& entry : cases) {
    AppError converted = app_error_from_mssql(entry.error);
    EXPECT_EQ(converted.message, entry.text);
    EXPECT_EQ(converted.kind, entry.kind) << entry.text;
    // The db part is reserved for errors that the server numbered, so none of these may have one.
    EXPECT_FALSE(converted.db);
    EXPECT_FALSE(converted.detail);
    // While connecting, the same error keeps its words, but every kind becomes connectionFailed.
    AppError on_connect = connect_error_from_mssql(entry.error);
    EXPECT_EQ(on_connect.kind, ErrorKind::connectionFailed);
    EXPECT_EQ(on_connect.message, entry.text);
  }
}

// Checks both forms of a server error: the message, which repeats the fields as they came, and db,
// which holds them cleaned up.
TEST(MssqlErrors, ServerErrorsCarryTheirNumbersInDb) {
  MssqlClientError error = client_error(MssqlErrorKind::server, "");
  error.server = {"Divide by zero error encountered.", "srv", "  ", 0, 8134, 1, 16};
  AppError converted = app_error_from_mssql(error);
  EXPECT_EQ(converted.kind, ErrorKind::queryError);
  EXPECT_EQ(converted.message,
            "Token error: 'Divide by zero error encountered.' on server srv executing    on line 0 (code: 8134, "
            "state: 1, class: 16)");
  ASSERT_TRUE(converted.db);
  EXPECT_EQ(converted.db->number, 8134);
  EXPECT_EQ(converted.db->state, 1);
  EXPECT_EQ(converted.db->error_class, 16);
  EXPECT_FALSE(converted.db->procedure);
  EXPECT_FALSE(converted.db->line);

  // With real values, db has the procedure without its surrounding blanks and the line as a
  // number.
  error.server.procedure = " p_load ";
  error.server.line = 12;
  converted = app_error_from_mssql(error);
  EXPECT_EQ(converted.db->procedure, "p_load");
  EXPECT_EQ(converted.db->line, 12U);
  // The connect form drops db even for a numbered server error.
  EXPECT_FALSE(connect_error_from_mssql(error).db);
}

// Host, port and user are fixed so that tests can check that they arrive unchanged. Password and
// database stay unset on purpose: their defaults are tested too.
ConnectParams params_with(TlsMode mode, std::optional<std::string> ca_path, bool trust_all) {
  ConnectParams params;
  params.engine = Engine::mssql;
  params.host = "db.example";
  params.port = 1500;
  params.user_name = "sa";
  params.tls.mode = mode;
  params.tls.ca_path = std::move(ca_path);
  params.tls.trust_server_certificate = trust_all;
  return params;
}

// The mode alone decides the encryption: off for disable, on for prefer, required for the rest.
// The trust depends on the other two inputs: trusting all wins, then a CA file, then the system's
// roots.
TEST(MssqlConfig, TlsModeAndTrustChooseEncryptionAndCertificates) {
  struct Case {
    TlsMode mode;
    std::optional<std::string> ca_path;
    bool trust_all;
    MssqlEncryption encryption;
    MssqlTrust trust;
  };
  // The extension is matched without regard to case, as ca.PEM shows. In the last row ca.cer is
  // accepted only because trusting all certificates leaves the path unused.
  const Case cases[] = {
      {TlsMode::disable, {}, false, MssqlEncryption::off, MssqlTrust::system_roots},
      {TlsMode::prefer, {}, false, MssqlEncryption::on, MssqlTrust::system_roots},
      {TlsMode::require, {}, true, MssqlEncryption::required, MssqlTrust::all},
      {TlsMode::verify_ca, "C:\\certs\\ca.PEM", false, MssqlEncryption::required, MssqlTrust::ca_file},
      {TlsMode::verify_full, "/etc/ssl/ca.der", false, MssqlEncryption::required, MssqlTrust::ca_file},
      {TlsMode::verify_full, "ca.crt", false, MssqlEncryption::required, MssqlTrust::ca_file},
      {TlsMode::require, "ca.cer", true, MssqlEncryption::required, MssqlTrust::all},
  };
  for (const Case& entry : cases) {
    auto config = build_mssql_config(params_with(entry.mode, entry.ca_path, entry.trust_all));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->encryption, entry.encryption);
    EXPECT_EQ(config->trust, entry.trust);
    EXPECT_EQ(config->application_name, "Pelmar");
    EXPECT_EQ(config->host, "db.example");
    EXPECT_EQ(config->port, 1500);
    // An unset password becomes an empty one, whereas an unset database stays absent.
    EXPECT_EQ(config->password, "");
    EXPECT_FALSE(config->database);
  }
  // Only the file name's own extension counts. A bare .pem is a name without one, and the dots in
  // /certs.d/ca and C:\certs.pem\ca belong to directories, so both kinds of separator must be
  // understood.
  for (std::string_view refused : {"ca.cer", "ca", ".pem", "/certs.d/ca", "C:\\certs.pem\\ca"}) {
    auto config = build_mssql_config(params_with(TlsMode::require, std::string(refused), false));
    ASSERT_FALSE(config) << refused;
    EXPECT_EQ(config.error().kind, ErrorKind::connectionFailed);
    EXPECT_EQ(config.error().message,
              "TLS: SQL Server needs the CA certificate as a .pem, .crt or .der file — " + std::string(refused));
  }
  ConnectParams with_database = params_with(TlsMode::disable, {}, false);
  with_database.database = "shop";
  with_database.password = "pw";
  EXPECT_EQ(build_mssql_config(with_database)->database, "shop");
  EXPECT_EQ(build_mssql_config(with_database)->password, "pw");
}

// All three modes that demand encryption must fail with kTlsUnavailable instead of connecting in
// plain text. Trusting all certificates and giving no CA path rules out the certificate file as
// the cause.
TEST(MssqlConfig, RequiredEncryptionIsRefusedRatherThanDroppedSilently) {
  for (TlsMode mode : {TlsMode::require, TlsMode::verify_ca, TlsMode::verify_full}) {
    auto driver = connect_mssql(params_with(mode, {}, true));
    ASSERT_FALSE(driver);
    EXPECT_EQ(driver.error().kind, ErrorKind::connectionFailed);
    EXPECT_EQ(driver.error().message, kTlsUnavailable);
  }
}

// Zero gives no statement, just like an unset value; sent to the server, LOCK_TIMEOUT 0 would mean
// not waiting for locks at all. The upper bound is the largest 32-bit int, so 3000000000 becomes
// 2147483647.
TEST(MssqlConfig, LockTimeoutStatementIsCappedAndSkippedWhenUnset) {
  const std::pair<std::optional<std::uint64_t>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {5000, "SET LOCK_TIMEOUT 5000"},
      {3000000000, "SET LOCK_TIMEOUT 2147483647"},
  };
  for (const auto& [lock_timeout, statement] : cases) {
    SessionDefaults defaults;
    defaults.lock_timeout_ms = lock_timeout;
    // Set to a different number to show that it has no influence on the lock statement.
    defaults.statement_timeout_ms = 100;
    EXPECT_EQ(mssql_lock_timeout_statement(defaults), statement);
  }
}

// The catalog gives lengths in bytes, and the n types use two per character: nvarchar with 100
// becomes nvarchar(50), varbinary with 16 stays at 16. A length of -1 is written as max.
TEST(MssqlTypeText, CatalogNumbersBecomeTheDeclaredSuffix) {
  struct Case {
    std::string_view name;
    std::int16_t max_length;
    std::uint8_t precision;
    std::uint8_t scale;
    std::string_view text;
  };
  // The name keeps its case. Float shows its precision only when it is not the default 53, the
  // time types with a chosen scale show that scale even when it is 0, and types without a suffix
  // ignore all three numbers.
  const Case cases[] = {
      {"NVARCHAR", 100, 0, 0, "NVARCHAR(50)"},
      {"nvarchar", -1, 0, 0, "nvarchar(max)"},
      {"varchar", -1, 0, 0, "varchar(max)"},
      {"varbinary", 16, 0, 0, "varbinary(16)"},
      {"nchar", 20, 0, 0, "nchar(10)"},
      {"binary", 8, 0, 0, "binary(8)"},
      {"decimal", 9, 10, 0, "decimal(10,0)"},
      {"numeric", 9, 18, 2, "numeric(18,2)"},
      {"float", 8, 53, 0, "float"},
      {"float", 4, 24, 0, "float(24)"},
      {"real", 4, 24, 0, "real"},
      {"time", 5, 16, 0, "time(0)"},
      {"datetime2", 8, 27, 7, "datetime2(7)"},
      {"datetimeoffset", 10, 34, 7, "datetimeoffset(7)"},
      {"datetime", 8, 23, 3, "datetime"},
      {"smalldatetime", 4, 16, 0, "smalldatetime"},
      {"char", 0, 0, 0, "char(0)"},
      {"int", 4, 10, 0, "int"},
      {"uniqueidentifier", 16, 0, 0, "uniqueidentifier"},
      {"", 0, 0, 0, ""},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(format_mssql_type(entry.name, entry.max_length, entry.precision, entry.scale), entry.text);
  }
}

// Each kind uses only its own fields: old and new value for the first three, host and port for
// routing, none for the transactions. A collation without an old value reads "changed to" instead
// of "change from".
TEST(MssqlEnvChange, NotesAreTheClientsWords) {
  const std::pair<MssqlEnvChange, std::string_view> cases[] = {
      {{MssqlEnvChangeKind::database, "old", "other", "", 0}, "Database change from 'old' to 'other'"},
      {{MssqlEnvChangeKind::packet_size, "4096", "8000", "", 0}, "Packet size change from '4096' to '8000'"},
      {{MssqlEnvChangeKind::collation, "", "0904d00034", "", 0}, "SQL collation changed to 0904d00034"},
      {{MssqlEnvChangeKind::collation, "a", "b", "", 0}, "SQL collation change from a to b"},
      {{MssqlEnvChangeKind::transaction_begun, "", "", "", 0}, "Begin transaction"},
      {{MssqlEnvChangeKind::transaction_committed, "", "", "", 0}, "Commit transaction"},
      {{MssqlEnvChangeKind::transaction_rolled_back, "", "", "", 0}, "Rollback transaction"},
      {{MssqlEnvChangeKind::transaction_defected, "", "", "", 0}, "Defect transaction"},
      {{MssqlEnvChangeKind::routing, "", "", "h", 1500}, "Server requested routing to a new address: h:1500"},
  };
  for (const auto& [change, text] : cases) EXPECT_EQ(env_change_text(change), text);
}

// An empty text would reach the server as NULL: it is set inside the
// statement instead, on the statement's first line.
TEST(MssqlStatementText, EmptyTextsAreSetInTheStatement) {
  // The statement itself never varies; only the parameters decide what is put in front of it.
  struct Case {
    std::vector<ParamValue> params;
    std::string expected;
  };
  // Parameter numbers are positions counted from 1. In the last case the second and fourth are
  // empty texts and get a SET each, while the 0 and the real null at positions 1 and 3 are left
  // alone.
  const Case cases[] = {
      {{}, "SELECT @P1"},
      {{ParamValue(std::string("a"))}, "SELECT @P1"},
      {{ParamValue(std::string())}, "SET @P1 = N''; SELECT @P1"},
      {{ParamValue(std::int64_t{0}), ParamValue(std::string()), ParamValue(ParamNull{}), ParamValue(std::string())},
       "SET @P2 = N''; SET @P4 = N''; SELECT @P1"},
  };
  for (const Case& test : cases) EXPECT_EQ(mssql_statement_text("SELECT @P1", test.params), test.expected);
}

}  // namespace
}  // namespace pelmar
