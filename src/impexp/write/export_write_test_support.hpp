// Runs a whole export through open_export_writer into a fresh folder and
// answers the file's bytes, or the error of the step that failed.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "impexp/write/export_writer.hpp"

namespace pelmar::export_write_test {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;

// The rows one per call, or all in one `write_rows` when `batched`.
inline Result<std::string> export_bytes(const WriterOptions& options, const std::vector<ColumnBrief>& columns,
                                        const std::vector<std::vector<nlohmann::json>>& rows, bool batched = false) {
  // Declared before the writer, so the writer is destroyed first, while the folder still exists.
  TestFolder folder;
  const std::filesystem::path path = folder / "out";
  auto writer = open_export_writer(path, options);
  if (!writer) return fail(std::move(writer).error());
  if (auto begun = (*writer)->begin(columns); !begun) return fail(std::move(begun).error());
  if (batched) {
    if (auto written = (*writer)->write_rows(rows); !written) return fail(std::move(written).error());
  } else {
    for (const auto& row : rows)
      if (auto written = (*writer)->write_row(row); !written) return fail(std::move(written).error());
  }
  auto finished = (*writer)->finish();
  if (!finished) return fail(std::move(finished).error());
  // The writer's own count is held against the rows given, so one that loses or doubles a row
  // fails even where the bytes aren't compared.
  if (*finished != rows.size()) return fail(AppError::internal("finish answered another row count"));
  return read_bytes(path);
}

// Unpacks a gzip stream in 64 KiB steps. A stream that is damaged or cut short gives the marker
// text, which shows up in the failed comparison.
inline std::string gunzip(const std::string& packed) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip wrapper only.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char chunk[65536];
  int status = Z_OK;
  // Input that ends early lets inflate make no progress, which is a status other than Z_OK, so the
  // loop ends there too.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left, so the difference is what this step produced.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

}  // namespace pelmar::export_write_test
