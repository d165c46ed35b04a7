// Test helpers of the readers: files in a fresh folder, gzip bytes, and a
// whole source read into rows of printable cells.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "impexp/read/row_source.hpp"

namespace pelmar::read_test_support {

using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// Compresses in a single call, so the output buffer must hold the whole result from the start, and
// the input length must fit zlib's 32-bit `avail_in`.
inline std::string gzip_bytes(const std::string& plain) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized by an upper bound, so it is cut to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A zip of the named members, deflated.
inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : members) {
    // The final 0 leaves the buffer with the caller. libzip reads it only when the archive is
    // closed, so `members` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // Closing is what compresses and writes the file, so errors in the data or the path can first
  // show here.
  ASSERT_EQ(zip_close(archive), 0);
}

// Cells as text: "<null>" for Null, "i:5", "f:1.5", "b:true", else the text.
inline std::string shown(const ImportValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "<null>";
  const std::string text = cell_text(value).value_or("");
  if (std::holds_alternative<std::int64_t>(value)) return "i:" + text;
  if (std::holds_alternative<double>(value)) return "f:" + text;
  if (std::holds_alternative<bool>(value)) return "b:" + text;
  return text;
}

// After a failed batch, `rows` still holds what earlier batches gave; after a failed open, only
// `error` is set.
struct ReadAll {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::string error;  // of opening or of a batch
  std::vector<std::string> warnings;
};

// `documents`: the columns read as json columns' documents.
inline ReadAll read_all(const std::filesystem::path& path, const ReadOptions& options, std::size_t batch = 7,
                        const std::vector<bool>& documents = {}) {
  ReadAll all;
  auto source = read_import_rows(path, options);
  if (!source) {
    all.error = source.error().message;
    return all;
  }
  // Set before the first batch is asked for, so that it applies to every row.
  if (!documents.empty()) (*source)->keep_document_text(documents);
  all.columns = (*source)->columns();
  while (true) {
    auto rows = (*source)->next_batch(batch);
    if (!rows) {
      all.error = rows.error().message;
      break;
    }
    if (rows->empty()) break;
    // A non-fatal check, because the fatal ASSERT macros return without a value and would not
    // compile in this function.
    EXPECT_LE(rows->size(), batch);
    for (const ImportRow& row : *rows) {
      std::vector<std::string> cells;
      for (const ImportValue& value : row) cells.push_back(shown(value));
      all.rows.push_back(std::move(cells));
    }
  }
  // Collected after the last batch, so warnings raised while reading rows are included, even when
  // a batch failed.
  all.warnings = (*source)->warnings();
  return all;
}

using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

}  // namespace pelmar::read_test_support
