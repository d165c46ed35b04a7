/*
 * Turns delimited text into batches of import rows. A source is opened by checking the options,
 * opening the file and wrapping its bytes in the UTF-8 decoder and a TextBuffer, from which
 * CsvParser takes one record at a time. The first record is read while opening: it becomes the
 * column names, or is held back as the first row when there is no header. Later records are read
 * on demand, and their fields become text or Null only then. The parser's state carries over from
 * record to record, so one parser serves one source, front to back.
 */
#include "impexp/read/csv_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "sql_text/cell_text.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

AppError too_long(std::uint64_t record, std::string_view what, std::uint64_t limit) {
  return AppError::query(
      fmt::format("record {}: {} is longer than the {} limit \u2014 is a quote unbalanced? (check the quote character)",
                  record, what, limit_text(limit)));
}

// Raised from two places: inside the byte loop, before an extra field is collected, and after a
// record that ends with the file.
AppError too_many_fields(std::uint64_t record, std::uint64_t limit) {
  return AppError::query(
      fmt::format("record {} has more than {} fields (the limit) \u2014 is the delimiter right?", record, limit));
}

AppError not_utf8_error(std::uint64_t record, const ReadOptions& options) {
  return AppError::query(
      fmt::format("record {} isn't valid {} text \u2014 choose the file's encoding (e.g. windows-1252) in the options",
                  record, options.encoding));
}

// Text or Null by the options' null rules, written over `cell` (keeping the string it holds); false when the bytes
// are not UTF-8. A plain answer rather than a Result: it runs once a field, and an error value is large to make.
// A file written with the formula guard has "'" before each text a
// spreadsheet would take for a formula: the text is what follows it.
std::string_view unguarded(std::string_view field, const ReadOptions& options) {
  // The quote comes off only when the rest looks like a formula: "'=1+1" gives "=1+1", while
  // "'plain" keeps its quote. The answer is a view into `field`, to be copied before those bytes
  // change.
  if (options.formula_guard && field.starts_with('\'') && looks_like_formula(field.substr(1))) return field.substr(1);
  return field;
}

// The UTF-8 check comes first, so malformed bytes fail before any null rule is tried. The null
// token is compared with the field as read, before a guard quote is taken off.
bool assign_field_value(const CsvField& field, const ReadOptions& options, ImportValue& cell) {
  if (!is_valid_utf8(field.bytes)) return false;
  // Quoting marks a value as text: with the token NULL, an unquoted NULL is Null but "NULL" in
  // quotes is the four letters. An empty token is passed over, leaving empty fields to
  // `empty_is_null` alone.
  const bool null =
      !field.quoted && ((field.bytes.empty() && options.empty_is_null) ||
                        (options.null_token && !options.null_token->empty() && field.bytes == *options.null_token));
  if (null) {
    cell = std::monostate{};
  } else if (auto* text = std::get_if<std::string>(&cell)) {
    // Assigning into the string already there reuses its memory. A cell that was Null holds no
    // string and takes the branch below.
    text->assign(unguarded(field.bytes, options));
  } else {
    cell = std::string(unguarded(field.bytes, options));
  }
  return true;
}

// In `after_quote` a quote has just been met inside a quoted field, and the next byte decides what
// it was: another quote makes the pair one literal quote, anything else means the first one closed
// the quoted part.
enum class FieldState { start, unquoted, quoted, after_quote };

// The first byte in [from, to) that `stop` marks, or `to`.
const char* scan_to(const char* from, const char* to, const std::array<bool, 256>& stop) {
  while (from < to && !stop[static_cast<unsigned char>(*from)]) ++from;
  return from;
}

// Owns the parser and hands out its records as rows. Rows keep their own length: a record with
// fewer or more fields than the header is neither padded nor cut.
class CsvSource final : public RowSource {
 public:
  CsvSource(CsvParser parser, ReadOptions options, std::vector<std::string> columns, std::optional<ImportRow> pending,
            ImportStream stream_info)
      : parser_(std::move(parser)),
        options_(std::move(options)),
        columns_(std::move(columns)),
        pending_(std::move(pending)),
        bytes_read_(std::move(stream_info.bytes_read)),
        file_bytes_(stream_info.file_bytes) {}

  const std::vector<std::string>& columns() const override { return columns_; }

  Result<std::vector<ImportRow>> next_batch(std::size_t max) override { return refilled_batch(max); }

