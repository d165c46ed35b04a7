// What a database server reports about itself: version, sessions, settings,
// database sizes, statement and table statistics, replication. Written for
// replies; only ServerVersion is read back (saved assistant sessions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

// All three strings are mandatory on reading: a text without `display` is refused, and the array
// form must give product, version and display in this order.
struct ServerVersion {
  std::string product;
  std::string version;
  std::string display;

  // Shows up in reader messages, as in "expected struct ServerVersion with 3 elements".
  static constexpr std::string_view kRecordName = "ServerVersion";
  // This list decides what is written and read, not the member declarations. Its order is the
  // order of the keys in the text and of the elements in the array form, and its strings are the
  // JSON names. A member left out of it would be lost on writing, although operator== would still
  // compare it.
  static constexpr auto record_fields() {
    return std::tuple{record::required("product", &ServerVersion::product),
                      record::required("version", &ServerVersion::version),
                      record::required("display", &ServerVersion::display)};
  }
  bool operator==(const ServerVersion&) const = default;
};

// One session, as the browsing view lists it.
struct ServerSession {
  // Kept as text, so an id need not be a number.
  std::string id;
  // An optional without a value is written as null and keeps its key, so the set of keys is the
  // same for every session.
  std::optional<std::string> user{};
  std::optional<std::string> host{};
  std::optional<std::string> database{};
  std::optional<std::string> state{};
  // Signed and written unchanged: -3 goes out as `-3` and is not raised to 0.
  std::optional<std::int64_t> duration_secs{};
  std::optional<std::string> query{};

  static constexpr std::string_view kRecordName = "ServerSession";
  // `durationSecs` is the one key here that differs from its member name.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &ServerSession::id),
                      record::optional("user", &ServerSession::user),
                      record::optional("host", &ServerSession::host),
                      record::optional("database", &ServerSession::database),
                      record::optional("state", &ServerSession::state),
                      record::optional("durationSecs", &ServerSession::duration_secs),
                      record::optional("query", &ServerSession::query)};
  }
  bool operator==(const ServerSession&) const = default;
};

// One session with its waits and blockers, as server operations list it.
struct SessionActivity {
  // The first seven members match ServerSession in name and order. A brace list may stop early:
  // SessionActivity{"42"} leaves ten optionals absent and the blocker list empty. Put new members
  // at the end, because lists fill by position and neighbouring optional strings would accept a
  // shifted value without a compile error.
  std::string id;
  std::optional<std::string> user{};
  std::optional<std::string> host{};
  std::optional<std::string> database{};
  std::optional<std::string> state{};
  std::optional<std::int64_t> duration_secs{};
  std::optional<std::string> query{};
  std::optional<std::string> wait{};
  // A plain list, written as `[]` when empty, so it cannot tell "nothing blocks this session" from
  // "not known".
  std::vector<std::string> blocked_by{};
  std::optional<std::int64_t> xact_age_secs{};
  std::optional<std::string> application{};
  std::optional<std::string> client{};

  static constexpr std::string_view kRecordName = "SessionActivity";
  // This order holds for written text. A JSON value made from the record sorts its keys by name,
  // which puts `application` first.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &SessionActivity::id),
                      record::optional("user", &SessionActivity::user),
                      record::optional("host", &SessionActivity::host),
                      record::optional("database", &SessionActivity::database),
                      record::optional("state", &SessionActivity::state),
                      record::optional("durationSecs", &SessionActivity::duration_secs),
                      record::optional("query", &SessionActivity::query),
                      record::optional("wait", &SessionActivity::wait),
                      record::required("blockedBy", &SessionActivity::blocked_by),
                      record::optional("xactAgeSecs", &SessionActivity::xact_age_secs),
                      record::optional("application", &SessionActivity::application),
                      record::optional("client", &SessionActivity::client)};
  }
  bool operator==(const SessionActivity&) const = default;
};

// A database of unknown size still gets its entry: {"locked"} is written with `sizeBytes` null, so
// the list of names stays complete.
struct DatabaseSize {
  std::string name;
  std::optional<std::int64_t> size_bytes{};  // absent where the size is not available

  static constexpr std::string_view kRecordName = "DatabaseSize";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &DatabaseSize::name),
                      record::optional("sizeBytes", &DatabaseSize::size_bytes)};
  }
  bool operator==(const DatabaseSize&) const = default;
};

// A setting whose value differs from its default.
struct ServerSetting {
  std::string name;
  // Text with its unit, such as `64MB`; nothing here turns it into a number.
  std::string value;
  // `default` is a C++ keyword, so the member cannot have the JSON name; record_fields maps one to
  // the other.
  std::optional<std::string> default_value{};
  std::optional<std::string> source{};

  static constexpr std::string_view kRecordName = "ServerSetting";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &ServerSetting::name), record::required("value", &ServerSetting::value),
                      record::optional("default", &ServerSetting::default_value),
                      record::optional("source", &ServerSetting::source)};
  }
  bool operator==(const ServerSetting&) const = default;
};

// The nested records are written in place through their own record_fields, so a changed key in
// DatabaseSize or ServerSetting changes this reply as well.
struct ServerInfo {
  // A plain string, not a ServerVersion record.
  std::string version;
  // Independent of `started_at`: either may be absent while the other is set, for example 3600
  // seconds with no start time.
  std::optional<std::int64_t> uptime_secs{};
  std::optional<std::string> started_at{};
  std::vector<DatabaseSize> databases{};
  std::vector<ServerSetting> settings{};
  std::vector<std::string> notes{};  // whole sentences for the user

