// Which texts may be stopped at the window's cap before the engine is asked:
// anything that could act on the server past the rows read is read to its end.
#include <gtest/gtest.h>

#include "gate/read_tx/outside_effects_gate.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

TEST(PlainReadText, OnlyASingleSelectWithoutEffectsPasses) {
  struct Case {
    Engine engine;
    const char* sql;
    bool plain;
  };
  const Case cases[] = {
      {Engine::postgres, "SELECT * FROM big", true},
      {Engine::postgres, "select g, md5(g::text) from generate_series(1, 100) g where g > $1;", true},
      {Engine::mysql, "SELECT seq, CONCAT('row ', seq) FROM seq_1_to_100", true},
      {Engine::postgres, "SELECT * FROM big FOR UPDATE", false},
      {Engine::postgres, "SELECT * FROM big FOR SHARE SKIP LOCKED", false},
      {Engine::mysql, "SELECT * FROM big LOCK IN SHARE MODE", false},
      {Engine::postgres, "SELECT * INTO copied FROM big", false},
      {Engine::postgres, "SELECT nextval('s') FROM big", false},
      {Engine::postgres, "SELECT pg_advisory_lock(1) FROM big", false},
      {Engine::postgres, "SELECT set_config('x.y', 'z', false) FROM big", false},
      {Engine::mysql, "SELECT NEXTVAL(s) FROM big", false},
      {Engine::mysql, "SELECT @n := @n + 1 FROM big", false},
      {Engine::mysql, "SELECT GET_LOCK('a', 1) FROM big", false},
      {Engine::postgres, "WITH made AS (INSERT INTO t SELECT 1 RETURNING *) SELECT * FROM made", false},
      {Engine::postgres, "INSERT INTO t SELECT * FROM big RETURNING *", false},
      {Engine::postgres, "SELECT 1; SELECT * FROM big", false},
      {Engine::postgres, "BEGIN; SELECT * FROM big", false},
      {Engine::postgres, "FETCH ALL FROM c", false},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(plain_read_text(analyse_statement(each.sql, each.engine), each.sql), each.plain) << each.sql;
  }
}

TEST(PlannedAsSent, OneQueryWithoutParametersIsPlannedAsItIs) {
  struct Case {
    const char* sql;
    bool as_sent;
  };
  const Case cases[] = {
      {"SELECT 1 AS n, 'row 1' AS label", true},
      {"select * from big;", true},
      {"SELECT '$1', $$a;b$$, \"x$y\"", true},
      {"SELECT 'a;b' -- ;\n", true},
      {"SELECT * FROM big WHERE id = $1", false},
      {"SELECT $2::int", false},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1;;", true},
      {"WITH t AS (SELECT 1) SELECT * FROM t", true},
      {"VALUES (1)", true},
      {"TABLE big", true},
      {"SHOW search_path", false},
      {"EXPLAIN SELECT 1", false},
      {"INSERT INTO t VALUES (1)", false},
      {"-- note\nSELECT 1", false},
  };
  for (const Case& each : cases) EXPECT_EQ(planned_as_sent(each.sql), each.as_sent) << each.sql;
}

}  // namespace
}  // namespace pelmar
