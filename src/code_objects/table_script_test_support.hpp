// The round trip of generated table DDL: every table's CREATE script (from
// the script_table command) is taken with the structure the driver reads,
// the tables are dropped, the scripts run in order on the emptied schema,
// and each table must read back with the same structure.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "code_objects/code_objects_test_support.hpp"
#include "records/record_io.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_split.hpp"

namespace pelmar::code_objects_test {

inline Json table_json(const TableInfo& table) {
  static constexpr const char* kKinds[] = {"table", "view", "materializedView", "partitionedTable", "foreignTable"};
  return Json{{"schema", table.schema ? Json(*table.schema) : Json()},
              {"name", table.name},
              {"kind", kKinds[static_cast<int>(table.kind)]}};
}

// The index definitions are the server's own text as it was written, which
// a recreated table doesn't repeat word for word.
inline std::string structure_text(TableStructure structure) {
  for (StructIndex& index : structure.indexes) index.definition.reset();
  auto text = record::to_compact_json(structure);
  return text ? *text : text.error();
}

class TableScriptsFixture : public CodeObjectsFixture {
 protected:
  // The script, or "error: " and the message.
  std::string script(std::string_view id, const TableInfo& table, std::string_view kind) {
    const Reply reply = call("script_table", {{"id", id}, {"table", table_json(table)}, {"kind", kind}});
    if (reply.outcome == Reply::Outcome::rejected) return answer(reply);
    return Json::parse(reply.json).get<std::string>();
  }

  // `tables` in creation order: a table comes after those its foreign keys name.
  void expect_scripts_recreate(std::string_view id, SqlDriver& driver, const std::vector<TableInfo>& tables) {
    const SqlEngine engine = driver.engine();
    std::vector<TableStructure> before;
    std::vector<std::string> scripts;
    for (const TableInfo& table : tables) {
      auto structure = driver.table_structure(table);
      ASSERT_TRUE(structure) << table.name << ": " << structure.error().message;
      before.push_back(*structure);
      scripts.push_back(script(id, table, "create"));
      ASSERT_FALSE(scripts.back().starts_with("error: ")) << table.name << ": " << scripts.back();
      EXPECT_EQ(scripts.back().find("-- manual"), std::string::npos) << scripts.back();
    }
    for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
      auto dropped = driver.execute("DROP TABLE " + qualify_name(*table, dialect_for(engine).quote_ident));
      ASSERT_TRUE(dropped) << table->name << ": " << dropped.error().message;
    }
    for (std::size_t index = 0; index < tables.size(); ++index) {
      for (const std::string& statement : split_sql_statements(scripts[index], engine)) {
        auto done = driver.execute(statement);
        ASSERT_TRUE(done) << tables[index].name << ": " << statement << "\n" << done.error().message;
      }
    }
    for (std::size_t index = 0; index < tables.size(); ++index) {
      auto structure = driver.table_structure(tables[index]);
      ASSERT_TRUE(structure) << tables[index].name << ": " << structure.error().message;
      EXPECT_EQ(structure_text(*structure), structure_text(before[index]))
          << tables[index].name << " from the script:\n"
          << scripts[index];
    }
  }
};

}  // namespace pelmar::code_objects_test
