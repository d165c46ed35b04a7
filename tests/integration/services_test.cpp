// One real exchange with each server of tests/services/run_with_services.sh, through the
// client library the program uses for it. A failure here means the harness, not a
// subsystem, is broken.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <libsecret/secret.h>
#include <libssh/libssh.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "support/service_env.hpp"

namespace pelmar::test {
namespace {

// In seconds. The PostgreSQL, MariaDB, socket and SSH session timeouts take it as it is; the SSH
// channel read wants milliseconds and multiplies it by 1000.
constexpr int kTimeoutSeconds = 10;

// A variable without a value reads as an empty string, so a test that depends on one has to
// require it first.
std::string env(const char* name) { return service_env(name).value_or(""); }
// std::stoi throws on empty or non-numeric text, so require the port variable before calling this.
int env_port(const char* name) { return std::stoi(env(name)); }

// ---- PostgreSQL -------------------------------------------------------------------------

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Blocks until the attempt succeeds or fails. A failed attempt can still yield a non-null
// connection that carries the error text, so callers test PQstatus, not the pointer. The caller's
// sslmode decides whether the CA file matters: "disable" never uses it, "verify-full" does.
PgConn connect_postgres(const char* sslmode) {
  const std::string port = env("PELMAR_PG_PORT");
  const std::string host = env("PELMAR_PG_HOST");
  const std::string user = env("PELMAR_PG_USER");
  const std::string password = env("PELMAR_PG_PASSWORD");
  const std::string ca = env("PELMAR_TLS_CA");
  const std::string timeout = std::to_string(kTimeoutSeconds);
  // Matched with `values` by index, and both must end in nullptr: eight pairs plus the terminator
  // make 9. A new parameter goes at the same position in both arrays and raises both sizes. libpq
  // treats an empty value as not given and falls back to its default.
  const std::array<const char*, 9> keys{
      "host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", "connect_timeout", nullptr};
  const std::array<const char*, 9> values{host.c_str(), port.c_str(), user.c_str(),    password.c_str(), "postgres",
                                          sslmode,      ca.c_str(),   timeout.c_str(), nullptr};
  return PgConn(PQconnectdbParams(keys.data(), values.data(), 0));
}

// The single value of a one-row, one-column query; nullopt (with the error printed) otherwise.
std::optional<std::string> pg_single_value(PGconn* conn, const char* sql) {
  // No null check is needed: PQresultStatus reports a null result as a fatal error, which takes
  // the failure branch below.
  PgResult result(PQexec(conn, sql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return std::nullopt;
  }
  // PQgetvalue points into the result, which is cleared on return, so the text is copied out. An
  // SQL NULL would read as an empty string here.
  return std::string(PQgetvalue(result.get(), 0, 0));
}

// Extensions are installed per database, so the count is about the "postgres" database that
// connect_postgres opens: "1" with hypopg created there, "0" without. A failed query gives
// nullopt, which equals neither.
TEST(ServicesTest, PostgresAnswersAndHasHypopg) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  PgConn conn = connect_postgres("disable");
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(pg_single_value(conn.get(), "select 1"), "1");
  EXPECT_EQ(pg_single_value(conn.get(), "select count(*) from pg_extension where extname = 'hypopg'"), "1");
}

// "verify-full" checks both the certificate chain and the host name, so a successful connection
// already proves the certificate. The query then asks the server about this very backend; "t" is
// the text form of a true boolean.
TEST(ServicesTest, PostgresTlsVerifiesAgainstTheTestCa) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  PELMAR_REQUIRE_SERVICE("PELMAR_TLS_CA");
  PgConn conn = connect_postgres("verify-full");
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(pg_single_value(conn.get(), "select ssl from pg_stat_ssl where pid = pg_backend_pid()"), "t");
}

// ---- MariaDB ----------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct MysqlResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

TEST(ServicesTest, MariadbAnswers) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  // Given null, mysql_init allocates the handle itself. The deleter's mysql_close frees it even
  // when the connection below fails.
  std::unique_ptr<MYSQL, MysqlDeleter> mysql(mysql_init(nullptr));
  ASSERT_NE(mysql, nullptr);
  const unsigned int timeout = kTimeoutSeconds;
  // Only counts if set before mysql_real_connect. The option is read through a pointer to unsigned
  // int, hence the typed local copy.
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The temporary strings from env live until the call has returned, so their c_str() pointers
  // stay valid throughout it. The null database name selects none, which "select 1" does not need.
  ASSERT_NE(mysql_real_connect(mysql.get(), env("PELMAR_MY_HOST").c_str(), env("PELMAR_MY_USER").c_str(),
                               env("PELMAR_MY_PASSWORD").c_str(), nullptr,
                               static_cast<unsigned int>(env_port("PELMAR_MY_PORT")), nullptr, 0),
            nullptr)
      << mysql_error(mysql.get());
  ASSERT_EQ(mysql_query(mysql.get(), "select 1"), 0) << mysql_error(mysql.get());
  // Fetches the whole result to the client. Null can also mean a statement without a result set,
  // but a select has one, so null here is an error. Declared after `mysql`, it is freed before the
  // connection closes.
  std::unique_ptr<MYSQL_RES, MysqlResultDeleter> result(mysql_store_result(mysql.get()));
  ASSERT_NE(result, nullptr) << mysql_error(mysql.get());
  MYSQL_ROW row = mysql_fetch_row(result.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "1");
}

