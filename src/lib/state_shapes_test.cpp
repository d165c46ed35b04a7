// Valid JSON of the wrong shape in a settings file is not replaced unseen:
// reading it says so, and the next save keeps its bytes beside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "audit_cmd/audit_commands.hpp"
#include "desktop/file_scope.hpp"
#include "history/history_store.hpp"
#include "library/library_state.hpp"

namespace pelmar::state_shapes_test {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// The bytes kept beside `file` by a save; empty when none were.
std::string kept_beside(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      return read_bytes(entry.path());
    }
  }
  return {};
}

TEST(StateFileShapes, WrongShapeIsSaidAtReadAndKeptBesideAtSave) {
  struct Case {
    fs::path file;  // in the data folder
    std::string bytes;
    // Reads the file as the program does at start, then saves the store.
    std::function<bool(const fs::path& data_dir)> read_then_save;
  };
  const std::vector<Case> cases = {
      {"library.json", R"({"root": 5})",
       [](const fs::path& data_dir) {
         Library library(data_dir / "library.json", data_dir / "lib");
         return library.remember_query_file(data_dir / "q.sql", false).has_value();
       }},
      {"history/settings.json", R"(["retentionDays", 30])",
       [](const fs::path& data_dir) {
         HistoryStore store(data_dir / "history.json");
         return store.set_retention_days(30).has_value();
       }},
      {"audit/settings.json", R"({"enabled": "yes"})",
       [](const fs::path& data_dir) {
         auto log = audit::open_audit_log(data_dir, audit::testing_support::keyed());
         return audit::save_audit_settings(*log, AuditActor::gui(), audit::AuditSettings{true, false, true, 60})
             .has_value();
       }},
      {".file-scope.json", R"({"files": ["/a"]})",
       [](const fs::path& data_dir) {
         FileScope scope;
         scope.persist_in(data_dir / ".file-scope.json");
         return scope.allow_file(data_dir / "b.txt").has_value();
       }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.file.string());
    TestFolder data;
    const fs::path file = data / test_case.file;
    fs::create_directories(file.parent_path());
    write_bytes(file, test_case.bytes);
    ::testing::internal::CaptureStderr();
    const bool saved = test_case.read_then_save(data.path());
    const std::string standard_error = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(saved);
    EXPECT_EQ(kept_beside(file), test_case.bytes);
    EXPECT_NE(read_bytes(file), test_case.bytes);
    EXPECT_NE(standard_error.find(file.string() + " is damaged"), std::string::npos) << standard_error;
  }
}

}  // namespace pelmar::state_shapes_test
