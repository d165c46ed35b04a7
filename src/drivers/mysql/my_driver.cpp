/*
 * Runs the driver's server-wide operations, each as a plain text statement on a connection
 * borrowed from the shared pool. The handle gives the connection back when the method returns, and
 * ping and kill first mark a broken one to be closed instead of reused. The read-only state lives
 * in a flag shared with the sessions, so switching it here reaches them too.
 */
#include "drivers/mysql/my_driver.hpp"

#include <utility>

#include "drivers/mod/changeset.hpp"
#include "drivers/mod/server_products.hpp"
#include "records/catalog_details.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

MysqlDriver::MysqlDriver(std::string database, MySharedState shared)
    : database_(std::move(database)), shared_(std::move(shared)) {}

MysqlDriver::~MysqlDriver() { shared_.pool->close(); }

Result<void> MysqlDriver::ping() {
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto answer = (*connection)->exec("SELECT 1");
  // A failed statement alone doesn't cost the connection: it goes back to the pool unless the
  // client reports it broken, and then it is closed on release.
  if ((*connection)->is_broken()) connection->close_on_release();
  return answer;
}

Result<std::unique_ptr<SqlSession>> MysqlDriver::open_session() {
  auto session = open_mysql_session(shared_);
  if (!session) return fail(std::move(session).error());
  return std::unique_ptr<SqlSession>(std::move(*session));
}

Result<void> MysqlDriver::kill(std::string_view verb, std::string_view backend_id) {
  // The id is parsed to a number before it joins the statement, so the text sent is the verb, a
  // blank and digits, as in "KILL QUERY 42". An id that doesn't parse fails before a connection is
  // borrowed.
  const auto id = parse_connection_id(backend_id);
  if (!id) return fail(AppError::internal("bad session id"));
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto killed = (*connection)->exec(std::string(verb) + " " + std::to_string(*id));
  if ((*connection)->is_broken()) connection->close_on_release();
  return killed;
}

Result<void> MysqlDriver::cancel_backend(std::string_view backend_id) { return kill("KILL QUERY", backend_id); }

Result<void> MysqlDriver::terminate_backend(std::string_view backend_id) { return kill("KILL CONNECTION", backend_id); }

void MysqlDriver::warm_spare_connection() { shared_.pool->keep_one_idle(); }

void MysqlDriver::set_read_only(bool on) { shared_.flag->set(on); }

std::optional<AppError> MysqlDriver::read_only_error() const { return shared_.flag->refusal(); }

Result<MyPooledConnection> MysqlDriver::mysql_guard_read_only() {
  // Checked before the pool is asked, so a refused write neither waits for a connection nor uses
  // one up.
  if (shared_.flag->read_only.load()) return fail(AppError::query(std::string(kWritesBlocked)));
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  // The session default stays with the physical connection, so one that was pooled while read-only
  // would still refuse writes after the flag is off. Connections of a driver that was never
  // read-only skip this extra round trip.
  if (shared_.flag->ever_read_only.load()) {
    if (auto set = (*connection)->exec("SET SESSION TRANSACTION READ WRITE"); !set) return fail(std::move(set).error());
  }
  return connection;
}

SqlEngine MysqlDriver::engine() const { return SqlEngine::mysql; }

Result<ServerVersion> MysqlDriver::server_version() {
  auto connection = shared_.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto rows = (*connection)->query_texts("SELECT VERSION(), @@version_comment");
  if (!rows) return fail(std::move(rows).error());
  // An answer without both columns isn't an error: the product is then detected from empty texts,
  // as it is for NULL values.
  if (rows->empty() || rows->front().size() < 2) return detect_mysql_product("", "");
  return detect_mysql_product(rows->front()[0].value_or(""), rows->front()[1].value_or(""));
}

}  // namespace pelmar
