// JSON files holding one array of rows, and NDJSON: a byte splitter unwraps
// the outer array and guards row size and nesting, so that nlohmann's SAX
// reader takes one row at a time. A repeated key keeps its last value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"
#include "impexp/read/byte_stream.hpp"
#include "impexp/read/row_source.hpp"
#include "records/json_node.hpp"

namespace pelmar {

enum class JsonMode { array, lines };

// Rewrites the decoded text in place: in array mode the outer brackets and
// the commas between rows become blanks. Fails past the row size or the depth.
class JsonRowSplitter final : public ByteReader {
 public:
  JsonRowSplitter(std::unique_ptr<ByteReader> input, JsonMode mode, const ReadLimits& limits)
      : input_(std::move(input)), mode_(mode), row_limit_(limits.record_bytes), depth_limit_(limits.json_depth) {}

  Expected<std::size_t, std::string> read(char* out, std::size_t size) override;
  std::uint64_t handed_on() const { return handed_on_; }

 private:
  std::optional<std::string> split(char& byte);

  std::unique_ptr<ByteReader> input_;
  JsonMode mode_;
  std::uint64_t row_limit_;
  std::uint64_t depth_limit_;
  std::uint64_t row_bytes_ = 0;
  std::uint32_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool opened_ = false;
  std::optional<std::string> failure_;  // reported by the read after the bytes before it
  std::uint64_t handed_on_ = 0;
};

ImportValue json_value_cell(const json::Node& value);
// For a json column: null is SQL NULL (a file can't tell it from a document that is null), anything else its own
// compact JSON text, members in the file's order and numbers with the file's digits.
ImportValue json_document_cell(const json::Node& value);

Result<std::unique_ptr<RowSource>> open_json_source(const std::filesystem::path& path, const ReadOptions& options,
                                                    JsonMode mode);
// The same over an opened stream; `encoding` is a resolved WHATWG name.
Result<std::unique_ptr<RowSource>> json_source_over(ImportStream stream, std::string_view encoding,
                                                    const ReadOptions& options, JsonMode mode);

}  // namespace pelmar
