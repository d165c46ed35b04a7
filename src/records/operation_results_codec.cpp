/*
 * Turns the operation results into JSON, as streamed text or as a JSON value. The compare result
 * has a hand-written codec because its counts are spliced into the outer object; the other records
 * go by their field declarations. Both of its forms list the outer members separately, so a new
 * member has to be added to `write` and to `to_value`.
 */
#include "records/operation_results.hpp"

#include <nlohmann/json.hpp>

#include "records/record_codec.hpp"

namespace pelmar::record {

// Write-only: the compare result has no reader.
template <>
struct Codec<DataCompareResult> {
  // The specialization must be declared before anything in this file uses the codec for this type,
  // the macros at the end included.
  static void write(json::Writer& writer, const DataCompareResult& value);
  static nlohmann::json to_value(const DataCompareResult& value);
};

namespace {

template <class T>
void write_member(json::Writer& writer, std::string_view key, const T& value) {
  writer.key(key);
  Codec<T>::write(writer, value);
}

}  // namespace

void Codec<DataCompareResult>::write(json::Writer& writer, const DataCompareResult& value) {
  writer.begin_object();
  write_member(writer, "sourceRows", value.source_rows);
  write_member(writer, "targetRows", value.target_rows);
  write_member(writer, "columns", value.columns);
  write_member(writer, "keyCount", value.key_count);
  // Writes the fields without braces of their own, which keeps them in the object opened above.
  write_record_fields(writer, value.counts);
  write_member(writer, "script", value.script);
  write_member(writer, "statements", value.statements);
  write_member(writer, "elapsedMs", value.elapsed_ms);
  write_member(writer, "warnings", value.warnings);
  writer.end_object();
}

nlohmann::json Codec<DataCompareResult>::to_value(const DataCompareResult& value) {
  // Starts from the counts' object and adds the outer keys; assignment order is irrelevant because
  // nlohmann::json sorts its keys.
  auto object = to_json_value(value.counts);
  object["sourceRows"] = value.source_rows;
  object["targetRows"] = value.target_rows;
  object["columns"] = to_json_value(value.columns);
  object["keyCount"] = value.key_count;
  object["script"] = to_json_value(value.script);
  object["statements"] = value.statements;
  object["elapsedMs"] = value.elapsed_ms;
  object["warnings"] = to_json_value(value.warnings);
  return object;
}

}  // namespace pelmar::record

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(BulkImportResult);
PELMAR_RECORD_WRITER(DataCompareResult);
PELMAR_RECORD_VALUE(DataCompareResult);
PELMAR_RECORD_CODEC(DumpResult);
PELMAR_RECORD_CODEC(ParsedConnection);
PELMAR_RECORD_CODEC(RowDiff);
PELMAR_RECORD_CODEC(SshHostEntry);

}  // namespace pelmar
