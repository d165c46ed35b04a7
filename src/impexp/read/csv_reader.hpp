// Delimited text: one delimiter byte, an optional quote byte, any WHATWG
// encoding decoded to UTF-8 on the fly, optionally gzip-compressed. The
// record parser also runs over an in-memory sample for the detection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/read/byte_stream.hpp"
#include "impexp/read/row_source.hpp"

namespace pelmar {

struct CsvField {
  std::string bytes;    // after quote processing
  bool quoted = false;  // began with the quote byte
};

// The fields of the last record read; `count` of `fields` are in use (the
// rest keep their memory for the next record).
struct CsvRecord {
  std::vector<CsvField> fields;
  std::size_t count = 0;
  std::uint64_t number = 0;  // from 1, the header included, blank lines not counted
};

struct CsvSyntax {
  char delimiter = ',';
  std::optional<char> quote = '"';
  std::uint64_t field_bytes = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t max_fields = 0;
};

// The delimiter byte: one byte, or "\t" / "tab" for the tab; refused when it
// is not ASCII, a line break or the quote.
Result<char> parse_csv_delimiter(const ReadOptions& options);
// The quote byte when `quote` is exactly one ASCII byte; none switches quoting off.
std::optional<char> csv_quote_byte(const ReadOptions& options);
CsvSyntax csv_syntax(char delimiter, std::optional<char> quote, const ReadLimits& limits);

class CsvParser {
 public:
  CsvParser(CsvSyntax syntax, TextBuffer buffer);

  // The next record into `record`; false at the end of the text.
  Result<bool> read_record(CsvRecord& record);
  std::uint64_t records_read() const { return records_; }

 private:
  Result<bool> read_one(CsvRecord& record);

  CsvSyntax syntax_;
  TextBuffer buffer_;
  // The bytes that end a run of plain bytes outside and inside quotes; made once, not per record.
  std::array<bool, 256> unquoted_stop_{};
  std::array<bool, 256> quoted_stop_{};
  std::uint64_t records_ = 0;
  bool pending_cr_ = false;  // a record ended with CR: a LF right after it belongs to it
  bool started_ = false;
};

// Text or Null by the options' null rules; bytes that are not UTF-8 fail
// naming the record and the `encoding` option.
Result<ImportValue> csv_field_value(const CsvField& field, std::uint64_t record, const ReadOptions& options);

Result<std::unique_ptr<RowSource>> open_csv_source(const std::filesystem::path& path, const ReadOptions& options);
// The same over an opened stream, with the resolved encoding and delimiter.
Result<std::unique_ptr<RowSource>> csv_source_over(ImportStream stream, std::string_view encoding, char delimiter,
                                                   const ReadOptions& options);

}  // namespace pelmar
