/*
 * Checks accepts_create_or_alter against literal version strings around its cutoff, without a
 * server connection.
 */
#include "code_objects/object_script.hpp"

#include <gtest/gtest.h>

#include "records/server_info.hpp"

namespace pelmar {
namespace {

TEST(AcceptsCreateOrAlter, FromSqlServer2016Sp1) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // 13.1.0 is accepted though its build, 0, is below 4001, because the higher minor part decides
  // first; an empty version must give false.
  const Case cases[] = {{"13.0.4000.0", false},  {"13.0.4001.0", true},  {"13.1.0", true},
                        {"14.0.1000.169", true}, {"12.0.6024.0", false}, {"", false}};
  for (const Case& test : cases) {
    EXPECT_EQ(accepts_create_or_alter(ServerVersion{"SQL Server", test.version, ""}), test.accepted) << test.version;
  }
}

}  // namespace
}  // namespace pelmar
