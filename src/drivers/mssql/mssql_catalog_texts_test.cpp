/*
 * Pins the texts and rows that the SQL Server driver's helper functions build from plain values,
 * without opening a connection. Most tests walk a small table of inputs and expected results, and
 * the others compare single calls or search a generated statement for a fragment. The expected
 * strings are exact, down to letter case and spaces, so a change of wording in a helper shows up
 * here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "drivers/mssql/mssql_object_names.hpp"
#include "drivers/mssql/mssql_server_info.hpp"
#include "drivers/mssql/mssql_structure.hpp"
#include "records/server_info.hpp"

namespace pelmar {
namespace {

TEST(MssqlStructureTexts, ReferentialActionsAreWordsAndNoActionIsAbsent) {
  // The empty text and NO_ACTION in either letter case give no value; the other codes only trade
  // their underscore for a space.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", std::nullopt},     {"NO_ACTION", std::nullopt}, {"no_action", std::nullopt},
      {"CASCADE", "CASCADE"}, {"SET_NULL", "SET NULL"},    {"SET_DEFAULT", "SET DEFAULT"},
  };
  for (const auto& [desc, expected] : cases) EXPECT_EQ(mssql_referential_action(desc), expected) << desc;
}

TEST(MssqlStructureTexts, UserTypesNameTheirSchemaOnlyOutsideDboAndSys) {
  struct Case {
    std::string_view schema;
    std::string_view name;
    std::string_view text;
  };
  // The schema comparison is case-sensitive: dbo is dropped but DBO is written out. Both parts
  // double a closing bracket, so a]b becomes [a]]b].
  const Case cases[] = {
      {"", "Phone", "[Phone]"},          {"dbo", "Phone", "[Phone]"},       {"sys", "Phone", "[Phone]"},
      {"app", "Phone", "[app].[Phone]"}, {"DBO", "Phone", "[DBO].[Phone]"}, {"a]b", "c]d", "[a]]b].[c]]d]"},
  };
  for (const Case& entry : cases) EXPECT_EQ(mssql_user_type_text(entry.schema, entry.name), entry.text);
}

TEST(MssqlObjectNames, TwoPartNamesDefaultToDboAndDoubleClosingBrackets) {
  EXPECT_EQ(bracketed_object_name(std::nullopt, "Orders"), "[dbo].[Orders]");
  // An empty schema counts as a missing one and also gives dbo.
  EXPECT_EQ(bracketed_object_name(std::string(), "Orders"), "[dbo].[Orders]");
  EXPECT_EQ(bracketed_object_name(std::string("sales"), "order]lines"), "[sales].[order]]lines]");
}

TEST(MssqlObjectNames, KindExpressionMapsEveryTypeCode) {
  // The column expression passed in is repeated in each branch, and a type code outside the list
  // falls to 'table'.
  EXPECT_EQ(object_kind_expression("o.type"),
            "CASE WHEN o.type = 'U' THEN 'table' WHEN o.type = 'V' THEN 'view' WHEN o.type IN ('P', 'PC') THEN "
            "'procedure' WHEN o.type IN ('FN', 'IF', 'TF', 'FS', 'FT') THEN 'function' WHEN o.type = 'TR' THEN "
            "'trigger' WHEN o.type = 'SO' THEN 'sequence' WHEN o.type = 'SN' THEN 'synonym' ELSE 'table' END");
}

TEST(MssqlServerInfoTexts, SettingsShowWhenTheyLeaveTheirDefaultOrWaitForReconfigure) {
  struct Case {
    std::string_view name;
    std::string_view configured;
    std::string_view in_use;
    std::optional<ServerSetting> shown;
  };
  const std::string pending_default = "configured 2147483647, not yet in use (RECONFIGURE / restart)";
  // A row appears when the value in use differs from the known default, or when configured and
  // in-use values differ. The shown value is the one in use: configured 2147483647 with 8192
  // running shows 8192 and a pending note. Names match whatever their letter case, and an option
  // without a known default appears only while a change is pending.
  const Case cases[] = {
      {"max server memory (MB)", "2147483647", "2147483647", std::nullopt},
      {"max server memory (MB)", "8192", "8192", ServerSetting{"max server memory (MB)", "8192", "2147483647"}},
      {"remote access", "1", "1", std::nullopt},
      {"remote access", "0", "0", ServerSetting{"remote access", "0", "1"}},
      {"Max Server Memory (MB)", "8192", "8192", ServerSetting{"Max Server Memory (MB)", "8192", "2147483647"}},
      {"query wait (s)", "-1", "-1", std::nullopt},
      {"some other option", "5", "5", std::nullopt},
      {"some other option", "6", "5",
       ServerSetting{"some other option", "5", std::nullopt, "configured 6, not yet in use (RECONFIGURE / restart)"}},
      {"max server memory (MB)", "2147483647", "8192",
       ServerSetting{"max server memory (MB)", "8192", "2147483647", pending_default}},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(mssql_setting_row(entry.name, entry.configured, entry.in_use), entry.shown)
        << entry.name << " " << entry.configured << "/" << entry.in_use;
  }
}

TEST(MssqlServerInfoTexts, TableStatisticsFilterOnlyWhenATableIsNamed) {
  // Without a table the filter's place stays empty, which leaves the two spaces before ORDER BY.
  // The sort is by column position, 4 here and 3 in the fallback, so reordering the select list
  // changes what the rows are sorted by.
  EXPECT_NE(mssql_table_stats_sql(false).find("WHERE t.is_ms_shipped = 0  ORDER BY 4 DESC, 1, 2"), std::string::npos);
  EXPECT_NE(mssql_table_stats_sql(true).find("t.is_ms_shipped = 0 AND t.object_id = OBJECT_ID(@P1) ORDER BY 4"),
            std::string::npos);
  EXPECT_NE(mssql_table_stats_fallback_sql(false).find("t.is_ms_shipped = 0  ORDER BY 3 DESC, 1, 2"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmar
