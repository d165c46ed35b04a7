// Reads generated import files as an import's reader does (read_import_rows,
// one batch refilled with as many rows as the import's row feed asks for:
// its bound by rows and by kLoadBatchBytes) into a counting sink, and
// reports rows/s, MB/s and the reading process's peak memory: a narrow
// shape (3 columns) and the streaming benchmarks' 20-column wide shape, as
// CSV, gzip-compressed CSV and NDJSON, and a narrow XLSX sheet. Each file is
// read in a child process of its own, so every peak is that read's alone.
//
// With the test servers' variables (tests/services/run_with_services.sh)
// it also times `psql \copy` loading the same CSV files into the test
// PostgreSQL, the pace the loader can go at most.
//
// With --feed each file is also read through the import's row feed
// (row_feed_loop, every column mapped in order, the import's batch bounds)
// on a thread of its own, with a consumer that takes each batch and gives
// it back at once as the loader does: the line's time, less the reader's
// alone, is what the feed adds to a load; its peak includes the batches in
// flight.
//
// Usage: import_read_bench [ROWS] [--feed] (default 1,000,000). The files go
// to a temporary folder, removed at the end.
//        import_read_bench --file PATH LABEL [--feed] reads one given file the
// same way (bench/parquet_read_bench.mjs hands it the Parquet files DuckDB writes).
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "impexp/read/row_source.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;

namespace {

std::string narrow_csv(std::uint64_t n) { return std::to_string(n) + ",item " + std::to_string(n) + ",2024-03-05\n"; }

std::string wide_csv(std::uint64_t n) {
  std::string line;
  for (int column = 0; column < 20; ++column) {
    if (column > 0) line += ',';
    switch (column % 4) {
      case 0: line += std::to_string(n * 1000003 + column); break;
      case 1: line += "\"label " + std::to_string(n) + ", \"\"quoted\"\"\""; break;
      case 2: line += std::to_string(n / 7.0); break;
      default: line += "2024-03-05 10:20:30"; break;
    }
  }
  return line + "\n";
}

std::string ndjson(std::uint64_t n) {
  return "{\"id\":" + std::to_string(n) + ",\"name\":\"item " + std::to_string(n) +
         "\",\"amount\":" + std::to_string(n / 7.0) + ",\"flag\":" + (n % 2 == 0 ? "true" : "false") + "}\n";
}

template <class Line>
void write_file(const std::filesystem::path& path, std::uint64_t rows, const std::string& header, Line line,
                bool gzip) {
  if (gzip) {
    gzFile file = gzopen(path.c_str(), "wb6");
    gzwrite(file, header.data(), static_cast<unsigned>(header.size()));
    for (std::uint64_t n = 1; n <= rows; ++n) {
      const std::string text = line(n);
      gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    }
    gzclose(file);
    return;
  }
  std::ofstream out(path, std::ios::binary);
  out << header;
  for (std::uint64_t n = 1; n <= rows; ++n) out << line(n);
}

// A narrow sheet in constant-memory mode: inline strings, rows in order.
void write_workbook(const std::filesystem::path& path, std::uint64_t rows) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd");
  worksheet_write_string(sheet, 0, 0, "id", nullptr);
  worksheet_write_string(sheet, 0, 1, "name", nullptr);
  worksheet_write_string(sheet, 0, 2, "day", nullptr);
  for (std::uint64_t n = 1; n <= rows; ++n) {
    const auto row = static_cast<lxw_row_t>(n);
    worksheet_write_number(sheet, row, 0, static_cast<double>(n), nullptr);
    worksheet_write_string(sheet, row, 1, ("item " + std::to_string(n)).c_str(), nullptr);
    worksheet_write_number(sheet, row, 2, 45000.0 + static_cast<double>(n % 1000), date);
  }
  workbook_close(book);
}

[[noreturn]] void fail_read(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  std::_Exit(1);
}

// Rows as the loader receives them, every batch given back once taken.
std::uint64_t read_through_feed(const std::string& what, pelmar::RowSource& source) {
  std::vector<std::size_t> indices(source.columns().size());
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  pelmar::FeedChannel channel;
  std::thread reader(
      [&] { pelmar::row_feed_loop(source, channel, pelmar::kLoadBatchRows, indices, pelmar::CancelToken()); });
  std::uint64_t rows = 0;
  for (const pelmar::CancelToken never;;) {
    auto received = channel.receive(never);
    auto* item = std::get_if<pelmar::FeedItem>(&received);
    if (item == nullptr) break;
    if (auto* error = std::get_if<pelmar::AppError>(item)) fail_read(what, error->message);
    auto& batch = std::get<pelmar::RowBatch>(*item);
    rows += batch.rows.size() + batch.bad_rows.size();
    channel.give_back(std::move(batch));
  }
  reader.join();
  return rows;
}

std::uint64_t read_alone(const std::string& what, pelmar::RowSource& source) {
  std::uint64_t rows = 0;
  std::uint64_t cell_bytes = 0;
  std::vector<pelmar::ImportRow> batch;
  while (true) {
    // As many rows as the import's row feed asks of the reader for a new batch: bounded by rows and by bytes.
    const std::size_t wanted =
        pelmar::next_chunk_rows(pelmar::kLoadBatchRows, pelmar::kLoadBatchBytes, rows, cell_bytes);
    auto filled = source.refill_batch(batch, std::max<std::size_t>(wanted, 1));
    if (!filled) fail_read(what, filled.error().message);
    if (batch.empty()) break;
    rows += batch.size();
    for (const auto& row : batch) cell_bytes += pelmar::row_cell_bytes(row);
  }
  return rows;
}

void read_in_child(const std::string& what, const std::filesystem::path& path, bool feed) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child != 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return;
  }
  const auto started = Clock::now();
  auto source = pelmar::read_import_rows(path, pelmar::ReadOptions{});
  if (!source) fail_read(what, source.error().message);
  const std::uint64_t rows = feed ? read_through_feed(what, **source) : read_alone(what, **source);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  std::printf("%-28s %10llu rows  %7.3f s  %12.0f rows/s  %8.1f MB/s (file)  peak RSS %7.1f MiB\n", what.c_str(),
              static_cast<unsigned long long>(rows), seconds, static_cast<double>(rows) / seconds, megabytes / seconds,
              peak_rss_mib());
  std::fflush(stdout);
  std::_Exit(0);
}

void psql_copy(const char* what, const std::filesystem::path& path, const std::string& columns, std::uint64_t rows) {
  const std::string copy = "\\copy t FROM '" + path.string() + "' WITH (FORMAT csv, HEADER true)";
  const pelmar::bench::ClientRun run = pelmar::bench::run_client(
      {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pelmar::bench::env_or("PELMAR_PG_HOST", "127.0.0.1"), "-p",
       pelmar::bench::env_or("PELMAR_PG_PORT", ""), "-U", pelmar::bench::env_or("PELMAR_PG_USER", "postgres"), "-d",
       "postgres", "-c", "CREATE TEMP TABLE t (" + columns + ")", "-c", copy},
      {"PGPASSWORD=" + pelmar::bench::env_or("PELMAR_PG_PASSWORD", "")});
  if (!run.ok) return;
  const double seconds = std::chrono::duration<double>(run.elapsed).count();
  std::printf("%-28s %10llu rows  %7.3f s  %12.0f rows/s\n", what, static_cast<unsigned long long>(rows), seconds,
              static_cast<double>(rows) / seconds);
}

// Each file alone, then through the feed when asked.
void read_file(const std::string& what, const std::filesystem::path& path, bool feed) {
  read_in_child(what, path, false);
  if (feed) read_in_child(what + ", feed", path, true);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto feed_flag = std::find(args.begin(), args.end(), "--feed");
  const bool feed = feed_flag != args.end();
  if (feed) args.erase(feed_flag);
  if (args.size() == 3 && args[0] == "--file") {
    read_file(args[2], args[1], feed);
    return 0;
  }
  const std::uint64_t rows = !args.empty() ? std::strtoull(args[0].c_str(), nullptr, 10) : 1000000;
  char pattern[] = "/tmp/pelmar-import-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  std::string wide_header;
  for (int column = 1; column <= 20; ++column) wide_header += (column > 1 ? ",c" : "c") + std::to_string(column);
  wide_header += "\n";

  write_file(folder / "narrow.csv", rows, "id,name,day\n", narrow_csv, false);
  write_file(folder / "wide.csv", rows, wide_header, wide_csv, false);
  write_file(folder / "wide.csv.gz", rows, wide_header, wide_csv, true);
  write_file(folder / "narrow.ndjson", rows, "", ndjson, false);
  write_workbook(folder / "narrow.xlsx", std::min<std::uint64_t>(rows, 1048575));
  read_file("CSV narrow", folder / "narrow.csv", feed);
  read_file("CSV wide", folder / "wide.csv", feed);
  read_file("CSV wide, gzip", folder / "wide.csv.gz", feed);
  read_file("NDJSON narrow", folder / "narrow.ndjson", feed);
  read_file("XLSX narrow", folder / "narrow.xlsx", feed);
  if (!pelmar::bench::env_or("PELMAR_PG_PORT", "").empty()) {
    std::string wide_columns;
    for (int column = 1; column <= 20; ++column)
      wide_columns += (column > 1 ? ", c" : "c") + std::to_string(column) + " text";
    psql_copy("psql \\copy CSV narrow", folder / "narrow.csv", "id bigint, name text, day date", rows);
    psql_copy("psql \\copy CSV wide", folder / "wide.csv", wide_columns, rows);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
