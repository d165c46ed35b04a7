// The catalog's fingerprint every gate judges by, and the guard and
// snapshot a read's begin asks so that a kept judgement needs no statement
// of its own: one value that moves with any change of the catalogs the
// gates read or of the login's roles.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/mod/driver.hpp"

namespace pelmar {

// The one fingerprint of the catalog every gate judges by, the hidden-
// column catalog's and the planning model's: one value that changes with
// any change of the catalogs they are read from or of the login's roles.
const std::string& catalog_sums_sql();
// The server's snapshot with the database and the server's start, as a
// statement to ask along with a read's begin and as its value: the same
// snapshot on another database of the server, or on another server the
// connection was pointed at since, is another catalog.
const std::string& catalog_snapshot_sql();
std::string catalog_snapshot_value();
// "xmin:xmax:xip,…" as the server writes it, with the rest of the
// snapshot's value; anything else is never put in a statement.
bool is_catalog_snapshot(std::string_view text);
// A statement that fails unless the server's snapshot is still `snapshot`
// or, with `sums_too`, the catalog still sums to `sums`, to go just before
// a plan asked with the begin. Its row (SqlSession::guard_with_begin) is
// the snapshot it saw, the isolation, `snapshot` and `sums`. The two are
// its values, not its text, which is one of two a session keeps parsed
// (catalog_guard_sql) however often the snapshot moves.
OwnStatementWithValues catalog_guard(std::string_view snapshot, std::string_view sums, bool sums_too);
// The text of such a guard: it passes where the server's `value` is the
// snapshot sent as $1 or, `sums_match` not empty, where that holds;
// `columns` follow the value it saw in its row.
std::string snapshot_guard_text(std::string_view value, std::string_view sums_match, std::string_view columns);
const std::string& catalog_guard_sql(bool sums_too);
// The sums that guard vouched for the catalog the begin's plan read, where
// the snapshot asked after the plan, `now`, is the one the guard saw. Under
// read committed each statement takes a snapshot of its own, and the text
// of two differs once any transaction that wrote committed between them
// (it leaves the list in progress or raises the newest id). Planning reads
// the catalog by a snapshot taken between the two, so equal texts show it
// read the catalog the guard matched. Under a snapshot kept for the whole
// transaction the texts are equal whatever committed: no proof.
std::optional<std::string> sums_vouched_with_begin(const SqlSession& session, std::string_view now);

// A catalog table whose rows a part of the model is read from, and the
// rows it reads (a condition on the table's own columns; empty for all).
struct CatalogPartTable {
  std::string_view table;
  std::string_view rows;
};
// The sums of exactly the catalog rows one part of the model reads, with
// the catalog's identity and the settings its type names are written by
// (the search path, the quoting): equal sums show the part's rows as they
// were when last read.
std::string catalog_part_sums_value(std::initializer_list<CatalogPartTable> tables);

// The database, the server's start and the login, as a value the server
// works out: another of any is another catalog, whatever its sums.
std::string catalog_identity_value();
// The server's snapshot, then that identity: while it stays the same no
// transaction took an id or ended, so the catalog can't have changed.
std::string catalog_snapshot_with_identity_value();
// The identity part of such a value: after the snapshot's own two colons.
std::string_view catalog_identity_of(std::string_view snapshot);

}  // namespace pelmar
