// The audit key: made once in the keyring, read back the same, never
// replaced when it is damaged, and one key for processes starting together.
#include "audit/audit_key.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_test_support.hpp"
#include "credentials/memory_store.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(AuditKey, MadeOnceReadBackAndNeverReplaced) {
  MemoryCredentialStore store;
  const fs::path folder = "/data/audit";
  EXPECT_EQ(read_audit_key(store, folder).value(), std::nullopt);
  auto made = load_or_make_audit_key(store, folder);
  ASSERT_TRUE(made) << made.error().message;
  const auto stored = store.secret("audit.key:/data/audit");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u) << "Base64 of 32 bytes";
  EXPECT_EQ(load_or_make_audit_key(store, folder).value(), *made);
  EXPECT_EQ(read_audit_key(store, folder).value(), made.value());
  EXPECT_NE(load_or_make_audit_key(store, "/other/audit").value(), *made) << "one key per audit folder";

  struct Case {
    std::string name;
    std::function<void(MemoryCredentialStore&)> set_up;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stored key that isn't 32 bytes", [](MemoryCredentialStore& s) { s.put("audit.key:/data/audit", "AAAA"); },
       "The audit key in the Secret Service keyring is malformed."},
      {"a keyring that can't be read",
       [](MemoryCredentialStore& s) { s.fail_with(MemoryCredentialStore::Operation::read, "locked"); },
       "Could not read the audit key."},
      {"a keyring that can't store",
       [](MemoryCredentialStore& s) { s.fail_with(MemoryCredentialStore::Operation::save, "full"); },
       "Could not store the audit key."},
  };
  for (const Case& test_case : cases) {
    MemoryCredentialStore fresh;
    test_case.set_up(fresh);
    auto key = load_or_make_audit_key(fresh, folder);
    ASSERT_FALSE(key) << test_case.name;
    EXPECT_TRUE(key.error().message.starts_with(test_case.error)) << test_case.name << ": " << key.error().message;
  }
  MemoryCredentialStore damaged;
  damaged.put("audit.key:/data/audit", "AAAA");
  (void)load_or_make_audit_key(damaged, folder);
  EXPECT_EQ(damaged.secret("audit.key:/data/audit"), "AAAA");
}

// Without the key nothing is recorded and nothing audited runs; the files
// of the log aren't made either.
TEST(AuditKey, ALogWithoutItsKeyRefuses) {
  for (const bool with_source : {false, true}) {
    TestFolder data;
    AuditLogOptions options;
    if (with_source) options.key = [] { return Result<AuditKey>(fail(AppError::internal("the keyring is locked"))); };
    auto log = open_audit_log(data.path(), options);
    auto refused = log->audit_before_run(write_event());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
    EXPECT_TRUE(refused.error().message.starts_with(with_source
                                                        ? "Pelmar couldn't write its audit log (the keyring is locked)"
                                                        : "Pelmar couldn't write its audit log (no key seals"))
        << refused.error().message;
    EXPECT_FALSE(log->append_audit_record(log->build_record(write_event(), 0, AuditOutcome::ok, {}, {})));
    EXPECT_TRUE(list_audit_files(data / "audit").value().empty());
  }
}

// A keyring kept in a file, shared by processes as the Secret Service is.
class FileKeyring final : public CredentialStore {
 public:
  explicit FileKeyring(fs::path folder) : folder_(std::move(folder)) {}

 protected:
  StoreResult<std::optional<std::string>> load(std::string_view key) override {
    const fs::path path = folder_ / std::to_string(std::hash<std::string_view>{}(key));
    if (!fs::exists(path)) return std::optional<std::string>();
    return std::optional<std::string>(read_bytes(path));
  }
  StoreResult<void> store(std::string_view key, std::string_view secret) override {
    // Slow, as a bus round trip is, so that a race would show.
    ::usleep(20000);
    if (!atomic_file::write_atomic(folder_ / std::to_string(std::hash<std::string_view>{}(key)), secret))
      return operation_failed("not written");
    return {};
  }
  StoreResult<void> erase(std::string_view) override { return {}; }

 private:
  fs::path folder_;
};

TEST(AuditKey, ProcessesStartingTogetherMakeOneKey) {
  TestFolder data;
  fs::create_directories(data / "keyring");
  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileKeyring keyring(data / "keyring");
      AuditLogOptions options;
      options.key = [&] { return load_or_make_audit_key(keyring, data / "audit"); };
      auto log = open_audit_log(data.path(), options);
      for (int append = 0; append < 5; ++append) {
        if (!record_ok(*log)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileKeyring keyring(data / "keyring");
  auto key = read_audit_key(keyring, data / "audit");
  ASSERT_TRUE(key && key->has_value());
  auto report = verify_audit_chain(data / "audit", std::nullopt, VerifyKey{**key});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << ::testing::PrintToString(report->problems);
  EXPECT_EQ(report->records, kProcesses * 5u);
}

}  // namespace
}  // namespace pelmar::audit