// ---- Redis over a raw socket, plain and TLS ---------------------------------------------

class UniqueFd {
 public:
  // Takes ownership of `fd`; a negative value means there is nothing to close.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  // Leaves -1 behind so that the moved-from object closes nothing. Declaring this move also
  // removes copying, which keeps one owner for each descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A TCP connection to host:port with send and receive timeouts; fd -1 on failure.
UniqueFd connect_tcp(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes only a dotted IPv4 address. A name such as "localhost" is not resolved and gives -1.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return UniqueFd(-1);
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // Set before connect because on Linux the send timeout bounds the connection attempt too. They
  // stay on the socket, so a TLS handshake over it is bounded as well.
  const timeval timeout{kTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // `fd` still owns the socket on this path and closes it as the function returns the empty one.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd(-1);
  return fd;
}

// The byte stream a RESP exchange runs over: write all or fail; read some, empty at end.
struct Stream {
  // The tests' lambdas capture their socket or TLS session by reference, so a Stream must not
  // outlive those.
  std::function<bool(std::string_view)> write_all;
  // End of stream, error and timeout all come back as an empty string, so a reader has one
  // condition to stop on.
  std::function<std::string()> read_some;
};

// Encodes a command as an array of length-prefixed strings: {"PING"} becomes
// "*1\r\n$4\r\nPING\r\n". Lengths count bytes, so a password may contain spaces or line breaks
// without being escaped.
std::string resp_command(std::initializer_list<std::string_view> parts) {
  std::string command = "*" + std::to_string(parts.size()) + "\r\n";
  for (std::string_view part : parts) {
    command += "$" + std::to_string(part.size()) + "\r\n";
    command += part;
    command += "\r\n";
  }
  return command;
}

// Sends AUTH and PING in one write and returns the raw replies once two lines arrived.
std::string auth_then_ping(const Stream& stream, const std::string& password) {
  // The replies come back in the order of the commands. The text returned on failure can't equal
  // the expected replies, so the caller's comparison fails and shows it.
  if (!stream.write_all(resp_command({"AUTH", password}) + resp_command({"PING"}))) return "(write failed)";
  std::string replies;
  // One read may bring half a line or both lines, so newlines are counted, not reads.
  // "+OK\r\n+PONG\r\n" has two. A refused AUTH also answers with a line, so error replies end the
  // loop too and show up in the caller's comparison.
  while (std::count(replies.begin(), replies.end(), '\n') < 2) {
    const std::string chunk = stream.read_some();
    // Without this, a closed or silent connection would loop forever; what arrived so far is still
    // returned.
    if (chunk.empty()) break;
    replies += chunk;
  }
  return replies;
}

TEST(ServicesTest, RedisPlainAnswersAuthAndPing) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
  UniqueFd fd = connect_tcp(env("PELMAR_REDIS_HOST"), env_port("PELMAR_REDIS_PORT"));
  ASSERT_GE(fd.get(), 0);
  const Stream stream{[&](std::string_view data) {
                        // A short send counts as failure, since the rest is not retried.
                        // MSG_NOSIGNAL turns a write to a closed connection into an error instead
                        // of a SIGPIPE that would end the test process.
                        return send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(data.size());
                      },
                      [&] {
                        std::array<char, 256> buffer{};
                        const ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
                        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
                      }};
  EXPECT_EQ(auth_then_ping(stream, env("PELMAR_REDIS_PASSWORD")), "+OK\r\n+PONG\r\n");
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using Ssl = std::unique_ptr<SSL, SslDeleter>;

std::string openssl_errors() {
  std::string text;
  // ERR_get_error removes the oldest entry of this thread's queue and returns 0 once it is empty.
  // Reading the errors therefore also clears them, and a second call returns an empty string.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += buffer.data();
    text += "; ";
  }
  return text;
}

// A client context that trusts only `ca_file` (nothing when empty) and checks the peer.
SslCtx make_client_context(const std::string& ca_file) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  // With SSL_VERIFY_PEER a client handshake fails on a certificate that does not verify. The
  // default CA paths are not loaded, so an empty `ca_file` leaves nothing to verify against, which
  // the refusal test relies on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return nullptr;
  return ctx;
}

