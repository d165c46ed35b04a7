#include "gate/read_tx/catalog_fingerprint.hpp"

#include <algorithm>

#include "drivers/mod/driver.hpp"

namespace pelmar {
namespace {

// The catalog tables the model and the hidden-column catalog are read
// from, and those whose rows decide what a read answers (casts, domains,
// types, triggers, defaults, index expressions, row policies, statistics):
// a change to any of them moves the fingerprint.
constexpr std::string_view kCatalogTables[] = {
    "pg_namespace", "pg_class",         "pg_attribute", "pg_inherits",  "pg_rewrite",    "pg_depend",
    "pg_proc",      "pg_operator",      "pg_cast",      "pg_type",      "pg_constraint", "pg_trigger",
    "pg_attrdef",   "pg_index",         "pg_policy",    "pg_aggregate", "pg_amop",       "pg_amproc",
    "pg_opclass",   "pg_statistic_ext", "pg_range",     "pg_language"};

// The tables a login reads, and whether row policies bind it, follow its
// roles: the memberships of the roles it is (the server's, shared by every
// database, so only those) and its own attributes. A superuser is bound by
// neither.
constexpr std::string_view kLoginMemberships =
    " WHERE NOT (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) AND "
    "pg_catalog.pg_has_role(member, 'MEMBER')";
constexpr std::string_view kLoginAttributes =
    "(SELECT rolsuper::text || rolbypassrls::text || rolinherit::text FROM pg_catalog.pg_roles WHERE rolname = "
    "current_user)";

// Per table its row count and the sum of its rows' transaction ids' ages
// less the count times a fixed id's age, which stays put from one
// transaction to the next; frozen rows count in the row count only.
std::string rows_sum_sql(std::string_view table, std::string_view where = {}) {
  return "(SELECT count(*) || '/' || COALESCE(sum(age(xmin)) FILTER (WHERE age(xmin) < 2147483647) - count(*) "
         "FILTER (WHERE age(xmin) < 2147483647) * age('3'::xid), 0) FROM pg_catalog." +
         std::string(table) + std::string(where) + ")";
}
// The database and the server's start, then the login: another of any is
// another model, whatever its catalog sums. The first two as the catalog's
// snapshot writes them after its own (catalog_snapshot_sql), so that a
// snapshot asked with a read's begin can vouch for the model.
constexpr std::string_view kDatabaseAndStartValue =
    "(SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database())::text || ':' || "
    "(extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint::text";
}  // namespace

std::string catalog_identity_value() { return std::string(kDatabaseAndStartValue) + " || ':' || current_user"; }

std::string catalog_snapshot_with_identity_value() {
  return "txid_current_snapshot()::text || ':' || " + catalog_identity_value();
}

// xmin:xmax:running ids, then the identity.
std::string_view catalog_identity_of(std::string_view snapshot) {
  std::size_t at = 0;
  for (int colon = 0; colon < 3 && at != std::string_view::npos; ++colon) {
    at = snapshot.find(':', at);
    if (at != std::string_view::npos) ++at;
  }
  return at == std::string_view::npos ? std::string_view() : snapshot.substr(at);
}

std::string catalog_part_sums_value(std::initializer_list<CatalogPartTable> tables) {
  std::string sums = "concat_ws(':', " + catalog_identity_value() +
                     ", current_setting('search_path'), current_setting('quote_all_identifiers')";
  for (const CatalogPartTable& table : tables) {
    sums += ", " + rows_sum_sql(table.table, table.rows.empty() ? std::string() : " WHERE " + std::string(table.rows));
  }
  return sums + ")";
}

const std::string& catalog_sums_sql() {
  static const std::string sql = [] {
    std::string sums = "concat_ws(':'";
    for (const std::string_view table : kCatalogTables) sums += ", " + rows_sum_sql(table);
    return sums + ", " + rows_sum_sql("pg_auth_members", kLoginMemberships) + ", " + std::string(kLoginAttributes) +
           ")";
  }();
  return sql;
}

const std::string& catalog_snapshot_sql() {
  static const std::string sql = "SELECT " + catalog_snapshot_value();
  return sql;
}

std::string catalog_snapshot_value() {
  return "txid_current_snapshot()::text || ':' || " + std::string(kDatabaseAndStartValue);
}

bool is_catalog_snapshot(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == ':' || c == ','; });
}

std::string snapshot_guard_text(std::string_view value, std::string_view sums_match, std::string_view columns) {
  // The cast of the snapshot's text to a number is the error: evaluated
  // only when neither matches, where a constant's would be at planning.
  // A snapshot that matched is answered as the value it equals, which
  // spares the server working it out twice.
  const std::string sums =
      sums_match.empty() ? std::string() : " WHEN " + std::string(sums_match) + " THEN " + std::string(value);
  return "SELECT CASE WHEN " + std::string(value) + " = $1::text THEN $1::text" + sums +
         " ELSE txid_current_snapshot()::text::int::text END, " + std::string(columns);
}

const std::string& catalog_guard_sql(bool sums_too) {
  static const auto guard = [](bool with_sums) {
    return snapshot_guard_text(catalog_snapshot_value(), with_sums ? catalog_sums_sql() + " = $2::text" : "",
                               "current_setting('transaction_isolation'), $1::text, $2::text");
  };
  static const std::string with_sums = guard(true);
  static const std::string snapshot_only = guard(false);
  return sums_too ? with_sums : snapshot_only;
}

OwnStatementWithValues catalog_guard(std::string_view snapshot, std::string_view sums, bool sums_too) {
  return OwnStatementWithValues{catalog_guard_sql(sums_too), {std::string(snapshot), std::string(sums)}};
}

std::optional<std::string> sums_vouched_with_begin(const SqlSession& session, std::string_view now) {
  const std::optional<BeginAlong> guard = session.guard_with_begin();
  if (!guard || guard->cells.size() != 4 || guard->params.size() != 2 || !is_catalog_snapshot(now)) {
    return std::nullopt;
  }
  // Only a guard of this form vouches: another statement's row proves nothing.
  if (guard->sql != catalog_guard_sql(true) && guard->sql != catalog_guard_sql(false)) return std::nullopt;
  const std::optional<std::string>& seen = guard->cells[0];
  // The values the server compared, as it echoed them, are those sent.
  if (guard->cells[2] != guard->params[0] || guard->cells[3] != guard->params[1]) return std::nullopt;
  if (!seen || *seen != now || guard->cells[1] != "read committed") return std::nullopt;
  return guard->params[1];
}

}  // namespace pelmar
