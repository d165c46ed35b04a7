/*
 * Reads and writes a finished table load as one flat JSON object, although the struct nests the
 * bulk load's result in a member. That nesting is why the type declares no field list and has a
 * hand-written codec here. The text writer, the JSON value builder and the reader each spell out
 * the same layout, so a key changed in one must change in all three. The specialization has to
 * stand before the entry points below that use it.
 */
#include "records/import_export_records.hpp"

#include "records/record_codec.hpp"

namespace pelmar::record {

// One flat object: the bulk load's own keys through its writers, then the
// target table and whether it was created.
template <>
struct Codec<TableLoadResult> {
  // Declares the two keys beside the bulk load's, so that the generic field reader can read them
  // as a record.
  struct Tail {
    std::string table;
    bool created = false;
    static constexpr std::string_view kRecordName = "TableLoadResult";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &Tail::table), record::required("created", &Tail::created)};
    }
  };

  // Reads the same node twice, once for each set of keys, so each pass must tolerate the other's
  // keys. If both would fail, the bulk load's error is the one returned.
  static ReadResult<TableLoadResult> read(const Node& node, const ReadContext& context) {
    if (node.kind != NodeKind::object) return invalid_type(node, "struct TableLoadResult");
    auto load = read_record_object<BulkImportResult>(node, context);
    if (!load) return Unexpected<ReadError>(std::move(load).error());
    auto tail = read_record_object<Tail>(node, context);
    if (!tail) return Unexpected<ReadError>(std::move(tail).error());
    return TableLoadResult{std::move(*load), std::move(tail->table), tail->created};
  }
  static void write(json::Writer& writer, const TableLoadResult& value) {
    writer.begin_object();
    // Adds its keys to the object already open, which keeps them on the same level as `table` and
    // `created`.
    write_record_fields(writer, value.load);
    writer.key("table");
    writer.string(value.table);
    writer.key("created");
    writer.boolean(value.created);
    writer.end_object();
  }
  static nlohmann::json to_value(const TableLoadResult& value) {
    auto object = nlohmann::json::object();
    put_record_fields(object, value.load);
    object["table"] = value.table;
    object["created"] = value.created;
    return object;
  }
};

}  // namespace pelmar::record

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(BackupOptions);
PELMAR_RECORD_CODEC(BackupResult);
PELMAR_RECORD_CODEC(BackupTool);
PELMAR_RECORD_CODEC(BackupTools);
PELMAR_RECORD_READER(ColumnMap);
PELMAR_RECORD_CODEC(CsvOptions);
PELMAR_RECORD_CODEC(ExportExtras);
PELMAR_RECORD_CODEC(ImportPreview);
PELMAR_RECORD_CODEC(ImportRequest);
PELMAR_RECORD_CODEC(ImportSourceInfo);
PELMAR_RECORD_WRITER(InferredColumn);
PELMAR_RECORD_CODEC(PreviewColumn);
PELMAR_RECORD_CODEC(ReadOptions);
PELMAR_RECORD_CODEC(ScriptImportResult);
PELMAR_RECORD_CODEC(ExportFileResult);
PELMAR_RECORD_CODEC(TableLoadResult);
PELMAR_RECORD_CODEC(XlsxColumn);
PELMAR_RECORD_READER(std::vector<XlsxColumn>);

}  // namespace pelmar
