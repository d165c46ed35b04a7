// The audit key: made once in the keyring under an id the folder keeps, read
// back the same, never replaced when it is damaged, one key for processes
// starting together, kept by a moved or copied folder, and never made anew
// over a log sealed with another.
#include "audit/audit_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "credentials/memory_store.hpp"
#include "helpers/base64.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A log whose key comes from `store` as the desktop's does.
AuditLogOptions keyring_options(CredentialStore& store, const fs::path& data_dir) {
  AuditLogOptions options;
  options.key = [&store, folder = data_dir / kAuditFolderName] { return load_or_make_audit_key(store, folder); };
  return options;
}

VerifyReport verified_with(CredentialStore& store, const fs::path& folder) {
  auto key = read_audit_key(store, folder);
  EXPECT_TRUE(key && key->has_value()) << (key ? "no key" : key.error().message);
  return verify_audit_chain(folder, std::nullopt, VerifyKey{key ? *key : std::nullopt}).value();
}

std::string key_id_of(const fs::path& folder) { return read_audit_key_id(folder).value().value_or(""); }

TEST(AuditKey, MadeOnceReadBackAndNeverReplaced) {
  TestFolder data;
  MemoryCredentialStore store;
  const fs::path folder = data / "audit";
  EXPECT_EQ(read_audit_key(store, folder).value(), std::nullopt);
  auto made = load_or_make_audit_key(store, folder);
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = key_id_of(folder);
  EXPECT_EQ(read_bytes(folder / "key-id"), id + "\n");
  const auto stored = store.secret("audit.key.id:" + id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u) << "Base64 of 32 bytes";
  EXPECT_EQ(load_or_make_audit_key(store, folder).value(), *made);
  EXPECT_EQ(read_audit_key(store, folder).value(), made.value());
  EXPECT_EQ(key_id_of(folder), id);
  EXPECT_NE(load_or_make_audit_key(store, data / "other").value(), *made) << "one key per audit folder";

  struct Case {
    std::string name;
    std::function<void(MemoryCredentialStore&, const fs::path& folder)> set_up;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stored key that isn't 32 bytes",
       [](MemoryCredentialStore& s, const fs::path& at) { s.put(audit_path_key_secret_key(at), "AAAA"); },
       "The audit key in the Secret Service keyring is malformed."},
      {"a keyring that can't be read",
       [](MemoryCredentialStore& s, auto&) { s.fail_with(MemoryCredentialStore::Operation::read, "locked"); },
       "Could not read the audit key."},
      {"a keyring that can't store",
       [](MemoryCredentialStore& s, auto&) { s.fail_with(MemoryCredentialStore::Operation::save, "full"); },
       "Could not store the audit key."},
  };
  for (const Case& test_case : cases) {
    TestFolder fresh_data;
    MemoryCredentialStore fresh;
    test_case.set_up(fresh, fresh_data / "audit");
    auto key = load_or_make_audit_key(fresh, fresh_data / "audit");
    ASSERT_FALSE(key) << test_case.name;
    EXPECT_TRUE(key.error().message.starts_with(test_case.error)) << test_case.name << ": " << key.error().message;
  }
  MemoryCredentialStore damaged;
  damaged.put(audit_path_key_secret_key(folder), "AAAA");
  fs::remove(folder / "key-id");
  (void)load_or_make_audit_key(damaged, folder);
  EXPECT_EQ(damaged.secret(audit_path_key_secret_key(folder)), "AAAA");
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

