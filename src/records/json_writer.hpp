// The writing side of the record machinery: one streaming writer for compact
// reply bodies and for indented state files (two spaces per level, ": "
// between key and value). Values are written straight into one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar::json {

enum class Layout : std::uint8_t { compact, indented };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void integer(std::uint64_t value);
  void floating(double value);  // non-finite values are written as null
  void string(std::string_view value);
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  // A generic value: objects keep the value's own (sorted) key order.
  void value(const nlohmann::json& value);

  // A value that has no JSON form ends the writing with this message.
  void fail(std::string message);
  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  Layout layout_;
  std::string out_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// Text of a finite double as the writer prints it: shortest digits that read
// back, "1.0" rather than "1", exponents without "+".
std::string format_json_double(double value);

}  // namespace pelmar::json