  // Each row's cells are written over the last batch's: a field costs no allocation once its string has room.
  Result<void> refill_batch(std::vector<ImportRow>& rows, std::size_t max) override {
    // `count` is the number of rows filled in this call. Rows past it still hold the previous
    // batch until the resize at the end removes them; a failure returns before that resize, so
    // `rows` then mixes old and new and must not be used.
    std::size_t count = 0;
    const auto next_row = [&rows, &count]() -> ImportRow& {
      // The reference is good only until the next call, as emplace_back may move the rows.
      return count < rows.size() ? rows[count++] : (++count, rows.emplace_back());
    };
    // The held-back first record goes out before anything else is parsed, which keeps file order.
    // With `max` 0 it stays for the next call.
    if (pending_ && max > 0) {
      next_row() = std::move(*pending_);
      pending_.reset();
    }
    while (!ended_ && count < max) {
      auto more = parser_.read_record(record_);
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        ended_ = true;
        break;
      }
      ImportRow& row = next_row();
      // Resizing to this record's count drops the extra cells of a wider row that stood here
      // before.
      row.resize(record_.count);
      for (std::size_t index = 0; index < record_.count; ++index) {
        if (!assign_field_value(record_.fields[index], options_, row[index])) {
          return fail(not_utf8_error(record_.number, options_));
        }
      }
    }
    rows.resize(count);
    return {};
  }

  // Relaxed order is enough for a progress figure, as no other data is read on the strength of it.
  std::uint64_t bytes_done() const override { return bytes_read_->load(std::memory_order_relaxed); }
  std::optional<std::uint64_t> total_bytes() const override { return file_bytes_; }

 private:
  CsvParser parser_;
  ReadOptions options_;
  std::vector<std::string> columns_;
  std::optional<ImportRow> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_;
  std::uint64_t file_bytes_ = 0;
  // Kept between calls so that the field strings keep their capacity from record to record.
  CsvRecord record_;
  bool ended_ = false;
};

}  // namespace

Result<char> parse_csv_delimiter(const ReadOptions& options) {
  const std::string& text = options.delimiter;
  std::optional<char> delimiter;
  // Exactly one byte is taken as it stands; the two-character text backslash-t and the word tab
  // are the spelled-out forms. A non-ASCII character takes several bytes in UTF-8, so it leaves
  // `delimiter` unset and is refused.
  if (text.size() == 1) delimiter = text[0];
  if (text == "\\t" || text == "tab") delimiter = '\t';
  const bool quote_clash = options.quote.size() == 1 && delimiter && options.quote[0] == *delimiter;
  if (!delimiter || static_cast<unsigned char>(*delimiter) >= 0x80 || *delimiter == '\n' || *delimiter == '\r' ||
      quote_clash) {
    return fail(
        AppError::query(fmt::format("the CSV delimiter must be one character (got {})", quoted_option_text(text))));
  }
  return *delimiter;
}

std::optional<char> csv_quote_byte(const ReadOptions& options) {
  if (options.quote.size() == 1 && static_cast<unsigned char>(options.quote[0]) < 0x80) return options.quote[0];
  return std::nullopt;
}

CsvSyntax csv_syntax(char delimiter, std::optional<char> quote, const ReadLimits& limits) {
  // The values go in by position, and the last three are all plain numbers, so their order must
  // follow the declaration of CsvSyntax; a swap would still compile.
  return CsvSyntax{delimiter, quote, limits.field_bytes, limits.record_bytes, limits.max_columns};
}

CsvParser::CsvParser(CsvSyntax syntax, TextBuffer buffer) : syntax_(syntax), buffer_(std::move(buffer)) {
  // The cast to unsigned char matters here and in scan_to: a plain char may be negative from 0x80
  // up and would index before the table.
  unquoted_stop_[static_cast<unsigned char>(syntax_.delimiter)] = true;
  unquoted_stop_['\n'] = unquoted_stop_['\r'] = true;
  if (syntax_.quote) quoted_stop_[static_cast<unsigned char>(*syntax_.quote)] = true;
}

Result<bool> CsvParser::read_record(CsvRecord& record) {
  while (true) {
    auto more = read_one(record);
    if (!more || !*more) return more;
    // One empty unquoted field is a blank line. A line holding just "" is a record, because its
    // field is marked quoted; in a one-column file that is how an empty value differs from a blank
    // line.
    if (record.count == 1 && record.fields[0].bytes.empty() && !record.fields[0].quoted) continue;
    record.number = ++records_;
    // Catches the extra field that exists only because the text ends after a delimiter: with a
    // limit of 3, "1,2,3," gets its fourth field at the end of the file, where no further byte
    // runs the check in the loop.
    if (record.count > syntax_.max_fields) return fail(too_many_fields(record.number, syntax_.max_fields));
    return true;
  }
}

