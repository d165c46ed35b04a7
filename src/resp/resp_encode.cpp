/*
 * Encodes commands as RESP arrays and renders parsed replies as text, recursing through
 * aggregates.
 */
#include <fmt/format.h>

#include "resp/resp.hpp"
#include "text/text.hpp"

namespace pelmar {

// Appends, so several commands can share one buffer. GET with key k becomes
// *2\r\n$3\r\nGET\r\n$1\r\nk\r\n.
void append_command(std::string& out, const std::vector<std::string>& arguments) {
  out += fmt::format("*{}\r\n", arguments.size());
  for (const std::string& argument : arguments) {
    // The size counts bytes, so an argument may itself hold CRLF or zero bytes.
    out += fmt::format("${}\r\n", argument.size());
    out += argument;
    out += "\r\n";
  }
}

std::string encode_command(const std::vector<std::string>& arguments) {
  std::string out;
  append_command(out, arguments);
  return out;
}

namespace {

// Reply texts as they came when they are UTF-8, else escaped, so that a
// rendering is always valid UTF-8 wherever it is shown or sent.
std::string shown(const std::string& text) { return is_valid_utf8(text) ? text : fmt::format("{:?}", text); }

}  // namespace

std::string describe_resp(const RespValue& value) {
  switch (value.kind) {
    case RespKind::nil: return "nil";
    case RespKind::integer: return fmt::format("int({})", value.integer);
    case RespKind::double_number: return fmt::format("double({})", value.number);
    case RespKind::boolean: return value.boolean ? "bool(true)" : "bool(false)";
    // Printed without a UTF-8 check because the parser admits only a sign and digits here.
    case RespKind::big_number: return fmt::format("big({})", value.text);
    case RespKind::simple_string: return fmt::format("status({})", shown(value.text));
    case RespKind::error:
    case RespKind::bulk_error: return fmt::format("error({})", shown(value.text));
    // Quoting keeps a string holding nil apart from a real nil.
    case RespKind::bulk_string:
    case RespKind::verbatim: return fmt::format("{:?}", value.text);
    case RespKind::array:
    case RespKind::map:
    case RespKind::set:
    case RespKind::push: {
      // A map is rendered flat, as its elements are stored: a key a with value 1 gives ["a",
      // int(1)].
      std::string text = value.kind == RespKind::push ? "push[" : "[";
      for (std::size_t index = 0; index < value.elements.size(); ++index) {
        if (index > 0) text += ", ";
        // Recursion goes as deep as the reply nests, which the parser bounds by max_depth.
        text += describe_resp(value.elements[index]);
      }
      return text + "]";
    }
  }
  return "unknown";
}

}  // namespace pelmar
