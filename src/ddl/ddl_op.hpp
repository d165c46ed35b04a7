// The schema change operation: one change to the structure of one table, or
// one new table, as the table designer, the structure diff, the copy and
// import jobs and the comment command describe it. Read from JSON (an object
// with the variant's name under "op", or an array of the name and the fields
// in order), never written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "errors/expected.hpp"
#include "records/column_defs.hpp"
#include "records/record_fields.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

namespace json {
struct Node;
}

struct DdlOp {
  struct CreateTable {
    std::string name;  // bare: created where the connection creates tables
    std::vector<ColumnDef> columns;
    static constexpr std::string_view kRecordName = "CreateTable";
    static constexpr std::string_view kTag = "createTable";
    static constexpr auto record_fields() {
      return std::tuple{record::required("name", &CreateTable::name),
                        record::required("columns", &CreateTable::columns)};
    }
  };
  struct AddColumn {
    TableInfo table;
    ColumnDef column;
    static constexpr std::string_view kRecordName = "AddColumn";
    static constexpr std::string_view kTag = "addColumn";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &AddColumn::table), record::required("column", &AddColumn::column)};
    }
  };
  struct DropColumn {
    TableInfo table;
    std::string column;
    static constexpr std::string_view kRecordName = "DropColumn";
    static constexpr std::string_view kTag = "dropColumn";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &DropColumn::table), record::required("column", &DropColumn::column)};
    }
  };
  // Engines that restate the whole column keep the default, extra text and
  // comment sent along; currentType lets an unchanged type stay untouched.
  struct AlterColumn {
    TableInfo table;
    std::string column;
    std::string data_type;
    bool nullable = false;
    std::optional<std::string> default_value{};
    std::optional<std::string> extra{};
    std::optional<std::string> comment{};
    std::optional<std::string> current_type{};
    static constexpr std::string_view kRecordName = "AlterColumn";
    static constexpr std::string_view kTag = "alterColumn";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &AlterColumn::table),
                        record::required("column", &AlterColumn::column),
                        record::required("dataType", &AlterColumn::data_type),
                        record::required("nullable", &AlterColumn::nullable),
                        record::defaulted("default", &AlterColumn::default_value),
                        record::defaulted("extra", &AlterColumn::extra),
                        record::defaulted("comment", &AlterColumn::comment),
                        record::defaulted("currentType", &AlterColumn::current_type)};
    }
  };
  struct RenameColumn {
    TableInfo table;
    std::string column;
    std::string new_name;
    static constexpr std::string_view kRecordName = "RenameColumn";
    static constexpr std::string_view kTag = "renameColumn";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &RenameColumn::table),
                        record::required("column", &RenameColumn::column),
                        record::required("newName", &RenameColumn::new_name)};
    }
  };
  struct RenameTable {
    TableInfo table;
    std::string new_name;  // bare
    static constexpr std::string_view kRecordName = "RenameTable";
    static constexpr std::string_view kTag = "renameTable";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &RenameTable::table),
                        record::required("newName", &RenameTable::new_name)};
    }
  };
  struct AddIndex {
    TableInfo table;
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    std::vector<std::string> include{};
    std::optional<std::string> method{};
    std::optional<std::string> where{};  // without the WHERE keyword
    bool concurrently = false;
    bool online = false;
    static constexpr std::string_view kRecordName = "AddIndex";
    static constexpr std::string_view kTag = "addIndex";
    static constexpr auto record_fields() {
      return std::tuple{
          record::required("table", &AddIndex::table),      record::required("name", &AddIndex::name),
          record::required("columns", &AddIndex::columns),  record::required("unique", &AddIndex::unique),
          record::defaulted("include", &AddIndex::include), record::defaulted("method", &AddIndex::method),
          record::defaulted("where", &AddIndex::where),     record::defaulted("concurrently", &AddIndex::concurrently),
          record::defaulted("online", &AddIndex::online)};
    }
  };
  struct DropIndex {
    TableInfo table;
    std::string name;
    static constexpr std::string_view kRecordName = "DropIndex";
    static constexpr std::string_view kTag = "dropIndex";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &DropIndex::table), record::required("name", &DropIndex::name)};
    }
  };
  struct DropTable {
    TableInfo table;
    static constexpr std::string_view kRecordName = "DropTable";
    static constexpr std::string_view kTag = "dropTable";
    static constexpr auto record_fields() { return std::tuple{record::required("table", &DropTable::table)}; }
  };
  struct TruncateTable {
    TableInfo table;
    static constexpr std::string_view kRecordName = "TruncateTable";
    static constexpr std::string_view kTag = "truncateTable";
    static constexpr auto record_fields() { return std::tuple{record::required("table", &TruncateTable::table)}; }
  };
  struct SetTableComment {
    TableInfo table;                       // its kind decides the statement's object word
    std::optional<std::string> comment{};  // none or blank removes it
    static constexpr std::string_view kRecordName = "SetTableComment";
    static constexpr std::string_view kTag = "setTableComment";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &SetTableComment::table),
                        record::optional("comment", &SetTableComment::comment)};
    }
  };
  // The last four fields carry the column's current definition for MySQL,
  // which changes a comment only by restating the whole column.
  struct SetColumnComment {
    TableInfo table;
    std::string column;
    std::optional<std::string> comment{};
    std::optional<std::string> data_type{};
    std::optional<bool> nullable{};
    std::optional<std::string> default_value{};
    std::optional<std::string> extra{};
    static constexpr std::string_view kRecordName = "SetColumnComment";
    static constexpr std::string_view kTag = "setColumnComment";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &SetColumnComment::table),
                        record::required("column", &SetColumnComment::column),
                        record::optional("comment", &SetColumnComment::comment),
                        record::defaulted("dataType", &SetColumnComment::data_type),
                        record::defaulted("nullable", &SetColumnComment::nullable),
                        record::defaulted("default", &SetColumnComment::default_value),
                        record::defaulted("extra", &SetColumnComment::extra)};
    }
  };
  struct AddConstraint {
    TableInfo table;
    ConstraintDef constraint;
    static constexpr std::string_view kRecordName = "AddConstraint";
    static constexpr std::string_view kTag = "addConstraint";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &AddConstraint::table),
                        record::required("constraint", &AddConstraint::constraint)};
    }
  };
  struct DropConstraint {
    TableInfo table;
    std::string name;
    ConstraintDefKind kind = ConstraintDefKind::primary;  // engines drop keys, checks and foreign keys differently
    static constexpr std::string_view kRecordName = "DropConstraint";
    static constexpr std::string_view kTag = "dropConstraint";
    static constexpr auto record_fields() {
      return std::tuple{record::required("table", &DropConstraint::table),
                        record::required("name", &DropConstraint::name),
                        record::required("kind", &DropConstraint::kind)};
    }
  };

  std::variant<CreateTable, AddColumn, DropColumn, AlterColumn, RenameColumn, RenameTable, AddIndex, DropIndex,
               DropTable, TruncateTable, SetTableComment, SetColumnComment, AddConstraint, DropConstraint>
      value;
  static constexpr std::string_view kUnionName = "DdlOp";
  static constexpr std::string_view kTagKey = "op";
};

// Reads one operation; the reason text of a refusal is what the command
// argument error carries. Object keys are taken in ascending byte order,
// whatever their written order, so the first problem reported is stable.
Expected<DdlOp, std::string> read_ddl_op(const json::Node& value);

}  // namespace pelmar