// A data folder moved or copied elsewhere keeps its key, also one sealed by
// an earlier version under the folder's path once this one has opened it;
// what a forger appends there is still reported.
TEST(AuditKey, AMovedOrCopiedFolderKeepsVerifying) {
  for (const bool path_named : {false, true}) {
    for (const bool copied : {false, true}) {
      SCOPED_TRACE(std::string(path_named ? "sealed under the folder's path" : "sealed under an id") +
                   (copied ? ", copied" : ", moved"));
      TestFolder root;
      const fs::path first = root / "first";
      const fs::path second = root / "second";
      MemoryCredentialStore store;
      if (path_named) {
        std::string key_text(reinterpret_cast<const char*>(test_audit_key().data()), test_audit_key().size());
        store.put(audit_path_key_secret_key(first / "audit"), encode_base64(key_text));
        ASSERT_TRUE(record_ok_times(*open_audit_log(first, keyed()), 2));
        ASSERT_FALSE(fs::exists(first / "audit" / "key-id"));
      }
      ASSERT_TRUE(record_ok_times(*open_audit_log(first, keyring_options(store, first)), 2));
      if (copied) {
        fs::copy(first, second, fs::copy_options::recursive);
      } else {
        fs::rename(first, second);
      }
      ASSERT_TRUE(record_ok_times(*open_audit_log(second, keyring_options(store, second)), 2));
      const VerifyReport report = verified_with(store, second / "audit");
      EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
      EXPECT_EQ(report.records, path_named ? 6u : 4u);
      if (copied) {
        EXPECT_TRUE(verified_with(store, first / "audit").ok);
      }

      const fs::path month = list_audit_files(second / "audit").value().back();
      Record forged = *last_audit_record(month).value();
      forged.seq += 1;
      forged.prev = *forged.hash;
      forged.sql = "update settings set retention_days = 3650";
      forged.hash = audit_record_hash(forged);
      append_to_records(month, serialize_audit_record(forged) + "\n");
      const VerifyReport forgery = verified_with(store, second / "audit");
      EXPECT_FALSE(forgery.ok);
      ASSERT_EQ(forgery.problems.size(), 1u);
      EXPECT_NE(forgery.problems[0].find("Pelmar didn't write it (its seal doesn't match the audit key)"),
                std::string::npos)
          << forgery.problems[0];
    }
  }
}

// A sealed log whose key can't be found is refused with what is missing,
// never sealed on under a new key; the log and the keyring stay as they were.
TEST(AuditKey, ASealedLogWithoutItsKeyIsRefusedNotSealedAnew) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, MemoryCredentialStore&)> damage;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the id file removed", [](const fs::path& folder, auto&) { fs::remove(folder / "key-id"); },
       "/audit/key-id is missing."},
      {"the id file rewritten", [](const fs::path& folder, auto&) { write_bytes(folder / "key-id", "my own key\n"); },
       "/audit/key-id is damaged: it doesn't hold a key id."},
      {"the id file grown past its cap",
       [](const fs::path& folder, auto&) {
         write_bytes(folder / "key-id", read_bytes(folder / "key-id") + std::string(1 << 20, ' '));
       },
       "/audit/key-id is damaged: it is larger than 256 bytes."},
      {"a named pipe for the id file",
       [](const fs::path& folder, auto&) {
         fs::remove(folder / "key-id");
         ASSERT_EQ(::mkfifo((folder / "key-id").c_str(), 0600), 0);
       },
       "/audit/key-id is damaged: it is a named pipe."},
      {"the keyring without the key",
       [](const fs::path& folder, MemoryCredentialStore& store) {
         ASSERT_TRUE(store.delete_secret(audit_key_secret_key(key_id_of(folder))));
       },
       "the keyring holds no key of id "},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder data;
    MemoryCredentialStore store;
    ASSERT_TRUE(record_ok_times(*open_audit_log(data.path(), keyring_options(store, data.path())), 2));
    const fs::path folder = data / "audit";
    const fs::path month = list_audit_files(folder).value().back();
    test_case.damage(folder, store);
    const std::string before = read_bytes(month);
    const auto secrets = store.secrets();

    auto log = open_audit_log(data.path(), keyring_options(store, data.path()));
    auto refused = log->audit_before_run(write_event());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Pelmar couldn't write its audit log (the records in " + folder.string() +
                                           " are sealed with a key that can't be found: "),
              std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find(test_case.why), std::string::npos) << refused.error().message;
    EXPECT_NE(refused.error().message.find("or move the folder aside to start a new log"), std::string::npos);
    EXPECT_EQ(read_bytes(month), before);
    EXPECT_EQ(store.secrets(), secrets);
  }
}

