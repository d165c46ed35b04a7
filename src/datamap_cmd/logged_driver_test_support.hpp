// A SQLite driver for tests that writes down every statement its sessions
// run and fails the ones naming a given text, with an error that quotes a
// planted value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conn_io/test_support.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test {

// The real session, with every statement written down and the ones naming `refused` failed.
class LoggedSession : public StubSqlSession {
 public:
  // The log and its mutex come from the caller and must belong together: each session given the
  // same pair appends to one list in the order the statements arrive.
  LoggedSession(std::unique_ptr<SqlSession> real, std::shared_ptr<std::vector<std::string>> log,
                std::shared_ptr<std::mutex> guard, std::string refused)
      : real_(std::move(real)), log_(std::move(log)), guard_(std::move(guard)), refused_(std::move(refused)) {}

 private:
  // Writes the statement down before judging it, so a refused one is in the log as well. The match
  // is a plain, case-sensitive substring search. An empty `refused_` has to be tested first:
  // searching for an empty text succeeds at position 0, which would refuse every statement.
  bool note(std::string_view sql) {
    const std::scoped_lock lock(*guard_);
    log_->emplace_back(sql);
    return refused_.empty() || sql.find(refused_) == std::string_view::npos;
  }
  Result<void> do_run(std::string_view sql, ResultSender& sender) override {
    if (!note(sql)) return fail(AppError::query("permission denied for a planted1@example.org row"));
    return real_->run(sql, sender);
  }
  // Just the SQL text is logged and searched; the bound values are in neither, so a test can tell
  // a value written into the statement from one passed as a parameter.
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override {
    if (!note(sql)) return fail(AppError::query("permission denied for a planted1@example.org row"));
    return real_->run_with_params(sql, params, sender);
  }

  std::unique_ptr<SqlSession> real_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> guard_;
  std::string refused_;
};

// Only statements run through a session are logged or refused. The catalog calls go straight to
// the real driver, so whatever they execute is absent from the log.
class LoggedDriver : public StubSqlDriver {
 public:
  LoggedDriver(std::unique_ptr<SqlDriver> real, std::shared_ptr<std::vector<std::string>> log,
               std::shared_ptr<std::mutex> guard, std::string refused)
      : StubSqlDriver(SqlEngine::sqlite),
        real_(std::move(real)),
        log_(std::move(log)),
        guard_(std::move(guard)),
        refused_(std::move(refused)) {}

  Result<std::vector<TableInfo>> list_tables() override { return real_->list_tables(); }
  Result<std::vector<TableComments>> schema_columns() override { return real_->schema_columns(); }
  Result<std::vector<std::string>> list_functions() override { return real_->list_functions(); }
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override {
    return real_->view_definition(view);
  }
  Result<TableStructure> table_structure(const TableInfo& table) override { return real_->table_structure(table); }
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override { return real_->primary_key(table); }
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo& table) override {
    return real_->incoming_foreign_keys(table);
  }
  // A failed open is handed back as it is; a session that opens is wrapped with the driver's own
  // log, mutex and refused text.
  Result<std::unique_ptr<SqlSession>> open_session() override {
    auto session = real_->open_session();
    if (!session) return session;
    return std::unique_ptr<SqlSession>(std::make_unique<LoggedSession>(std::move(*session), log_, guard_, refused_));
  }

 private:
  std::unique_ptr<SqlDriver> real_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> guard_;
  std::string refused_;
};

// A test's SQLite file: statements run straight on it, or through logged
// connections that write each one down.
struct LoggedSqliteFile {
  explicit LoggedSqliteFile(std::string_view name) : path(folder.path() / name) {}

  // The empty refused text lets every statement through. Each call makes a new driver, but all of
  // them write to this file's one log.
  std::unique_ptr<SqlDriver> logged() const {
    return std::make_unique<LoggedDriver>(sqlite_testing::connect_driver(path.string()), log, guard, "");
  }
  // Uses a connection of its own without the logging wrapper, so what is run here to set up the
  // file does not show in `statements()`.
  void run(std::string_view sql) const {
    auto driver = sqlite_testing::connect_driver(path.string());
    auto session = sqlite_testing::open_session(*driver);
    sqlite_testing::must_run(*session, sql);
  }
  // Returns a copy taken under the lock, so the caller can walk it while open sessions go on
  // appending.
  std::vector<std::string> statements() const {
    const std::scoped_lock lock(*guard);
    return *log;
  }

  // Must stay declared before `path`: members are initialised in declaration order, and the
  // constructor builds `path` from `folder.path()`.
  conn_io_test::TestFolder folder;
  std::filesystem::path path;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> guard = std::make_shared<std::mutex>();
};

}  // namespace pelmar::datamap_cmd_test
