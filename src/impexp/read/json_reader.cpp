/*
 * Turns decoded JSON bytes into import rows, one at a time. Bytes pass from the splitter through
 * the cursor into nlohmann's SAX parser, whose callbacks build one node tree per row; the row
 * stream stops after each top-level value. Opening a source first reads a sample of rows, because
 * the column names and the row form come from it, and those rows wait in the look-ahead queue for
 * the later batches. A failure in the byte layers looks like the end of the text to the parser, so
 * it is checked before the parser's own error.
 */
#include "impexp/read/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "impexp/read/json_rows.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kJsonSampleRows = 1000;
constexpr std::size_t kWarnedKeys = 10;

// The splitter's output as characters for the parser, with the line and
// column of the last character taken.
class JsonCursor {
 public:
  explicit JsonCursor(std::unique_ptr<ByteReader> input) : buffer_(std::move(input)) {}

  // Reads more only once the buffer is used up. A failed read also answers true, so a caller that
  // sees the end must ask failure() to tell the two apart. After either, ended_ stops further
  // reads.
  bool at_end() {
    if (buffer_.begin() < buffer_.end()) return false;
    if (ended_) return true;
    auto more = buffer_.refill();
    if (!more) {
      failure_ = std::move(more).error();
      ended_ = true;
      return true;
    }
    ended_ = !*more;
    return ended_;
  }
  const char& current() const { return *buffer_.begin(); }
  // Needs at_end() to have just returned false. The column goes back to 0 on a newline, so the
  // first byte of the next line is column 1; bytes are counted, not characters, so an "é" takes
  // two columns.
  void advance() {
    if (*buffer_.begin() == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    buffer_.advance_to(buffer_.begin() + 1);
  }
  // Blanks between rows; false at the end of the text.
  bool skip_blanks() {
    while (!at_end()) {
      const char byte = current();
      if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') return true;
      advance();
    }
    return false;
  }
  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }

 private:
  TextBuffer buffer_;
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
};

// Single-pass: copies share one cursor, so moving one moves them all. The default-made iterator,
// with no cursor, stands for the end.
struct CursorIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonCursor* cursor = nullptr;  // none: the end

  reference operator*() const { return cursor->current(); }
  CursorIterator& operator++() {
    cursor->advance();
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator before = *this;
    cursor->advance();
    return before;
  }
  // May refill the buffer, so comparing with the end is what brings in the next bytes before
  // operator* looks at them.
  bool ended() const { return cursor == nullptr || cursor->at_end(); }
  bool operator==(const CursorIterator& other) const { return ended() == other.ended(); }
};