Result<bool> CsvParser::read_one(CsvRecord& record) {
  // The number this record gets if it succeeds; `records_` itself moves on in read_record, so
  // blank lines don't use one up.
  const std::uint64_t number = records_ + 1;
  record.count = 0;
  const auto begin_field = [&record]() -> CsvField& {
    // Growing `fields` may move its elements, so `field` must be taken anew after each end_field.
    // The slot being filled is the one at `count` and is not counted until it ends.
    if (record.fields.size() <= record.count) record.fields.emplace_back();
    CsvField& field = record.fields[record.count];
    field.bytes.clear();
    field.quoted = false;
    return field;
  };
  CsvField* field = &begin_field();
  const auto end_field = [&] {
    ++record.count;
    field = &begin_field();
  };

  FieldState state = FieldState::start;
  std::uint64_t record_bytes = 0;
  if (!started_) {
    started_ = true;
    auto filled = buffer_.refill();
    if (!filled) return fail(AppError::query(fmt::format("couldn't read the file: {}", filled.error())));
  }
  while (true) {
    const char* at = buffer_.begin();
    const char* const end = buffer_.end();
    // The last record ended with a CR as the final byte of its window, so only now can a LF be
    // seen. It is skipped before `fill_start` is set and so doesn't count towards this record's
    // size.
    if (pending_cr_ && at < end) {
      if (*at == '\n') ++at;
      pending_cr_ = false;
    }
    const char* const fill_start = at;
    while (at < end) {
      if (field->bytes.size() > syntax_.field_bytes) return fail(too_long(number, "a field", syntax_.field_bytes));
      if (record.count >= syntax_.max_fields) return fail(too_many_fields(number, syntax_.max_fields));
      const char byte = *at;
      // With quoting off the optional is empty and differs from every byte, so a quote character
      // at the start of a field is plain text.
      const bool plain = state == FieldState::unquoted || (state == FieldState::start && byte != syntax_.quote);
      if (plain && !unquoted_stop_[static_cast<unsigned char>(byte)]) {
        // Copies a whole run at once. A quote inside an unquoted field doesn't stop the scan and
        // is kept as it is.
        const char* stop = scan_to(at, end, unquoted_stop_);
        field->bytes.append(at, stop);
        at = stop;
        state = FieldState::unquoted;
        continue;
      }
      // Delimiters and line breaks are ordinary bytes here; only the quote stops the scan. When
      // the window ends first, the state stays `quoted` and the field goes on in the next one.
      if (state == FieldState::quoted) {
        const char* stop = scan_to(at, end, quoted_stop_);
        field->bytes.append(at, stop);
        at = stop;
        if (at < end) {
          ++at;
          state = FieldState::after_quote;
        }
        continue;
      }
      ++at;
      if (state == FieldState::start && syntax_.quote && byte == *syntax_.quote) {
        field->quoted = true;
        state = FieldState::quoted;
        continue;
      }
      if (state == FieldState::after_quote && syntax_.quote && byte == *syntax_.quote) {
        field->bytes.push_back(byte);
        state = FieldState::quoted;
        continue;
      }
      if (byte == syntax_.delimiter) {
        end_field();
        state = FieldState::start;
        continue;
      }
      if (byte == '\n' || byte == '\r') {
        if (byte == '\r') {
          if (at < end && *at == '\n') {
            ++at;
          } else {
            // A CR with another byte after it ends the record alone. Only when the window is used
            // up must the question of a LF wait for the next read.
            pending_cr_ = at == end;
          }
        }
        // Also checked here, so that a record within one fill can't pass the limit either.
        if (record_bytes + static_cast<std::uint64_t>(at - fill_start) > syntax_.record_bytes) {
          return fail(too_long(number, "the record", syntax_.record_bytes));
        }
        // Leaves the rest of the window for the next record; without it the same bytes would be
        // parsed again.
        buffer_.advance_to(at);
        end_field();
        return true;
      }
      // After a closing quote: the field goes on unquoted but stays marked quoted.
      field->bytes.push_back(byte);
      state = FieldState::unquoted;
    }
    // Adds what this window gave to the record, quotes and delimiters included, since the next
    // fill starts counting from its own beginning.
    record_bytes += static_cast<std::uint64_t>(at - fill_start);
    if (record_bytes > syntax_.record_bytes) return fail(too_long(number, "the record", syntax_.record_bytes));
    buffer_.advance_to(at);
    auto filled = buffer_.refill();
    if (!filled) return fail(AppError::query(fmt::format("couldn't read the file: {}", filled.error())));
    if (*filled) continue;
    if (state == FieldState::quoted) {
      return fail(AppError::query(
          fmt::format("the file ends inside a quoted field (record {}): a quote is unbalanced", number)));
    }
    // The text ended without a line break. Any sign of a begun record makes it a last record: "x,"
    // has one finished field and gives a second, empty one. With nothing begun, this is the plain
    // end.
    if (state != FieldState::start || record.count > 0 || !field->bytes.empty() || field->quoted) {
      end_field();
      return true;
    }
    return false;
  }
}

