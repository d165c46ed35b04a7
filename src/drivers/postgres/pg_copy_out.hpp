// COPY ... TO STDOUT of a read the program built from names (copy_out.hpp),
// on a connection inside a read-only transaction.
#pragma once

#include <string>

#include "drivers/mod/copy_out.hpp"
#include "drivers/postgres/pg_client.hpp"

namespace pelmar {

// The statement of a request: every name quoted, nothing else taken from it.
std::string pg_copy_out_statement(const CopyOutRequest& request);

// Types below this OID come with the server's own catalogs; those made at
// initdb (information_schema's domains) and later (extensions, users) lie
// above it.
inline constexpr Oid kFirstNonBuiltinOid = 10000;

// Refused unless the server reports the connection's transaction as
// read-only. Inside it, the settings that shape COPY text are pinned for the
// rest of the transaction (ISO dates, UTC, hex bytea, UTF-8 ...), the read
// is described to the sink, then the data handed over in chunks of whole
// rows. A sink's error cancels the statement and is answered.
Result<CopyOutRead> pg_copy_out(PostgresConnection& connection, const CopyOutRequest& request, CopyOutSink& sink);

}  // namespace pelmar