  static constexpr std::string_view kRecordName = "ServerInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::required("version", &ServerInfo::version),
                      record::optional("uptimeSecs", &ServerInfo::uptime_secs),
                      record::optional("startedAt", &ServerInfo::started_at),
                      record::required("databases", &ServerInfo::databases),
                      record::required("settings", &ServerInfo::settings),
                      record::required("notes", &ServerInfo::notes)};
  }
  bool operator==(const ServerInfo&) const = default;
};

// Statistics of one statement.
struct TopQuery {
  // The one mandatory value besides the optionals; a statement with no statistics at all can still
  // be listed by its text.
  std::string query;
  std::optional<std::int64_t> calls{};
  std::optional<double> total_ms{};  // non-finite values are written as null
  // Stored as given and not computed from the others: 4 calls and 10.0 ms in total go with a mean
  // of 2.5 only if the caller fills that in. The null rule of `total_ms` applies here too.
  std::optional<double> mean_ms{};
  std::optional<std::int64_t> rows{};
  std::optional<std::string> database{};
  std::optional<std::string> user{};

  static constexpr std::string_view kRecordName = "TopQuery";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("query", &TopQuery::query),      record::optional("calls", &TopQuery::calls),
        record::optional("totalMs", &TopQuery::total_ms), record::optional("meanMs", &TopQuery::mean_ms),
        record::optional("rows", &TopQuery::rows),        record::optional("database", &TopQuery::database),
        record::optional("user", &TopQuery::user)};
  }
  // Compares the times as doubles, so a record with NaN in one of them is unequal even to its own
  // copy.
  bool operator==(const TopQuery&) const = default;
};

struct IndexUsage {
  std::string name;
  std::optional<std::int64_t> bytes{};
  std::optional<std::int64_t> scans{};
  // A plain flag that starts as false, like `primary`, so neither can say "unknown". In `bytes`
  // and `scans`, by contrast, absent and 0 are different answers.
  bool unique = false;
  bool primary = false;
  std::optional<std::string> definition{};

  static constexpr std::string_view kRecordName = "IndexUsage";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("name", &IndexUsage::name),       record::optional("bytes", &IndexUsage::bytes),
        record::optional("scans", &IndexUsage::scans),     record::required("unique", &IndexUsage::unique),
        record::required("primary", &IndexUsage::primary), record::optional("definition", &IndexUsage::definition)};
  }
  bool operator==(const IndexUsage&) const = default;
};

// The optional schema comes first, so TableStats{"orders"} would fill the schema and leave the
// name empty. Setting the members by name avoids this.
struct TableStats {
  std::optional<std::string> schema{};
  std::string name;
  std::optional<std::int64_t> rows{};
  // The three byte counts are separate: nothing here makes the total equal table plus index, and
  // one may be absent while the others are set.
  std::optional<std::int64_t> total_bytes{};
  std::optional<std::int64_t> table_bytes{};
  std::optional<std::int64_t> index_bytes{};
  std::optional<std::int64_t> dead_rows{};
  // This and the three members below carry times as text, so they go out just as the caller gave
  // them.
  std::optional<std::string> last_vacuum{};
  std::optional<std::string> last_autovacuum{};
  std::optional<std::string> last_analyze{};
  std::optional<std::string> last_autoanalyze{};
  std::optional<std::int64_t> seq_scans{};
  std::optional<std::int64_t> index_scans{};
  // The indexes are written as full nested objects; a table without indexes gives `[]`, not null.
  std::vector<IndexUsage> indexes{};
  // The estimate of the last ANALYZE, where the engine keeps one apart from `rows`.
  std::optional<std::int64_t> analyzed_rows{};

  static constexpr std::string_view kRecordName = "TableStats";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &TableStats::schema),
                      record::required("name", &TableStats::name),
                      record::optional("rows", &TableStats::rows),
                      record::optional("totalBytes", &TableStats::total_bytes),
                      record::optional("tableBytes", &TableStats::table_bytes),
                      record::optional("indexBytes", &TableStats::index_bytes),
                      record::optional("deadRows", &TableStats::dead_rows),
                      record::optional("lastVacuum", &TableStats::last_vacuum),
                      record::optional("lastAutovacuum", &TableStats::last_autovacuum),
                      record::optional("lastAnalyze", &TableStats::last_analyze),
                      record::optional("lastAutoanalyze", &TableStats::last_autoanalyze),
                      record::optional("seqScans", &TableStats::seq_scans),
                      record::optional("indexScans", &TableStats::index_scans),
                      record::required("indexes", &TableStats::indexes),
                      record::optional("analyzedRows", &TableStats::analyzed_rows)};
  }
  bool operator==(const TableStats&) const = default;
};

// One replication connection.
struct ReplicaLink {
  std::string name;
  std::string kind;
  std::optional<std::string> state{};
  // Text that includes its own unit, such as `0 bytes`, so it cannot be compared or sorted as a
  // number.
  std::optional<std::string> lag{};
  std::optional<std::string> detail{};

  static constexpr std::string_view kRecordName = "ReplicaLink";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &ReplicaLink::name), record::required("kind", &ReplicaLink::kind),
                      record::optional("state", &ReplicaLink::state), record::optional("lag", &ReplicaLink::lag),
                      record::optional("detail", &ReplicaLink::detail)};
  }
  bool operator==(const ReplicaLink&) const = default;
};

// With nothing set, the written form is a null role beside two empty lists. Remarks for the reader
// go into `notes` and do not replace the links.
struct ReplicationStatus {
  std::optional<std::string> role{};
  std::vector<ReplicaLink> links{};
  std::vector<std::string> notes{};

  static constexpr std::string_view kRecordName = "ReplicationStatus";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("role", &ReplicationStatus::role),
                      record::required("links", &ReplicationStatus::links),
                      record::required("notes", &ReplicationStatus::notes)};
  }
  bool operator==(const ReplicationStatus&) const = default;
};

}  // namespace pelmar
