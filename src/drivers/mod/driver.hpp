// The driver interfaces as the rest of the program sees them: a live
// connection holds exactly one driver, SQL or key-value, and a SQL driver
// opens dedicated sessions. Engines implement these classes; code above the
// engines calls only them.
//
// Operations that wait on a server are plain blocking calls: they are made
// from tasks of the task runtime, whose threads may block.
#pragma once

#include <memory>
#include <variant>

#include "errors/app_error.hpp"

namespace pelmar {

// One dedicated session of a live SQL connection, owned by one task at a
// time. Dropping it ends the session; what happens to the pooled connection
// behind it is the engine's own.
class SqlSession {
 public:
  virtual ~SqlSession() = 0;

  // Liveness check, made before a session that sat idle is reused. Engines
  // without a cheap check answer success.
  virtual Result<void> ping();
};

// A live SQL connection. Shared by every task of its window; every operation
// may run concurrently with the others.
class SqlDriver {
 public:
  virtual ~SqlDriver() = 0;

  // Opens a new dedicated session on a pooled connection.
  virtual Result<std::unique_ptr<SqlSession>> open_session() = 0;
  // Makes later statements of this connection and of its open sessions
  // read-only or writable. Answers at once.
  virtual void set_read_only(bool on) = 0;
};

// A live key-value (Redis) connection. Shared like SqlDriver.
class KvDriver {
 public:
  virtual ~KvDriver() = 0;
};

// What opening a saved connection produces: exactly one driver, of the `Sql`
// or the `Redis` kind. Held through a shared handle by the registry and by
// every command using it; the driver closes when the last holder lets go.
class LiveConnection {
 public:
  explicit LiveConnection(std::unique_ptr<SqlDriver> driver);
  explicit LiveConnection(std::unique_ptr<KvDriver> driver);

  // The driver of the `Sql` kind, or null for a Redis connection.
  SqlDriver* sql() const;
  // The driver of the `Redis` kind, or null for a SQL connection.
  KvDriver* redis() const;

 private:
  std::variant<std::unique_ptr<SqlDriver>, std::unique_ptr<KvDriver>> driver_;  // never null
};

}  // namespace pelmar
