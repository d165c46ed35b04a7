/*
 * Checks which class, transaction keyword and statement count given SQL texts get. The broadest
 * test reads its cases from a text file, turns the engine and class fields into enum values with
 * two lookup helpers, and runs each text once per named engine. The other tests keep their cases
 * in tables inside the code and call one function each, some with raw SQL and some with text
 * already in normalized form. Most classes are compared through their names, so a failure prints a
 * readable word.
 */
#include "sql_text/statement_class.hpp"

#include <gtest/gtest.h>

#include <map>

#include "records/connection_config.hpp"
#include "sql_text/case_file_test_support.hpp"

namespace pelmar {
namespace {

// Splits at commas, so "mysql,sqlite" is cut at 5 and again from 6 to the end, where substr clamps
// the oversized count that npos gives. Redis has to be named explicitly, because "*" leaves it
// out. An unknown name makes at() throw, so a typing error in the case file fails the test instead
// of dropping a case.
std::vector<Engine> engines_named(const std::string& list) {
  if (list == "*") return {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql};
  static const std::map<std::string, Engine> by_name = {{"mysql", Engine::mysql},
                                                        {"postgres", Engine::postgres},
                                                        {"sqlite", Engine::sqlite},
                                                        {"redis", Engine::redis},
                                                        {"mssql", Engine::mssql}};
  std::vector<Engine> engines;
  std::size_t start = 0;
  // The bound includes the size itself, so the empty piece after a trailing comma is looked up
  // too.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const std::string name = test::trim_case_field(list.substr(start, comma - start));
    engines.push_back(by_name.at(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return engines;
}

// Throws std::out_of_range for a name that is not in the table; a new class needs an entry here
// before the case file can use it.
StatementClass class_named(const std::string& name) {
  static const std::map<std::string, StatementClass> by_name = {{"read", StatementClass::read},
                                                                {"write", StatementClass::write},
                                                                {"delete", StatementClass::delete_},
                                                                {"ddl", StatementClass::ddl},
                                                                {"tx", StatementClass::tx}};
  return by_name.at(name);
}

TEST(ClassifySql, AnswersEveryCaseOfTheCaseFile) {
  const auto cases = test::read_case_file(PELMAR_SQL_TEXT_TESTDATA "/classification_cases.txt", 4);
  // Without a minimum, an empty or cut-off case file would let the loop below pass with nothing
  // checked.
  ASSERT_GT(cases.size(), 200u);
  for (const test::CaseLine& line : cases) {
    const std::string& sql = line.fields[3];
    const StatementClass expected = class_named(line.fields[1]);
    for (Engine engine : engines_named(line.fields[0])) {
      const std::string where = "line " + std::to_string(line.line_number) + " (" +
                                std::string(enum_names(engine)[static_cast<int>(engine)]) + "): " + sql;
      // The two functions differ on transaction control: classify_sql is expected to answer read
      // where statement_class_or_tx answers tx. A line marked "tx" therefore checks for "read"
      // here and for "tx" in the second comparison; for other classes both expect the same.
      const StatementClass classic = expected == StatementClass::tx ? StatementClass::read : expected;
      EXPECT_EQ(statement_class_name(classify_sql(sql, engine)), statement_class_name(classic)) << where;
      EXPECT_EQ(statement_class_name(statement_class_or_tx(sql, engine)), statement_class_name(expected)) << where;
      // A "-" in the third field leaves the statement count of that line unchecked.
      if (line.fields[2] != "-") {
        EXPECT_EQ(count_statements(sql, engine), std::stoll(line.fields[2])) << where;
      }
    }
  }
}

// These texts go straight to statement_class without the lexical pass, so they are written as that
// pass would leave them: lower case, with no strings or comments.
TEST(StatementClass, ReadsOneNormalizedStatement) {
  struct Case {
    std::string_view statement;
    LexDialect dialect;
    StatementClass expected;
  };
  // Several rows are near twins that differ in one detail. "truncate(1.5, 0)" after "set x =" is a
  // read, while the bare word there is ddl. A common table expression that deletes outweighs the
  // final select. Empty text and empty parentheses count as reads.
  const std::vector<Case> cases = {
      {"with x as not materialized (select 1) select 1", LexDialect::postgres, StatementClass::read},
      {"with x as (select 1) , y as (delete from t) select 1", LexDialect::postgres, StatementClass::delete_},
      {"with x as (select 1)", LexDialect::postgres, StatementClass::read},
      {"with x as (update t set a = 1)", LexDialect::postgres, StatementClass::write},
      {"with alias as (select 1) select 1", LexDialect::postgres, StatementClass::read},
      {"with x (", LexDialect::postgres, StatementClass::read},
      {"with x as (select 1) select 1", LexDialect::mssql, StatementClass::read},
      {"with x as (select 1", LexDialect::mssql, StatementClass::ddl},
      {"insert(1)", LexDialect::mysql, StatementClass::write},
      {"select 1 from t where truncate(1.5, 0) = 1", LexDialect::mysql, StatementClass::read},
      {"set x = truncate(1.5, 0)", LexDialect::mysql, StatementClass::read},
      {"set x = truncate", LexDialect::mysql, StatementClass::ddl},
      {"begin merge into t using s on 1 = 1 when matched then update set a = 1 end", LexDialect::mssql,
       StatementClass::write},
      {"", LexDialect::sqlite, StatementClass::read},
      {"( )", LexDialect::sqlite, StatementClass::read},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(statement_class_name(statement_class(test_case.statement, test_case.dialect)),
              statement_class_name(test_case.expected))
        << test_case.statement;
  }
}

// Builds 5000 nested expressions, about 60,000 bytes, to show that depth is answered with ddl and
// not followed to the bottom. The two-level text at the end has the same shape and must stay a
// read, so nesting alone is not what makes the first one ddl.
TEST(StatementClass, DeepNestingIsDdlInsteadOfUnboundedRecursion) {
  std::string nested;
  for (int level = 0; level < 5000; ++level) nested += "with a as (";
  nested += "select 1";
  for (int level = 0; level < 5000; ++level) nested += ")";
  nested += " select 1";
  EXPECT_EQ(statement_class(nested, LexDialect::postgres), StatementClass::ddl);
  std::string shallow = "with a as (with b as (select 1) select 1) select 1";
  EXPECT_EQ(statement_class(shallow, LexDialect::postgres), StatementClass::read);
}

// Takes raw SQL, so case and quoting matter here: 'commit' inside a string gives no keyword. A
// first word alone may not decide either, as "start transaction" gives "start" but "START SLAVE"
// gives none. "SELECT 1; ROLLBACK" shows that a later statement is also looked at.
TEST(TransactionControlKeyword, NamesTheKeyword) {
  struct Case {
    std::string_view sql;
    Engine engine;
    std::optional<std::string_view> keyword;
  };
  const std::vector<Case> cases = {
      {"BEGIN", Engine::postgres, "begin"},
      {"start transaction read only", Engine::mysql, "start"},
      {"START SLAVE", Engine::mysql, std::nullopt},
      {"PREPARE TRANSACTION 'x'", Engine::postgres, "prepare transaction"},
      {"PREPARE s FROM 'x'", Engine::mysql, std::nullopt},
      {"SELECT 1; ROLLBACK", Engine::sqlite, "rollback"},
      {"set @@autocommit = 0", Engine::mysql, "set autocommit"},
      {"END", Engine::mssql, std::nullopt},
      {"BEGIN DISTRIBUTED TRANSACTION", Engine::mssql, "begin"},
      {"SELECT 'commit'", Engine::postgres, std::nullopt},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(transaction_control_keyword(test_case.sql, test_case.engine), test_case.keyword) << test_case.sql;
  }
}

// The tests above compare classes by these names, so two classes sharing one name would hide a
// wrong answer there. This test pins five distinct names, with delete_ losing its underscore.
TEST(StatementClassName, NamesEachClass) {
  EXPECT_EQ(statement_class_name(StatementClass::read), "read");
  EXPECT_EQ(statement_class_name(StatementClass::write), "write");
  EXPECT_EQ(statement_class_name(StatementClass::delete_), "delete");
  EXPECT_EQ(statement_class_name(StatementClass::ddl), "ddl");
  EXPECT_EQ(statement_class_name(StatementClass::tx), "tx");
}

}  // namespace
}  // namespace pelmar
