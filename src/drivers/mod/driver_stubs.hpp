// Stand-ins for tests that need a driver or a session but only a few of its
// operations: every operation without a default of its own answers an
// internal error naming it (or an empty answer where it cannot fail), and
// a test overrides what it uses. Not for engines: they implement every
// operation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "params/param_value.hpp"
#include "records/catalog_details.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/redis_values.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

// Builds the error shared by the refusing operations below, so a test that reaches an operation it
// did not override sees which one it was: "ping" gives "pelmar: ping is not available in this
// stub". The view is copied into a std::string first because a string literal and a string_view
// cannot be joined with +.
inline AppError stub_refusal(std::string_view operation) {
  return AppError::internal("pelmar: " + std::string(operation) + " is not available in this stub");
}

// Overrides the private do_ hooks, while callers use the public operations of SqlSession, which
// lead to them. A subclass can still override these hooks although they are private here, as
// FakeSqlSession does. Hooks that have a default in SqlSession, such as do_backend_id, are left
// alone, so a bare stub shows the base behaviour for them.
class StubSqlSession : public SqlSession {
 private:
  // The refusal travels in the return value; no event is sent to the sender first.
  Result<void> do_run(std::string_view, ResultSender&) override { return fail(stub_refusal("run")); }
  // Refused under its own name instead of being forwarded to do_run, so a subclass that scripts
  // both ways of running must override both.
  Result<void> do_run_with_params(std::string_view, const std::vector<ParamValue>&, ResultSender&) override {
    return fail(stub_refusal("run_with_params"));
  }
  // Does not go through do_run either: overriding do_run alone leaves explain refused.
  Result<RowsPage> do_explain(std::string_view) override { return fail(stub_refusal("explain")); }
  Result<ServerInfo> do_server_info() override { return fail(stub_refusal("server_info")); }
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>&) override {
    return fail(stub_refusal("table_stats"));
  }
  // A refusal and not an empty list, so a missing override cannot pass for a database without
  // objects.
  Result<std::vector<DbObject>> do_list_objects() override { return fail(stub_refusal("list_objects")); }
  // The refusal is an error, distinct from a success holding nullopt. A test about an object
  // without a definition has to override this and return nullopt itself.
  Result<std::optional<std::string>> do_object_definition(const DbObject&) override {
    return fail(stub_refusal("object_definition"));
  }
  Result<ObjectDependencies> do_object_dependencies(const DbObject&) override {
    return fail(stub_refusal("object_dependencies"));
  }
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view, std::uint64_t) override {
    return fail(stub_refusal("search_definitions"));
  }
  Result<WriteConnection> do_prepare_write() override { return fail(stub_refusal("prepare_write")); }
};

// Unlike the session stub, this one overrides the public operations directly. Operations with a
// default in SqlDriver, such as terminate_backend, list_sessions and create_database, are not
// overridden, so tests can check those defaults through this class.
class StubSqlDriver : public SqlDriver {
 public:
  // In this class the engine kind changes nothing but the answer of engine(); the operations
  // refuse alike for each kind.
  explicit StubSqlDriver(SqlEngine engine = SqlEngine::postgres) : engine_(engine) {}

