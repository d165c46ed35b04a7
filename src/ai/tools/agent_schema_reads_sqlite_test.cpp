// The agents' schema readers on a SQLite file: the database's own texts go
// to the guards, the masked copy to the agent, and the columns-only read
// carries no text of the catalog at all.
#include <gtest/gtest.h>

#include "ai/tools/agent_schema_reads.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace {

// Each SC- marker sits in a different kind of text: a column default, a partial index's condition
// and a view's body. The index name club_code_sc doesn't match the pattern secret_*, so it can be
// masked only through the column it covers.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE club (id INTEGER PRIMARY KEY, secret_code TEXT DEFAULT 'SC-0-DEFAULT', note TEXT DEFAULT 'plain');
CREATE INDEX club_code_sc ON club (secret_code) WHERE secret_code <> 'SC-9-PARTIAL';
CREATE VIEW codes AS SELECT id FROM club WHERE secret_code = 'SC-7-VIEW';
)sql";

// The whole structure as one JSON string, so a single search covers defaults, index names and
// whatever else the record writes.
std::string text_of(const TableStructure& structure) { return record::to_json_value(structure).dump(); }

// Fills in the redact patterns alone and leaves the other settings at their defaults; an empty
// list stands for a connection that hides nothing.
HiddenColumns hiding(std::vector<std::string> patterns) {
  HiddenColumns hidden;
  hidden.redact = std::move(patterns);
  return hidden;
}

const TableInfo kClub{std::nullopt, "club", TableKind::table};
const TableInfo kCodes{std::nullopt, "codes", TableKind::view};

const DbObject kCodesObject{std::nullopt, "codes", ObjectKind::view};

class AgentSchemaReadsOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be written before the driver connects to it.
    sqlite_testing::write_fixture(folder_ / "club.db", kFixture);
    driver_ = sqlite_testing::connect_driver((folder_ / "club.db").string());
  }

  sqlite_testing::TestFolder folder_;
  // Declared after the folder, so it is destroyed first, while the folder object still exists.
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(AgentSchemaReadsOnSqlite, ColumnsComeByNameAndTypeWithoutAnyTextOfTheCatalog) {
  auto columns = agent_table_columns(*driver_, kClub);
  ASSERT_TRUE(columns) << columns.error().message;
  std::vector<std::string> names;
  // The fixture gives secret_code and note a default, so a reader that copied whole columns would
  // fail here.
  for (const StructColumn& column : columns->columns) {
    names.push_back(column.name);
    EXPECT_FALSE(column.default_value) << column.name;
  }
  // Compared in table order, which the lookup of column 1 below relies on. The name secret_code is
  // expected in full, as this reader takes no hidden columns.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "secret_code", "note"}));
  EXPECT_EQ(columns->columns[1].data_type, "TEXT");
  EXPECT_TRUE(columns->indexes.empty());
}

TEST_F(AgentSchemaReadsOnSqlite, GuardsReadTheDatabasesTextsAndTheAgentTheMaskedOnes) {
  struct Case {
    std::string_view name;
    HiddenColumns hidden;
    bool masked;
  };
  const Case cases[] = {
      {"hiding secret_code", hiding({"secret_*"}), true},
      {"hiding nothing", hiding({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool masked = false;
    auto table = agent_table_structure(*driver_, kClub, c.hidden, Engine::sqlite, masked);
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(masked, c.masked);
    // The raw copy must hold the marker in both cases, hiding or not.
    EXPECT_NE(text_of(table->actual).find("SC-0-DEFAULT"), std::string::npos);
    EXPECT_NE(text_of(table->actual).find("club_code_sc"), std::string::npos);
    // One comparison serves both cases: when hiding, the marker must be absent; otherwise it must
    // be present, which also catches a mask that takes too much.
    EXPECT_EQ(text_of(table->shown).find("SC-0-DEFAULT") != std::string::npos, !c.masked);
    EXPECT_EQ(text_of(table->shown).find("club_code_sc") != std::string::npos, !c.masked);

    // Reset before the next read, because a flag left true by the structure read could hide a view
    // read that failed to set it.
    masked = false;
    auto view = agent_view_definition(*driver_, kCodes, c.hidden, Engine::sqlite, masked);
    // Tests the result and then the optional inside it, since a view without text would also count
    // as a successful read.
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(masked, c.masked);
    EXPECT_NE((*view)->actual.find("SC-7-VIEW"), std::string::npos);
    EXPECT_EQ((*view)->shown.find("SC-7-VIEW") != std::string::npos, !c.masked);

    masked = false;
    auto session = driver_->open_session();
    ASSERT_TRUE(session);
    auto stored = agent_object_definition(**session, kCodesObject, c.hidden, Engine::sqlite, masked);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(masked, c.masked);
    EXPECT_EQ((*stored)->find("SC-7-VIEW") != std::string::npos, !c.masked);
  }
}

}  // namespace
}  // namespace pelmar