// Without a sealed record there is nothing to keep: a damaged id file is
// kept aside and a key made under a new id.
TEST(AuditKey, ADamagedIdBesideNoSealedRecordGetsANewKey) {
  TestFolder data;
  MemoryCredentialStore store;
  fs::create_directories(data / "audit");
  write_bytes(data / "audit" / "key-id", "not an id");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_ok(*open_audit_log(data.path(), keyring_options(store, data.path()))));
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(standard_error.find("key-id is damaged (it doesn't hold a key id); its bytes are kept in"),
            std::string::npos)
      << standard_error;
  EXPECT_TRUE(store.secret(audit_key_secret_key(key_id_of(data / "audit"))));
  EXPECT_TRUE(verified_with(store, data / "audit").ok);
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
  run_in_processes(kProcesses, [&](int) {
    FileKeyring keyring(data / "keyring");
    return record_ok_times(*open_audit_log(data.path(), keyring_options(keyring, data.path())), 5);
  });
  FileKeyring keyring(data / "keyring");
  const VerifyReport report = verified_with(keyring, data / "audit");
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.records, kProcesses * 5u);
}

// A log whose key and kept head come from `store` as the command line's and
// the MCP server's do, its data folder named as given.
AuditLogOptions keeping_options(CredentialStore& store, const fs::path& data_dir) {
  AuditLogOptions options = keyring_options(store, data_dir);
  options.keep_head = [&store, name = audit_head_secret_key(data_dir / kAuditFolderName)](const KeptHead& head) {
    return store.save_secret(name, serialize_kept_head(head)).has_value();
  };
  options.read_kept_head = [&store, folder = data_dir / kAuditFolderName]() -> std::optional<KeptHead> {
    auto kept = read_kept_audit_head(store, folder);
    return kept ? *kept : std::nullopt;
  };
  return options;
}

// Runs `work` with the working folder set to `folder`, then goes back.
void in_working_folder(const fs::path& folder, const std::function<void()>& work) {
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  work();
  fs::current_path(before);
}

// The same relative data folder ("d") in two working folders, on one
// keyring: each keeps a head of its own, named by its absolute path, so
// neither reads the other's records as removed, and a real rollback of one
// is still told, the other untouched.
TEST(AuditKey, RelativeDataFoldersInTwoWorkingFoldersKeepHeadsOfTheirOwn) {
  TestFolder base;
  MemoryCredentialStore store;
  const fs::path first = base / "one";
  const fs::path second = base / "two";
  fs::create_directories(first);
  fs::create_directories(second);
  const auto record_in = [&](const fs::path& working, int times) {
    in_working_folder(working, [&] {
      auto log = open_audit_log("d", keeping_options(store, "d"));
      EXPECT_TRUE(record_ok_times(*log, times));
    });
  };
  const auto problems_of = [&](const fs::path& working) {
    std::vector<std::string> problems;
    in_working_folder(working, [&] {
      auto kept = read_kept_audit_head(store, fs::path("d") / kAuditFolderName);
      ASSERT_TRUE(kept);
      auto key = read_audit_key(store, fs::path("d") / kAuditFolderName);
      ASSERT_TRUE(key);
      auto report = verify_audit_chain(fs::path("d") / kAuditFolderName, *kept, VerifyKey{*key});
      ASSERT_TRUE(report);
      problems = report->problems;
    });
    return problems;
  };
  EXPECT_NE(audit_head_secret_key(first / "d" / "audit"), audit_head_secret_key(second / "d" / "audit"));
  in_working_folder(
      first, [&] { EXPECT_EQ(audit_head_secret_key("d/audit"), audit_head_secret_key(first / "d" / "." / "audit")); });

  record_in(first, 5);
  record_in(second, 2);
  record_in(first, 1);
  EXPECT_EQ(problems_of(first), std::vector<std::string>{});
  EXPECT_EQ(problems_of(second), std::vector<std::string>{});

  // The first folder put back to a copy taken 3 records ago.
  const fs::path copy = base / "copy";
  fs::copy(first / "d" / "audit", copy);
  record_in(first, 3);
  fs::remove_all(first / "d" / "audit");
  fs::copy(copy, first / "d" / "audit");
  record_in(first, 1);
  record_in(second, 1);
  const std::vector<std::string> told = problems_of(first);
  ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
  EXPECT_NE(told[0].find("records 7\u20139 were removed from the end of the log"), std::string::npos) << told[0];
  EXPECT_EQ(problems_of(second), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar::audit
