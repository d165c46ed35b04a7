/*
 * Builds the pool's own two failures as client errors and translates them with
 * app_error_from_client, which keeps db_errors.hpp out of the pool's template header.
 */
#include "drivers/mod/connection_pool.hpp"

#include "drivers/mod/db_errors.hpp"

namespace pelmar {

AppError pool_timed_out_error() {
  return app_error_from_client(ClientError{.kind = ClientErrorKind::poolTimedOut,
                                           .text = "pool timed out while waiting for an open connection"});
}

AppError pool_closed_error() {
  return app_error_from_client(
      ClientError{.kind = ClientErrorKind::poolClosed, .text = "attempted to acquire a connection on a closed pool"});
}

}  // namespace pelmar