// Starts TLS on `fd`; the certificate must name `host` (an IP address or a DNS name).
Ssl start_tls(SSL_CTX* ctx, int fd, const std::string& host) {
  // SSL_set_fd does not take over the descriptor: the caller still closes it, and must keep it
  // open as long as the returned session is used.
  Ssl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return nullptr;
  in_addr ip{};
  // An IP address is matched against the certificate's IP entries and is not sent as a server
  // name, which TLS allows for DNS names only. A DNS name needs both calls: one sets the name to
  // check, the other sends it to the server.
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) return nullptr;
  } else if (SSL_set1_host(ssl.get(), host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
    return nullptr;
  }
  // Verification happens inside the handshake, so the expected name has to be set by now. After a
  // failure the reasons are in the error queue for openssl_errors.
  if (SSL_connect(ssl.get()) != 1) return nullptr;
  return ssl;
}

// Declaration order matters: the session goes first on exit, then the context, then the socket it
// runs over.
TEST(ServicesTest, RedisTlsAnswersAuthAndPingWithAVerifiedCertificate) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
  PELMAR_REQUIRE_SERVICE("PELMAR_TLS_CA");
  const std::string host = env("PELMAR_REDIS_HOST");
  UniqueFd fd = connect_tcp(host, env_port("PELMAR_REDIS_TLS_PORT"));
  ASSERT_GE(fd.get(), 0);
  SslCtx ctx = make_client_context(env("PELMAR_TLS_CA"));
  ASSERT_NE(ctx, nullptr) << openssl_errors();
  Ssl ssl = start_tls(ctx.get(), fd.get(), host);
  ASSERT_NE(ssl, nullptr) << openssl_errors();
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
  const Stream stream{[&](std::string_view data) {
                        // Without partial-write mode, SSL_write succeeds only when all the data is
                        // written, so any other count is a failure.
                        return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) ==
                               static_cast<int>(data.size());
                      },
                      [&] {
                        std::array<char, 256> buffer{};
                        const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
                        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
                      }};
  EXPECT_EQ(auth_then_ping(stream, env("PELMAR_REDIS_PASSWORD")), "+OK\r\n+PONG\r\n");
}

// Guards the test above: without the test CA the same handshake must be refused.
TEST(ServicesTest, RedisTlsIsRefusedWithoutTheTestCa) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
  const std::string host = env("PELMAR_REDIS_HOST");
  UniqueFd fd = connect_tcp(host, env_port("PELMAR_REDIS_TLS_PORT"));
  // Makes sure the server was reached, so that the null below comes from the TLS step and not from
  // a missing connection.
  ASSERT_GE(fd.get(), 0);
  SslCtx ctx = make_client_context("");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(start_tls(ctx.get(), fd.get(), host), nullptr);
  // The expected refusal leaves entries in the thread's error queue, which would otherwise turn up
  // in a later test's openssl_errors.
  ERR_clear_error();
}

// ---- SSH: host key check, the three ways to log in, a forwarded channel --------------------