Result<ImportValue> csv_field_value(const CsvField& field, std::uint64_t record, const ReadOptions& options) {
  ImportValue value;
  if (!assign_field_value(field, options, value)) return fail(not_utf8_error(record, options));
  return value;
}

Result<std::unique_ptr<RowSource>> open_csv_source(const std::filesystem::path& path, const ReadOptions& options) {
  // Delimiter and encoding are settled before the file is opened, so a bad option is reported even
  // when the path can't be read.
  auto delimiter = parse_csv_delimiter(options);
  if (!delimiter) return fail(std::move(delimiter).error());
  auto encoding = resolve_text_encoding(options.encoding);
  if (!encoding) return fail(std::move(encoding).error());
  auto stream = open_import_source(path, options.gzip, options.limits);
  if (!stream) return fail(std::move(stream).error());
  return csv_source_over(std::move(*stream), *encoding, *delimiter, options);
}

Result<std::unique_ptr<RowSource>> csv_source_over(ImportStream stream, std::string_view encoding, char delimiter,
                                                   const ReadOptions& options) {
  // Only the reader moves out of `stream` here; its byte counter and file size are still there for
  // the CsvSource made at the end.
  CsvParser parser(csv_syntax(delimiter, csv_quote_byte(options), options.limits),
                   TextBuffer(decode_to_utf8(std::move(stream.reader), encoding)));
  CsvRecord first;
  auto found = parser.read_record(first);
  if (!found) return fail(std::move(found).error());
  std::vector<std::string> columns;
  std::optional<ImportRow> pending;
  if (*found && options.header) {
    std::uint64_t header_bytes = 0;
    // One byte is added per field for its separator: "abc,def" counts as 4 + 4 = 8.
    for (std::size_t index = 0; index < first.count; ++index) header_bytes += first.fields[index].bytes.size() + 1;
    if (header_bytes > options.limits.header_bytes) {
      return fail(AppError::query(fmt::format(
          "the header row is longer than the {} limit \u2014 is this the right file, and is the first row a header?",
          limit_text(options.limits.header_bytes))));
    }
    // Header cells are names, not values: with the null rules off, a column called like the null
    // token keeps its name, and a blank one reaches make_column_names as empty text.
    ReadOptions names_only = options;
    names_only.null_token.reset();
    names_only.empty_is_null = false;
    std::vector<std::string> header;
    for (std::size_t index = 0; index < first.count; ++index) {
      auto value = csv_field_value(first.fields[index], 1, names_only);
      if (!value) return fail(std::move(value).error());
      header.push_back(cell_text(*value).value_or(std::string()));
    }
    columns = make_column_names(header, header.size());
  } else if (*found) {
    // Without a header the first record is data. It sets the number of generated names and waits
    // in `pending`, since the parser can't go back to it. When no record was found, both stay
    // empty and the source opens with no columns.
    ImportRow row;
    for (std::size_t index = 0; index < first.count; ++index) {
      auto value = csv_field_value(first.fields[index], first.number, options);
      if (!value) return fail(std::move(value).error());
      row.push_back(std::move(*value));
    }
    columns = make_column_names(std::nullopt, first.count);
    pending = std::move(row);
  }
  return std::unique_ptr<RowSource>(std::make_unique<CsvSource>(std::move(parser), options, std::move(columns),
                                                                std::move(pending), std::move(stream)));
}

}  // namespace pelmar