// Builds one row as a node tree, members in document order.
class NodeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return place(json::Node{}); }
  bool boolean(bool value) {
    json::Node node;
    node.kind = json::NodeKind::boolean;
    node.boolean = value;
    return place(std::move(node));
  }
  bool number_integer(number_integer_t value) {
    json::Node node;
    node.kind = json::NodeKind::signed_integer;
    node.signed_value = value;
    return place(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) {
    json::Node node;
    node.kind = json::NodeKind::unsigned_integer;
    node.unsigned_value = value;
    return place(std::move(node));
  }
  // The number's own digits are kept for a document, which a double would round.
  bool number_float(number_float_t value, const string_t& digits) {
    json::Node node;
    node.kind = json::NodeKind::floating;
    node.floating_value = value;
    // Integers too large for 64 bits arrive here as well, such as 18446744073709551616, and their
    // digits are kept too.
    node.text = digits;
    return place(std::move(node));
  }
  bool string(string_t& value) {
    json::Node node;
    node.kind = json::NodeKind::string;
    node.text = std::move(value);
    return place(std::move(node));
  }
  // JSON text has no binary values; false would stop the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    json::Node node;
    node.kind = json::NodeKind::object;
    stack_.push_back(std::move(node));
    return true;
  }
  // Adds the member with a null value as a placeholder. The next value to be finished at this
  // level replaces it, which is why place() writes to the last member.
  bool key(string_t& name) {
    stack_.back().members.push_back(json::Member{std::move(name), json::Node::kNoOffset, json::Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    json::Node node;
    node.kind = json::NodeKind::array;
    stack_.push_back(std::move(node));
    return true;
  }
  bool end_array() { return close(); }
  // Drops the library's bracketed id from the front of the message, so
  // "[json.exception.parse_error.101] parse error" becomes "parse error". Returning false ends the
  // parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    if (const std::size_t bracket = text.find("] "); text.starts_with('[') && bracket != std::string_view::npos) {
      text.remove_prefix(bracket + 2);
    }
    error_ = std::string(text);
    return false;
  }

  std::optional<json::Node>& done() { return done_; }
  const std::string& error() const { return error_; }

 private:
  // Puts a finished value where it belongs: the row itself when no container is open, else the
  // open object's last member or the end of the open array. For {"a":[1]} the 1 joins the array,
  // the closed array fills "a", and the closed object becomes done_.
  bool place(json::Node node) {
    if (stack_.empty()) {
      done_ = std::move(node);
    } else if (stack_.back().kind == json::NodeKind::object) {
      stack_.back().members.back().value = std::move(node);
    } else {
      stack_.back().items.push_back(std::move(node));
    }
    return true;
  }
  // The container leaves the stack before it is placed, so that place() sees its parent on top and
  // not the container itself.
  bool close() {
    json::Node node = std::move(stack_.back());
    stack_.pop_back();
    return place(std::move(node));
  }

  std::vector<json::Node> stack_;
  std::optional<json::Node> done_;
  std::string error_;
};

// Names a row that is neither object nor array, for the message that refuses it. The three number
// kinds share the default.
std::string_view scalar_words(const json::Node& node) {
  switch (node.kind) {
    case json::NodeKind::null: return "null";
    case json::NodeKind::boolean: return "a boolean";
    case json::NodeKind::string: return "a string";
    default: return "a number";
  }
}

class RowStream {
 public:
  // splitter_ is declared before cursor_ and so is set first, while the argument still owns the
  // splitter. With the two members swapped, the pointer would be taken after the move and be null.
  RowStream(std::unique_ptr<JsonRowSplitter> splitter) : splitter_(splitter.get()), cursor_(std::move(splitter)) {}

  // Gives the next row, an empty optional at the end of the text, or an error.
  Result<std::optional<JsonItem>> next() {
    if (!cursor_.skip_blanks()) {
      if (cursor_.failure()) return fail(read_failure());
      return std::optional<JsonItem>();
    }
    NodeBuilder builder;
    // The last argument turns strict mode off: the parser stops after one complete value and
    // leaves the rest for the next call. That is how two rows on one line, or one row over three,
    // are read.
    const bool parsed = nlohmann::json::sax_parse(CursorIterator{&cursor_}, CursorIterator{}, &builder,
                                                  nlohmann::json::input_format_t::json, false);
    // Must come before the parse check. The parser sees a failed read as text that ends too soon,
    // and its message would hide the real cause.
    if (cursor_.failure()) return fail(read_failure());
    if (!parsed || !builder.done()) {
      return fail(AppError::query(
          fmt::format("invalid JSON at line {}, column {}: {}", cursor_.line(), cursor_.column(), builder.error())));
    }
    JsonItem item;
    item.value = std::move(*builder.done());
    if (item.value.kind == json::NodeKind::object) {
      item.kind = JsonItem::Kind::object;
    } else if (item.value.kind == json::NodeKind::array) {
      item.kind = JsonItem::Kind::array;
    } else {
      // The kind keeps its default here; the words say what the row was.
      item.words = std::string(scalar_words(item.value));
    }
    return std::optional<JsonItem>(std::move(item));
  }

  // Counts bytes handed to the buffer, including those not parsed yet, so it can run ahead of the
  // rows returned.
  std::uint64_t handed_on() const { return splitter_->handed_on(); }

