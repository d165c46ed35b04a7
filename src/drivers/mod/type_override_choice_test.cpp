/*
 * Checks the override scoring, the type normalization, the trimming of stored overrides and the
 * choice between copying and converting tables. The scoring test shares one rule list, in which
 * each rule's target is a distinct letter, so the letter returned tells which rule won.
 */
#include "drivers/mod/type_override_choice.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

TypeOverride rule(std::string from, std::string to, std::string source, std::string target) {
  return TypeOverride{std::move(from), std::move(to), std::move(source), std::move(target)};
}

TEST(BestTypeOverride, ScoresTypeMatchAndNamedEngines) {
  const std::vector<TypeOverride> overrides = {
      rule("*", "*", "int", "a"),
      rule("mysql", "*", "int", "b"),
      rule("*", "*", "int", "c"),
      rule("*", "postgres", "int unsigned", "d"),
      rule("postgres", "*", "int", "e"),
      rule("MySQL", "*", "int", "f"),
      rule("*", "*", " VARCHAR(20)  ", "g"),
      rule("mysql", "sqlite", "varchar", "h"),
  };
  const auto target_of = [&](SqlEngine source, SqlEngine target, std::string_view full, std::string_view reduced) {
    auto found = best_type_override(overrides, source, target, full, reduced);
    return found ? found->target : std::string("none");
  };
  // Rule b scores 8 + 2 = 10 against 8 for a and c; f is skipped because "MySQL" differs in case
  // from the engine's name.
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::postgres, "INT", "int"), "b");
  // a and c tie at 8, and the later one wins.
  EXPECT_EQ(target_of(SqlEngine::sqlite, SqlEngine::postgres, "int", "int"), "c");
  // d matches the full type and names the target, 8 + 1 = 9, ahead of b's reduced match at 4 + 2 =
  // 6.
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::postgres, "int  Unsigned", "int"), "d");
  // With another target d drops out, so b wins with its 6.
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::mssql, "int unsigned", "int"), "b");
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::mssql, "varchar(20)", "varchar(20)"), "g");
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::sqlite, "varchar(20) collate x", "varchar(20)"), "g");
  // h matches the reduced type and names both engines: 4 + 2 + 1 = 7.
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::sqlite, "varchar collate x", "varchar"), "h");
  EXPECT_EQ(target_of(SqlEngine::mysql, SqlEngine::postgres, "varchar collate x", "varchar"), "none");
  EXPECT_EQ(target_of(SqlEngine::mssql, SqlEngine::postgres, "text", "text"), "none");
}

TEST(NormalizeTypeText, TrimsLowerCasesAndCollapsesSpace) {
  EXPECT_EQ(normalize_type_text("  VARCHAR(20)  "), "varchar(20)");
  EXPECT_EQ(normalize_type_text("Double \t\n Precision"), "double precision");
  // The two-byte É keeps its bytes; the ASCII T between them is the one letter lowered.
  EXPECT_EQ(normalize_type_text("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

TEST(TrimTypeOverrides, TrimsOnlySourceAndTarget) {
  EXPECT_EQ(trim_type_overrides({rule(" * ", "mysql ", "  int ", " bigint\n")}),
            (std::vector<TypeOverride>{rule(" * ", "mysql ", "int", "bigint")}));
}

TEST(TablesForTargetEngine, ConvertsOnlyAcrossEngines) {
  const std::vector<std::string> tables = {"a", "b"};
  // The added quote mark shows whether the conversion ran.
  const auto convert = [](const std::vector<std::string>& input) {
    std::vector<std::string> out;
    for (const std::string& table : input) out.push_back(table + "'");
    return out;
  };
  EXPECT_EQ(tables_for_target_engine(tables, SqlEngine::mysql, SqlEngine::mysql, convert), tables);
  EXPECT_EQ(tables_for_target_engine(tables, SqlEngine::mysql, SqlEngine::postgres, convert),
            (std::vector<std::string>{"a'", "b'"}));
}

}  // namespace
}  // namespace pelmar
