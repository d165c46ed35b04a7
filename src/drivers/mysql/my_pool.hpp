// The MySQL / MariaDB connection pool of one live connection: the client
// options built from the connect parameters, the session-limit statements
// in the server's dialect, and the after-connect step that makes and checks
// the read-only session default on every new physical connection before
// the pool hands it out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/connection_pool.hpp"
#include "drivers/mysql/my_client.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

using MyPool = ConnectionPool<MysqlConnection>;
using MyPooledConnection = PooledConnection<MysqlConnection>;

inline constexpr std::string_view kSessionNotReadOnly = "pelmar: the session did not become read-only";

// The statement time limit (MariaDB: max_statement_time in seconds with
// three decimals; MySQL: max_execution_time in ms), then the two lock-wait
// limits in whole seconds rounded up; each only when set and not 0.
std::vector<std::string> mysql_session_limit_statements(const SessionDefaults& defaults, bool is_maria_db);

// The flavour of a server by its SELECT VERSION() text: MariaDB when it
// names MariaDB in any letter case.
bool is_maria_db_version(std::string_view version);

MyConnectOptions mysql_connect_options(const ConnectParams& params);

// The after-connect step: on a read-only connection SET SESSION TRANSACTION
// READ ONLY and the check that it took hold; then, when a limit is set, the
// server's flavour and the limit statements in order. The first failure is
// the answer.
Result<void> set_read_only_session_mysql(MysqlConnection& connection, bool read_only, const SessionDefaults& defaults);

// Opens a pool of at most 10 connections (8 s to get one, 1800 s lifetime,
// 600 s idle, idle connections pinged before they are handed out) with the
// step installed when the connection is read-only or has a limit, and makes
// its first connection before answering.
Result<std::shared_ptr<MyPool>> open_mysql_pool(const MyConnectOptions& options, bool read_only,
                                                const SessionDefaults& defaults, PoolOptions pool_options = {});

}  // namespace pelmar
