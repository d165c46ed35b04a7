/*
 * Runs load_list_file over real files in a fresh folder for each case, writing the file, its copy,
 * both or neither. The ids that come back show which of the two was read. A case with an
 * error_tail must fail with exactly that message; one without must load.
 */
#include "atomic_file/list_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "records/connection_config.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing_support::TestFolder;
using testing_support::write_bytes;

// The two lists share no id, so a result can't come from the wrong file unnoticed.
constexpr std::string_view kOne = R"([{"id":"a","name":"A","engine":"postgres","color":"gray","isProduction":false}])";
constexpr std::string_view kTwo = R"([{"id":"b","name":"B","engine":"sqlite","color":"gray","isProduction":false},)"
                                  R"({"id":"c","name":"C","engine":"mysql","color":"gray","isProduction":true}])";

TEST(ListFile, ReadsTheFileOrItsCopyAndFailsOnlyWhenNeitherCanBeRead) {
  struct Case {
    std::string what;
    std::optional<std::string> file;  // none: nothing at the path
    std::optional<std::string> copy;  // none: no copy
    bool folder_at_path = false;
    std::vector<std::string> ids;  // when it loads
    std::string error_tail;        // when it fails: the message after "<path> is corrupted and has no usable backup: "
  };
  // The column numbers follow from the texts: in [{"id":"a"}] the brace that closes the record,
  // where `name` is found missing, is character 11, and {"id":"a"} ends at character 10. In the
  // object case the copy "[" is broken too, yet the message expected is the file's own failure.
  const std::vector<Case> cases = {
      {"neither file nor copy", std::nullopt, std::nullopt, false, {}, ""},
      {"an empty list", "[]", std::nullopt, false, {}, ""},
      {"the file", std::string(kTwo), std::string(kOne), false, {"b", "c"}, ""},
      {"a damaged file gives way to its copy", "[{", std::string(kTwo), false, {"b", "c"}, ""},
      {"bytes that aren't UTF-8 give way to the copy", "[\"\xff\"]", std::string(kOne), false, {"a"}, ""},
      {"the copy of a first save cut short", std::nullopt, std::string(kTwo), false, {"b", "c"}, ""},
      {"a list of the wrong records and no copy",
       R"([{"id":"a"}])",
       std::nullopt,
       false,
       {},
       "missing field `name` at line 1 column 11"},
      {"an object where the list belongs",
       R"({"id":"a"})",
       "[",
       false,
       {},
       "invalid type: map, expected a sequence at line 1 column 10"},
      {"a folder at the path", std::nullopt, std::nullopt, true, {}, "it is a folder"},
  };
  for (const Case& test : cases) {
    TestFolder folder;
    const fs::path file = folder.path() / "connections.json";
    if (test.file) write_bytes(file, *test.file);
    if (test.copy) write_bytes(backup_path(file), *test.copy);
    // A folder isn't the same as nothing at the path: it must give an error, not an empty list.
    if (test.folder_at_path) fs::create_directory(file);
    auto loaded = load_list_file<ConnectionConfig>(file);
    if (!test.error_tail.empty()) {
      ASSERT_FALSE(loaded) << test.what;
      EXPECT_EQ(loaded.error().kind, ErrorKind::internal) << test.what;
      // The whole message is compared, including the absolute path in front.
      EXPECT_EQ(loaded.error().message,
                fs::absolute(file).string() + " is corrupted and has no usable backup: " + test.error_tail)
          << test.what;
      continue;
    }
    ASSERT_TRUE(loaded) << test.what << ": " << loaded.error().message;
    std::vector<std::string> ids;
    for (const ConnectionConfig& config : *loaded) ids.push_back(config.id);
    EXPECT_EQ(ids, test.ids) << test.what;
    // In the cases where only the copy exists, this shows that loading from it doesn't put the
    // file back.
    EXPECT_EQ(fs::exists(file), test.file.has_value()) << test.what << ": loading writes nothing";
  }
}

}  // namespace
}  // namespace pelmar::atomic_file