 private:
  // Call only when failure() is set. The splitter works ahead of the cursor, so the cursor's
  // position would not be where the failure lies, and the message carries zeros.
  AppError read_failure() const {
    return AppError::query(fmt::format("invalid JSON at line 0, column 0: {}", *cursor_.failure()));
  }

  JsonRowSplitter* splitter_;  // owned by the cursor
  JsonCursor cursor_;
};

class JsonSource final : public RowSource {
 public:
  // The stream's reader has already been moved into the decoder; only its byte counter and file
  // size are used. The counter must not be null, as bytes_done() reads through it.
  JsonSource(JsonRowSource rows, std::vector<std::string> columns, ImportStream stream_info)
      : rows_(std::move(rows)),
        columns_(std::move(columns)),
        bytes_read_(std::move(stream_info.bytes_read)),
        file_bytes_(stream_info.file_bytes) {}

  const std::vector<std::string>& columns() const override { return columns_; }
  Result<std::vector<ImportRow>> next_batch(std::size_t max) override { return next_json_batch(rows_, max); }
  std::uint64_t bytes_done() const override { return bytes_read_->load(std::memory_order_relaxed); }
  std::optional<std::uint64_t> total_bytes() const override { return file_bytes_; }
  // One flag per column. Sampled rows are still node trees at this point, so flags set after
  // opening apply to them too.
  void keep_document_text(const std::vector<bool>& columns) override { rows_.documents = columns; }
  // Skipped keys are gathered as rows are read, so the list is complete only after the last batch.
  // At most ten names are shown: with twelve skipped keys, two go unnamed.
  std::vector<std::string> warnings() const override {
    if (rows_.skipped_keys.empty()) return {};
    std::vector<std::string> keys;
    for (const std::string& key : rows_.skipped_keys) {
      if (keys.size() == kWarnedKeys) break;
      keys.push_back(key);
    }
    return {fmt::format("Keys that first appear after the first {} rows were skipped: {}", kJsonSampleRows,
                        join_texts(keys, ", "))};
  }

 private:
  JsonRowSource rows_;
  std::vector<std::string> columns_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_;
  std::uint64_t file_bytes_ = 0;
};

AppError too_many_columns(std::uint64_t limit) {
  return AppError::query(fmt::format("the file has more than {} columns (the limit)", limit));
}

}  // namespace

// Checks the bytes in place and hands on those before a failure first. If the sixth byte fails,
// this call returns 5 and the next one reports the failure, so complete rows ahead of it can still
// be parsed. The failure then repeats on every call.
Expected<std::size_t, std::string> JsonRowSplitter::read(char* out, std::size_t size) {
  if (failure_) return Unexpected<std::string>(*failure_);
  auto count = input_->read(out, size);
  if (!count) return count;
  for (std::size_t index = 0; index < *count; ++index) {
    if (auto failed = split(out[index])) {
      failure_ = std::move(failed);
      // With nothing before the failing byte, a count of 0 would hide the failure, so it is
      // reported at once.
      if (index == 0) return Unexpected<std::string>(*failure_);
      handed_on_ += index;
      return index;
    }
  }
  handed_on_ += *count;
  return count;
}

