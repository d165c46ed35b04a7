#include "backup/psql_script_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

TEST(PsqlScriptCheck, RefusesClientCommandsThatStartPrograms) {
  atomic_file::testing_support::TestFolder folder;
  struct Case {
    const char* script;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"CREATE TABLE t (a text);\nCOPY public.t (a) FROM stdin;\n\\! rm\n\\o |x\n\\.\nSELECT '\\\\';\n", ""},
      {"SELECT 1;\n\\! touch /tmp/x\n", "Line 2 of the restore file runs \\!"},
      {"SELECT 1; \\! id\n", "Line 1 of the restore file runs \\!"},
      {"\\o /tmp/out.txt\n\\o | mail someone\n", "Line 2 of the restore file runs \\o |"},
      {"SELECT 1 \\g |cat\n", "Line 1 of the restore file runs \\g |"},
      {"\\copy t from program 'curl x'\n", "Line 1 of the restore file runs \\copy … program"},
      {"\\COPY t to PROGRAM 'sh'\n", "Line 1 of the restore file runs \\copy … program"},
      {"\\copy t from '/tmp/in.csv'\n\\set ON_ERROR_STOP 1\n\\connect other\n", ""},
      {"\\ef f\n", "Line 1 of the restore file runs \\ef"},
  };
  int index = 0;
  for (const Case& item : cases) {
    const auto path = folder.path() / ("s" + std::to_string(index++) + ".sql");
    std::ofstream(path, std::ios::binary) << item.script;
    auto checked = check_psql_script(path);
    if (std::string_view(item.refusal).empty()) {
      EXPECT_TRUE(checked) << item.script << (checked ? "" : checked.error().message);
    } else {
      ASSERT_FALSE(checked) << item.script;
      EXPECT_TRUE(checked.error().message.starts_with(item.refusal)) << checked.error().message;
    }
  }
}

}  // namespace
}  // namespace pelmar
