// The SQL Server session: one connection of its own (outside the pool),
// user statements streamed as result events, explain in SHOWPLAN_ALL mode.
// Thread safety: as SqlSession (one operation at a time, interrupt from any
// thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "drivers/mod/driver.hpp"
#include "drivers/mssql/mssql_client.hpp"

namespace pelmar {

class MssqlSession final : public SqlSession {
 public:
  MssqlSession(std::unique_ptr<MssqlConnection> connection, std::optional<std::string> backend_id);

 private:
  std::optional<std::string> do_backend_id() const override;
  Result<void> do_run(std::string_view sql, ResultSender& sender) override;
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override;
  Result<RowsPage> do_explain(std::string_view sql) override;
  Result<ServerInfo> do_server_info() override;
  Result<std::vector<SessionActivity>> do_server_sessions() override;
  Result<TopQueryReport> do_statement_statistics(std::uint64_t limit, StatementScope scope) override;
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) override;
  Result<ReplicationStatus> do_replication_status() override;
  Result<std::vector<DbObject>> do_list_objects() override;
  Result<std::optional<std::string>> do_object_definition(const DbObject& object) override;
  Result<ObjectDependencies> do_object_dependencies(const DbObject& object) override;
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) override;
  Result<WriteConnection> do_prepare_write() override;

  const std::unique_ptr<MssqlConnection> connection_;
  const std::optional<std::string> backend_id_;
};

// The plan rows of `sql` between SET SHOWPLAN_ALL ON and OFF on `connection`.
Result<RowsPage> mssql_showplan(MssqlConnection& connection, std::string_view sql);

}  // namespace pelmar
