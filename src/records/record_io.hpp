// Reading and writing records as JSON: the entry points, declared only. Their
// definitions (records/record_codec.hpp) are instantiated once per record
// type in the `*_codec.cpp` unit beside the type's header, so a caller pays
// for neither the JSON library nor the codec templates.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/expected.hpp"

namespace pelmar::json {
struct Node;
class Writer;
}  // namespace pelmar::json

namespace pelmar::record {

// Reads from an in-memory value (command arguments): messages carry no position.
template <class T>
Expected<T, std::string> read_node(const json::Node& node);
template <class T>
Expected<T, std::string> read_value(const nlohmann::json& value);

// Reads from JSON text (state and exchanged files): repeated keys are
// refused and every message ends with its line and column.
template <class T>
Expected<T, std::string> read_text(std::string_view text);

template <class T>
void write_to(json::Writer& writer, const T& value);

// Compact text for reply bodies; fails only on values without a JSON form.
template <class T>
Expected<std::string, std::string> to_compact_json(const T& value);

// Indented text for state files.
template <class T>
Expected<std::string, std::string> to_file_json(const T& value);

// The in-memory value (object keys in ascending byte order) for event payloads.
template <class T>
nlohmann::json to_json_value(const T& value);

}  // namespace pelmar::record