struct SshSessionDeleter {
  void operator()(ssh_session session) const {
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
  }
};
struct SshKeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshChannelDeleter {
  // A channel belongs to its session and must go first. In the test it is a local while the
  // session is a fixture member, so it does.
  void operator()(ssh_channel channel) const {
    if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using SshSession = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionDeleter>;
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;
using SshChannel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, SshChannelDeleter>;

// Gives each test its own connected session whose host key has been checked but which is not
// logged in yet; the test does the log-in. A fatal failure in SetUp keeps the test body from
// running.
class SshServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_SSH_PORT");
    session_.reset(ssh_new());
    ASSERT_NE(session_, nullptr);
    const std::string host = env("PELMAR_SSH_HOST");
    const std::string user = env("PELMAR_SSH_USER");
    const std::string known_hosts = env("PELMAR_SSH_KNOWN_HOSTS");
    const unsigned int port = static_cast<unsigned int>(env_port("PELMAR_SSH_PORT"));
    const long timeout = kTimeoutSeconds;
    const int no = 0;
    ssh_options_set(session_.get(), SSH_OPTIONS_HOST, host.c_str());
    // ssh_options_set takes an untyped pointer and reads the type the option calls for: unsigned
    // int for the port, long for the timeout, int for the config switch. The locals above must
    // keep exactly these types.
    ssh_options_set(session_.get(), SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_.get(), SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session_.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Together with the next option, this keeps the machine's own known hosts and SSH
    // configuration from influencing the result; only the harness's known-hosts file counts.
    ssh_options_set(session_.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ASSERT_EQ(ssh_connect(session_.get()), SSH_OK) << ssh_get_error(session_.get());
    // Possible only after connecting, and done before any log-in so that no credentials go to an
    // unexpected server. An unknown or a changed host key fails as well, as only an exact match
    // gives SSH_KNOWN_HOSTS_OK.
    ASSERT_EQ(ssh_session_is_known_server(session_.get()), SSH_KNOWN_HOSTS_OK) << ssh_get_error(session_.get());
  }

  // Returns libssh's authentication code, to be compared with SSH_AUTH_SUCCESS. An unreadable key
  // file or a wrong passphrase is reported as a failure of its own, which tells it apart from a
  // key the server refused.
  int log_in_with_key(const std::string& key_file, const char* passphrase) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_file(key_file.c_str(), passphrase, nullptr, nullptr, &raw) != SSH_OK) {
      ADD_FAILURE() << "cannot read " << key_file;
      return SSH_AUTH_ERROR;
    }
    SshKey key(raw);
    // The null user name means the one SetUp put in the session options.
    return ssh_userauth_publickey(session_.get(), nullptr, key.get());
  }

  SshSession session_;
};

TEST_F(SshServiceTest, KeyLogInForwardsAChannelToPostgres) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  ASSERT_EQ(log_in_with_key(env("PELMAR_SSH_KEY"), nullptr), SSH_AUTH_SUCCESS) << ssh_get_error(session_.get());
  SshChannel channel(ssh_channel_new(session_.get()));
  ASSERT_NE(channel, nullptr);
  // The SSH server makes this connection, so the PostgreSQL address must be reachable from there.
  // The last two arguments only tell it where the request originated. A session that is not logged
  // in can't open the channel.
  ASSERT_EQ(ssh_channel_open_forward(channel.get(), env("PELMAR_PG_HOST").c_str(), env_port("PELMAR_PG_PORT"),
                                     "127.0.0.1", 0),
            SSH_OK)
      << ssh_get_error(session_.get());
  // SSLRequest: length 8, code 80877103; a PostgreSQL server answers with one byte.
  const std::array<unsigned char, 8> ssl_request{0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
  ASSERT_EQ(ssh_channel_write(channel.get(), ssl_request.data(), ssl_request.size()),
            static_cast<int>(ssl_request.size()));
  char answer = 0;
  // The 0 selects the channel's normal output, not its error stream. The wait is 10 * 1000 = 10000
  // ms; a timeout or a closed channel does not return 1 and fails here.
  ASSERT_EQ(ssh_channel_read_timeout(channel.get(), &answer, 1, 0, kTimeoutSeconds * 1000), 1);
  // 'S' accepts TLS and 'N' declines it. Either proves that bytes crossed the tunnel both ways, so
  // the server's TLS setting does not matter.
  EXPECT_TRUE(answer == 'S' || answer == 'N') << "answer byte " << static_cast<int>(answer);
}

