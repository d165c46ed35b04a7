// The assistant's largest workbook: 10 query sheets of 100,000 rows from a
// 10-column PostgreSQL table, built and kept by create_spreadsheet, then
// saved as .xlsx; reports the time and memory of each step, and with
// --kept N the resident memory of N such workbooks kept at once (the store
// keeps at most 12).
//
//   tests/services/run_with_services.sh build/bench/spreadsheet_bench [--rows N] [--kept N]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/spreadsheet_tool.hpp"
#include "bench_options.hpp"
#include "bench_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "pg_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

// The count in the report label "build and keep (10 sheets)" is plain text, so a change here has
// to be made there too.
constexpr int kSheets = 10;

void must(Result<void> done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", what, done.error().message.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 100000;
  int kept = 1;
  // Later code leans on the lower bound of 1 for --kept: the figure per workbook divides by it,
  // and the save needs the file id that a build pass leaves behind.
  if (!BenchOptions("[--rows N] [--kept N (at most 12)]")
           .number("--rows", rows)
           .number("--kept", kept, 1, 12)
           .read(argc, argv)) {
    return 2;
  }
  const PgServer server;
  auto connected = connect_postgres(pg_connect_params(server, false));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
    return 1;
  }
  std::shared_ptr<SqlDriver> driver(std::move(*connected));
  // The process id keeps two runs on one server apart; the .xlsx file takes the same name.
  const std::string table = "pelmar_sheet_bench_" + std::to_string(::getpid());
  must(driver->execute("CREATE TABLE " + table +
                       " (id int, qty int, price numeric(12, 2), ratio float8, sold date, at timestamp, code text, "
                       "name text, note text, flag boolean)"),
       "create");
  // Each value follows from n, so runs of equal size read equal data: n = 100 gives qty 3, price
  // 125.00, sold 2026-04-11, code 'C-100' and flag true.
  must(driver->execute("INSERT INTO " + table +
                       " SELECT n, n % 97, n * 1.25, n / 7.0, DATE '2026-01-01' + n % 365, TIMESTAMP '2026-01-01' + n "
                       "* INTERVAL '1 minute', 'C-' || n, 'name ' || n, repeat('x', 40), n % 2 = 0 FROM "
                       "generate_series(1, " +
                       std::to_string(rows) + ") AS n"),
       "fill");

  TaskRuntime runtime(2, 2);
  ToolContext context;
  context.connection.id = "bench";
  context.connection.name = "Bench";
  context.connection.engine = Engine::postgres;
  context.connection.assistant.redact = {};
  context.sql = driver;
  // A plain pointer: the runtime is declared before the context and so is destroyed after it.
  context.runtime = &runtime;
  context.read_limit = std::chrono::seconds(600);
  context.policy_cache = std::make_shared<PolicyCache>();
  // One store serves all passes, which is what lets the workbooks pile up.
  context.kept_books = std::make_shared<KeptBooks>();
  nlohmann::json sheets = nlohmann::json::array();
  for (int sheet = 0; sheet < kSheets; ++sheet) {
    sheets.push_back({{"name", "S" + std::to_string(sheet + 1)}, {"sql", "SELECT * FROM " + table}});
  }
  const nlohmann::json arguments{{"title", "Bench"}, {"sheets", sheets}};

  // Taken after the table is filled and the arguments are built, so the growth measured below
  // leaves the setup out.
  const double before_mib = resident_mib();
  std::string file_id;
  for (int book = 0; book < kept; ++book) {
    // Gives each pass its own peak; the workbooks kept by earlier passes are still resident and
    // count in it.
    reset_peak_rss();
    const auto start = Clock::now();
    auto built = run_create_spreadsheet(context, arguments);
    if (!built) {
      std::fprintf(stderr, "create_spreadsheet: %s\n", built.error().message.c_str());
      return 1;
    }
    // Overwritten by each pass, so the workbook saved below is the last one built.
    file_id = built->ui["fileId"].get<std::string>();
    report("build and keep (10 sheets)", static_cast<std::uint64_t>(rows) * kSheets, Clock::now() - start,
           peak_rss_mib());
  }
  // Each build result has gone out of scope by now, so it does not hold on to its memory here.
  const double kept_mib = resident_mib() - before_mib;
  std::printf("%d kept workbook(s): resident %.1f MiB more than before, %.1f MiB each\n", kept, kept_mib,
              kept_mib / kept);

  const std::filesystem::path path = std::filesystem::temp_directory_path() / (table + ".xlsx");
  reset_peak_rss();
  const auto start = Clock::now();
  // The dereference relies on the newest workbook still being in the store.
  auto written = write_book_file(*context.kept_books->find_kept_book(file_id), path);
  if (!written) {
    std::fprintf(stderr, "save: %s\n", written.error().message.c_str());
    return 1;
  }
  report("save .xlsx", written->rows, Clock::now() - start, peak_rss_mib());
  // The size has to be read before the file is removed.
  std::printf("file %.1f MiB\n", static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
  std::filesystem::remove(path);
  (void)driver->execute("DROP TABLE " + table);
  return 0;
}