  Result<void> ping() override { return fail(stub_refusal("ping")); }
  Result<std::vector<TableInfo>> list_tables() override { return fail(stub_refusal("list_tables")); }
  Result<RowsPage> fetch_rows(const TableInfo&, const FetchOptions&) override {
    return fail(stub_refusal("fetch_rows"));
  }
  Result<std::vector<TableComments>> schema_columns() override { return fail(stub_refusal("schema_columns")); }
  // A bare stub hands out no session, not even a StubSqlSession. Tests that need one override
  // this, as FakeSqlDriver does.
  Result<std::unique_ptr<SqlSession>> open_session() override { return fail(stub_refusal("open_session")); }
  // The inherited terminate_backend ends up here, so overriding this operation changes both.
  Result<void> cancel_backend(std::string_view) override { return fail(stub_refusal("cancel_backend")); }
  // Returns void and so cannot report a refusal; the switch is ignored. read_only_error below
  // therefore keeps answering nullopt even after set_read_only(true).
  void set_read_only(bool) override {}
  std::optional<AppError> read_only_error() const override { return std::nullopt; }
  Result<RowsPage> explain(std::string_view) override { return fail(stub_refusal("explain")); }
  Result<std::vector<std::string>> primary_key(const TableInfo&) override { return fail(stub_refusal("primary_key")); }
  // The return type has no room for an error, so the answer is an empty list, while
  // apply_changeset refuses the very same changeset.
  std::vector<std::string> changeset_sql(const TableInfo&, const Changeset&) const override { return {}; }
  Result<ChangeCounts> apply_changeset(const TableInfo&, const Changeset&) override {
    return fail(stub_refusal("apply_changeset"));
  }
  Result<void> execute(std::string_view) override { return fail(stub_refusal("execute")); }
  Result<TableStructure> table_structure(const TableInfo&) override { return fail(stub_refusal("table_structure")); }
  SqlEngine engine() const override { return engine_; }
  Result<std::vector<std::string>> list_functions() override { return fail(stub_refusal("list_functions")); }
  Result<std::string> function_definition(std::string_view) override {
    return fail(stub_refusal("function_definition"));
  }
  Result<std::optional<std::string>> view_definition(const TableInfo&) override {
    return fail(stub_refusal("view_definition"));
  }
  Result<ServerVersion> server_version() override { return fail(stub_refusal("server_version")); }
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo&) override {
    return fail(stub_refusal("incoming_foreign_keys"));
  }

 private:
  const SqlEngine engine_;
};

// The key-value counterpart of StubSqlDriver. It stores nothing: writes are refused just like
// reads, so a test that wants a key to exist must override the read it depends on.
class StubKvDriver : public KvDriver {
 public:
  Result<void> ping() override { return fail(stub_refusal("ping")); }
  Result<ScanPage> scan_keys(std::string_view, std::uint64_t, std::uint32_t) override {
    return fail(stub_refusal("scan_keys"));
  }
  Result<RedisKeyValue> get_value(std::string_view) override { return fail(stub_refusal("get_value")); }
  Result<void> set_value(std::string_view, const RedisValueDto&) override { return fail(stub_refusal("set_value")); }
  Result<void> delete_key(std::string_view) override { return fail(stub_refusal("delete_key")); }
  Result<void> set_ttl(std::string_view, std::int64_t) override { return fail(stub_refusal("set_ttl")); }
  Result<void> select_db(std::int64_t) override { return fail(stub_refusal("select_db")); }
  // Cannot fail, so it answers a constant. That stays consistent with select_db, which refuses and
  // so never moves to another database.
  std::int64_t current_db() const override { return 0; }
  Result<ServerVersion> server_version() override { return fail(stub_refusal("server_version")); }
  Result<void> edit_value(std::string_view, const RedisEdit&) override { return fail(stub_refusal("edit_value")); }
  Result<void> create_key(std::string_view, const RedisValueDto&, std::optional<std::int64_t>) override {
    return fail(stub_refusal("create_key"));
  }
  Result<void> rename_key(std::string_view, std::string_view) override { return fail(stub_refusal("rename_key")); }
  Result<void> copy_key(std::string_view, std::string_view) override { return fail(stub_refusal("copy_key")); }
  Result<RedisKeyMeta> key_info(std::string_view) override { return fail(stub_refusal("key_info")); }
  Result<RedisStreamPage> stream_range(std::string_view, const std::optional<std::string>&, std::uint64_t) override {
    return fail(stub_refusal("stream_range"));
  }
  Result<nlohmann::json> run_command(const std::vector<std::string>&, bool) override {
    return fail(stub_refusal("run_command"));
  }
};

}  // namespace pelmar