TEST_F(SshServiceTest, PassphraseKeyLogsIn) {
  PELMAR_REQUIRE_SERVICE("PELMAR_SSH_KEY_PASSPHRASE_FILE");
  const std::string passphrase = env("PELMAR_SSH_KEY_PASSPHRASE");
  EXPECT_EQ(log_in_with_key(env("PELMAR_SSH_KEY_PASSPHRASE_FILE"), passphrase.c_str()), SSH_AUTH_SUCCESS)
      << ssh_get_error(session_.get());
}

TEST_F(SshServiceTest, PasswordLogsIn) {
  PELMAR_REQUIRE_SERVICE("PELMAR_SSH_PASSWORD");
  EXPECT_EQ(ssh_userauth_password(session_.get(), nullptr, env("PELMAR_SSH_PASSWORD").c_str()), SSH_AUTH_SUCCESS)
      << ssh_get_error(session_.get());
}

// ---- Secret Service ---------------------------------------------------------------------

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SecretPasswordDeleter {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using SecretPtr = std::unique_ptr<gchar, SecretPasswordDeleter>;

// Null needs its own text because a call can return nothing without an error, such as a lookup
// that finds no item.
std::string error_text(const ErrorPtr& error) { return error ? error->message : "(no error)"; }

// The zeroed remainder of `attributes` ends the list, as libsecret stops at the first null name.
// SECRET_SCHEMA_NONE makes the schema name part of the match, so items stored under another schema
// are not found.
SecretSchema test_schema() {
  SecretSchema schema{};
  schema.name = "org.pelmar.test.Secret";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"test-id", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Fails (instead of hanging) when there is no bus, no service, or a locked default collection;
// a locked keyring would otherwise prompt on the display and block the store call.
void expect_unlocked_default_collection() {
  // GLib wants the error pointer null on entry. It still is at the second call, because the
  // assertion between them lets only a success through.
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  ASSERT_NE(service, nullptr) << "no Secret Service: " << error_text(error);
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  ASSERT_NE(collection, nullptr) << "no default collection: " << error_text(error);
  ASSERT_FALSE(secret_collection_get_locked(collection.get())) << "the default collection is locked";
}

TEST(ServicesTest, SecretServiceStoresLooksUpAndClears) {
  PELMAR_REQUIRE_SERVICE("PELMAR_SECRET_SERVICE");
  // An ASSERT in the helper leaves only the helper; this wrapper stops the test too, before the
  // store call could block on a prompt.
  ASSERT_NO_FATAL_FAILURE(expect_unlocked_default_collection());
  const SecretSchema schema = test_schema();
  // The process id keeps runs going on at the same time from finding or clearing each other's
  // item.
  const std::string id = "services-test-" + std::to_string(getpid());
  // Ends in non-ASCII bytes, so the comparison below also shows that they survive the round trip.
  const char* const secret = "s3cr3t-\xcf\x80";
  GError* raw = nullptr;

  // The trailing arguments are attribute name and value pairs closed by a nullptr. The lookups and
  // the clear must pass the same pair to reach this item.
  const gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "pelmar services test", secret,
                                                     nullptr, &raw, "test-id", id.c_str(), nullptr);
  ErrorPtr error(raw);
  ASSERT_TRUE(stored) << error_text(error);

  SecretPtr found(secret_password_lookup_sync(&schema, nullptr, &raw, "test-id", id.c_str(), nullptr));
  error.reset(raw);
  ASSERT_NE(found, nullptr) << error_text(error);
  EXPECT_STREQ(found.get(), secret);

  const gboolean cleared = secret_password_clear_sync(&schema, nullptr, &raw, "test-id", id.c_str(), nullptr);
  error.reset(raw);
  EXPECT_TRUE(cleared) << error_text(error);
  SecretPtr gone(secret_password_lookup_sync(&schema, nullptr, &raw, "test-id", id.c_str(), nullptr));
  error.reset(raw);
  EXPECT_EQ(gone, nullptr) << error_text(error);
}

}  // namespace
}  // namespace pelmar::test