// May overwrite the byte with a blank; a returned text is a failure. State carries over between
// calls, so a row, string or escape may span two reads.
std::optional<std::string> JsonRowSplitter::split(char& byte) {
  if (++row_bytes_ > row_limit_) {
    return fmt::format("one row of the JSON file is larger than the {} limit", limit_text(row_limit_));
  }
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (byte == '\\') {
      escaped_ = true;
    } else if (byte == '"') {
      in_string_ = false;
    }
    return std::nullopt;
  }
  const bool array = mode_ == JsonMode::array;
  // The depth between rows: 1 inside the outer array, 0 when rows stand on their own.
  const std::uint32_t row_depth = array ? 1 : 0;
  switch (byte) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      // Blanks between rows start the count afresh, so a long run of them is not taken for an
      // oversized row. Blanks within a row do count.
      if (depth_ <= row_depth) row_bytes_ = 0;
      break;
    case '"': in_string_ = true; break;
    case ',':
      // Only a comma directly in the outer array separates rows; deeper ones belong to the row and
      // stay.
      if (array && depth_ == 1) {
        byte = ' ';
        row_bytes_ = 0;
      }
      break;
    case '[':
    case '{':
      // The outer array's bracket. opened_ stays set after the array closes, so the second "[" in
      // [1] [2] is refused.
      if (array && depth_ == 0) {
        if (byte == '{' || opened_) return std::string("expected one JSON array of rows");
        opened_ = true;
        byte = ' ';
      }
      ++depth_;
      // The outer array is not counted: with a limit of 64, array mode lets depth_ reach 65, and
      // each row still has 64 levels.
      if (depth_ > depth_limit_ + row_depth) {
        return fmt::format("the JSON is nested deeper than {} levels (the limit)", depth_limit_);
      }
      break;
    case ']':
    case '}': {
      const std::uint32_t before = depth_;
      // The depth is unsigned and would wrap round below 0 on a closer with no opener.
      if (depth_ > 0) --depth_;
      if (array && before <= 1) byte = ' ';
      if (depth_ <= row_depth) row_bytes_ = 0;
      break;
    }
    default: break;
  }
  return std::nullopt;
}

ImportValue json_value_cell(const json::Node& value) {
  switch (value.kind) {
    case json::NodeKind::null: return ImportValue();
    case json::NodeKind::boolean: return ImportValue(value.boolean);
    case json::NodeKind::signed_integer: return ImportValue(static_cast<std::int64_t>(value.signed_value));
    case json::NodeKind::unsigned_integer:
      // Above 9223372036854775807 the cast would turn negative, so a value like
      // 18446744073709551615 goes as text.
      if (value.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ImportValue(static_cast<std::int64_t>(value.unsigned_value));
      }
      return ImportValue(std::to_string(value.unsigned_value));
    // A number of more digits than a double keeps goes as its text, which
    // an exact or text column takes as written.
    case json::NodeKind::floating:
      // 18446744073709551616 is a power of two that a double holds, so it stays a number; 1e-400
      // would become 0 and goes as text.
      if (!value.text.empty() && !double_holds_text(value.floating_value, value.text)) return ImportValue(value.text);
      return ImportValue(value.floating_value);
    case json::NodeKind::string: return ImportValue(value.text);
    case json::NodeKind::array:
    case json::NodeKind::object: break;
  }
  // A nested value goes as it was written, in any column: a parsed tree would round its numbers past a double's
  // digits and drop its repeated keys.
  return json_document_cell(value);
}

namespace {

// Recurses once per nesting level; for rows read here the splitter's depth limit bounds that.
// Repeated keys are all written, in order.
void append_document_text(const json::Node& value, std::string& out) {
  switch (value.kind) {
    case json::NodeKind::null: out += "null"; return;
    case json::NodeKind::boolean: out += value.boolean ? "true" : "false"; return;
    case json::NodeKind::signed_integer: out += std::to_string(value.signed_value); return;
    case json::NodeKind::unsigned_integer: out += std::to_string(value.unsigned_value); return;
    case json::NodeKind::floating:
      out += value.text.empty() ? json::format_plain_double(value.floating_value) : value.text;
      return;
    case json::NodeKind::string: json::append_escaped(out, value.text); return;
    case json::NodeKind::array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        append_document_text(value.items[i], out);
      }
      out += ']';
      return;
    case json::NodeKind::object:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        json::append_escaped(out, value.members[i].key);
        out += ':';
        append_document_text(value.members[i].value, out);
      }
      out += '}';
      return;
  }
}

}  // namespace

ImportValue json_document_cell(const json::Node& value) {
  // Only a null that is the whole value becomes an empty cell; one inside [1,null] is written as
  // null.
  if (value.is_null()) return ImportValue();
  std::string text;
  append_document_text(value, text);
  return ImportValue(std::move(text));
}

