// Diffs two schema snapshot files of many tables (10 columns, 2 indexes and
// a foreign key each, 1 % of them changed): writes them, reads them back
// through the file check and compares them; reports time and peak memory.
//
// Usage: schema_diff_bench [TABLES] (default 20,000). The files are
// temporary, removed at the end.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.hpp"
#include "diff/schema_diff.hpp"
#include "diff/snapshot_file.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

namespace {

// Builds the same table for the same index, so the source and target copies differ only where
// `changed` is set: the default of col_4, the type of col_5, the second column of the `_b` index
// and the CASCADE on the foreign key.
pelmar::TableSnap make_table(std::size_t index, bool changed) {
  using namespace pelmar;
  TableSnap table;
  table.table = TableInfo{"public", "table_" + std::to_string(index), TableKind::table};
  for (int column = 0; column < 10; ++column) {
    StructColumn c;
    c.name = column == 0 ? "id" : "col_" + std::to_string(column);
    // Columns 3, 6 and 9 are text, the others integer.
    c.data_type = column == 0 ? "integer" : column % 3 == 0 ? "text" : "integer";
    c.nullable = column != 0;
    c.is_pk = column == 0;
    if (column == 4) c.default_value = changed ? "1" : "0";
    table.structure.columns.push_back(std::move(c));
  }
  // Position 5 is col_5, because the loop pushed the columns in order with id at 0; it must
  // therefore run after the loop.
  if (changed) table.structure.columns[5].data_type = "bigint";
  table.pk = {"id"};
  table.structure.constraints = {
      StructConstraint{table.table.name + "_pkey", ConstraintKind::primary, {"id"}, std::nullopt, false, std::nullopt}};
  StructIndex first;
  first.name = table.table.name + "_a";
  first.columns = {"col_1"};
  StructIndex second;
  second.name = table.table.name + "_b";
  second.columns = {"col_2", changed ? "col_4" : "col_3"};
  table.structure.indexes = {first, second};
  // Each table refers to the one before it, which makes one long chain. Table 0 has none before
  // it, and the unsigned index - 1 would wrap.
  if (index > 0) {
    table.structure.foreign_keys = {StructForeignKey{table.table.name + "_fk",
                                                     {"col_1"},
                                                     "public",
                                                     "table_" + std::to_string(index - 1),
                                                     {"id"},
                                                     changed ? std::optional<std::string>("CASCADE") : std::nullopt,
                                                     std::nullopt}};
  }
  return table;
}

// A file that cannot be opened gives an empty string, which is left to the snapshot check to
// judge.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tables = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  // Worked out before the fork, so parent and child use the same folder although their process ids
  // differ.
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-diff-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Written by a child process, so that the peak memory reported is the reading and the diff alone.
  const pid_t writer = fork();
  if (writer == 0) {
    std::vector<pelmar::TableSnap> source;
    std::vector<pelmar::TableSnap> target;
    for (std::size_t index = 0; index < tables; ++index) {
      // Changes tables 7, 107, 207 and so on: 200 of the default 20,000, and none when there are 7
      // tables or fewer.
      source.push_back(make_table(index, index % 100 == 7));
      target.push_back(make_table(index, false));
    }
    // The unnamed stream is flushed and closed at the end of this statement, which matters because
    // _Exit below runs no destructors.
    std::ofstream(folder / "source.json", std::ios::binary)
        << pelmar::snapshot_file_text(pelmar::build_schema_snapshot(pelmar::SqlEngine::postgres, "a", source));
    std::ofstream(folder / "target.json", std::ios::binary)
        << pelmar::snapshot_file_text(pelmar::build_schema_snapshot(pelmar::SqlEngine::postgres, "b", target));
    // Ends the child here, without exit handlers or flushing stdio buffers copied from the parent,
    // so it never goes on into the measuring code.
    std::_Exit(0);
  }
  int status = 0;
  // Waiting makes sure both files are complete before they are read. A failed fork is tested
  // first, as waitpid with -1 would mean any child. A nonzero status covers an error exit as well
  // as death by a signal.
  if (writer < 0 || waitpid(writer, &status, 0) != writer || status != 0) {
    std::fprintf(stderr, "writing the snapshot files failed\n");
    return 1;
  }
  // Taken before anything is read, as the baseline for the later peaks.
  const double written_mib = peak_rss_mib();
  const double file_mib = static_cast<double>(std::filesystem::file_size(folder / "source.json")) / (1024.0 * 1024.0);
  const auto start = Clock::now();
  auto source = pelmar::check_schema_snapshot(read_file(folder / "source.json"));
  auto target = pelmar::check_schema_snapshot(read_file(folder / "target.json"));
  if (!source || !target) {
    // When both files are refused, only the source's error is printed.
    std::fprintf(stderr, "%s\n", (!source ? source.error() : target.error()).c_str());
    return 1;
  }
  // Splits the total in two: start to here is reading and checking both files, here to `done` is
  // the diff alone.
  const auto read = Clock::now();
  pelmar::DiffOptions options;
  const auto diff = pelmar::diff_schemas(source->tables, target->tables, options);
  const auto done = Clock::now();
  std::filesystem::remove_all(folder);
  std::printf("%zu tables, %zu plan items, %.1f MiB per file; peak RSS before reading %.1f MiB\n", tables,
              diff.items.size(), file_mib, written_mib);
  // Counts tables * 2 because each of the two files holds every table; the lines below count each
  // table once.
  report("read and check both snapshot files", tables * 2, read - start, peak_rss_mib());
  report("diff_schemas", tables, done - read, peak_rss_mib());
  report("total", tables, done - start, peak_rss_mib());
  return 0;
}