Result<std::unique_ptr<RowSource>> open_json_source(const std::filesystem::path& path, const ReadOptions& options,
                                                    JsonMode mode) {
  // Resolved before the file is opened, so an unknown encoding name fails first.
  auto encoding = resolve_text_encoding(options.encoding);
  if (!encoding) return fail(std::move(encoding).error());
  auto stream = open_import_source(path, options.gzip, options.limits);
  if (!stream) return fail(std::move(stream).error());
  return json_source_over(std::move(*stream), *encoding, options, mode);
}

Result<std::unique_ptr<RowSource>> json_source_over(ImportStream stream, std::string_view encoding,
                                                    const ReadOptions& options, JsonMode mode) {
  auto splitter =
      std::make_unique<JsonRowSplitter>(decode_to_utf8(std::move(stream.reader), encoding), mode, options.limits);
  auto row_stream = std::make_shared<RowStream>(std::move(splitter));

  JsonRowSource rows;
  rows.column_limit = options.limits.max_columns;
  // The captured shared pointer keeps the row stream alive after this function returns.
  rows.next_item = [row_stream] { return row_stream->next(); };
  rows.to_cell = [](const json::Node& value) { return json_value_cell(value); };
  rows.to_document = [](const json::Node& value) { return json_document_cell(value); };
  // Stops at the row count or once the byte limit is passed, whichever comes first. The bytes are
  // checked before each row, so one large row may go past the limit. An error within the sample
  // makes opening fail.
  while (rows.look_ahead.size() < kJsonSampleRows && row_stream->handed_on() <= options.limits.json_sample_bytes) {
    auto item = row_stream->next();
    if (!item) return fail(std::move(item).error());
    if (!*item) break;
    rows.look_ahead.push_back(std::move(**item));
  }

  std::vector<std::string> columns;
  // The first row alone decides the form. Rows of another kind are not refused here but when their
  // batch is read.
  if (!rows.look_ahead.empty() && rows.look_ahead.front().kind == JsonItem::Kind::array) {
    rows.form = JsonRowForm::arrays;
    std::size_t widest = 0;
    for (const JsonItem& item : rows.look_ahead) {
      if (item.kind == JsonItem::Kind::array) widest = std::max(widest, item.value.items.size());
    }
    if (widest > options.limits.max_columns) return fail(too_many_columns(options.limits.max_columns));
    if (options.header) {
      std::vector<std::string> header;
      for (const json::Node& cell : rows.look_ahead.front().value.items) {
        // A header cell that is not a string gives its JSON text, so 3 names a column "3". The
        // replace handler keeps dump() from throwing on invalid UTF-8.
        header.push_back(
            cell.kind == json::NodeKind::string
                ? cell.text
                : json::node_to_value(cell).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
      // The header must leave the queue, or it would be read again as data.
      rows.look_ahead.pop_front();
      columns = make_column_names(header, header.size());
    } else {
      columns = make_column_names(std::nullopt, widest);
    }
  } else {
    // Also taken when there are no rows at all, which gives no columns.
    rows.form = JsonRowForm::objects;
    for (const JsonItem& item : rows.look_ahead) {
      if (item.kind != JsonItem::Kind::object) continue;
      for (const json::Member& member : item.value.members) {
        if (rows.column_index.contains(member.key)) continue;
        if (columns.size() >= options.limits.max_columns) return fail(too_many_columns(options.limits.max_columns));
        // The index is taken before the name is added, so it is the position the name is about to
        // get.
        rows.column_index.emplace(member.key, columns.size());
        columns.push_back(member.key);
      }
    }
  }
  // Must be set before the names are moved away in the next statement.
  rows.column_count = columns.size();
  return std::unique_ptr<RowSource>(
      std::make_unique<JsonSource>(std::move(rows), std::move(columns), std::move(stream)));
}

}  // namespace pelmar
