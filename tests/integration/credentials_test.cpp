// The credential store against a real gnome-keyring on a D-Bus session bus
// (tests/services/run_with_services.sh provides both, unlocked).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "credentials/secret_service_store.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

// A service name of its own per test process, so runs never see each
// other's entries.
std::string test_service(std::string_view suffix = "") {
  return "dev.pelmar.test." + std::to_string(getpid()) + std::string(suffix);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t index = 0; index < times; ++index) out += piece;
  return out;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_SECRET_SERVICE"); }
  void TearDown() override {
    for (const char* key : {"c1", "c1.ssh", "long", "assistant.key"}) (void)store_.delete_secret(key);
  }

  SecretServiceStore store_{test_service()};
};

TEST_F(SecretServiceStoreTest, SavesReadsReplacesAndDeletes) {
  auto absent = store_.read_secret("c1");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(*absent);

  const std::string secrets[] = {"s3cr3t-\xcf\x80", "second \xf0\x9f\x94\x91 value", ""};
  for (const std::string& secret : secrets) {
    auto saved = store_.save_secret("c1", secret);
    ASSERT_TRUE(saved) << saved.error().message;
    auto read = store_.read_secret("c1");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, secret);
  }

  // Saves go straight to the item found before: one deleted by another run must be made again.
  SecretServiceStore other_run(test_service());
  ASSERT_TRUE(other_run.delete_secret("c1"));
  ASSERT_TRUE(store_.save_secret("c1", "after the other run"));
  EXPECT_EQ(*other_run.read_secret("c1"), "after the other run");

  ASSERT_TRUE(store_.save_secret("c1.ssh", "passphrase"));
  ASSERT_TRUE(store_.delete_secret("c1"));
  EXPECT_FALSE(*store_.read_secret("c1"));
  EXPECT_EQ(*store_.read_secret("c1.ssh"), "passphrase");
  EXPECT_TRUE(store_.delete_secret("c1")) << "deleting a missing secret succeeds";
}

TEST_F(SecretServiceStoreTest, KeepsTheLongestAllowedSecret) {
  const std::string longest = repeat("\xf0\x9f\x94\x91", 640);
  ASSERT_TRUE(store_.save_secret("long", longest));
  EXPECT_EQ(*store_.read_secret("long"), longest);
  auto refused = store_.save_secret("long", longest + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(*store_.read_secret("long"), longest) << "a refused save leaves the stored secret";
}

TEST_F(SecretServiceStoreTest, EntriesAreFoundByLaterRunsOfTheSameIdentifierOnly) {
  ASSERT_TRUE(store_.save_secret("assistant.key", "k"));
  SecretServiceStore next_run(test_service());
  EXPECT_EQ(*next_run.read_secret("assistant.key"), "k");
  SecretServiceStore other_application(test_service(".other"));
  EXPECT_FALSE(*other_application.read_secret("assistant.key"));
  ASSERT_TRUE(other_application.delete_secret("assistant.key"));
  EXPECT_EQ(*store_.read_secret("assistant.key"), "k");
}

// Runs in a fresh process (the death-test child), because libsecret keeps
// the first bus connection for the life of the process.
void read_without_a_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelmar-test-bus", 1);
  unsetenv("DISPLAY");
  SecretServiceStore store(test_service());
  auto read = store.read_secret("c1");
  const bool refused_as_missing_service =
      !read && read.error().kind == ErrorKind::internal &&
      read.error().message.starts_with("Could not open the Secret Service keyring: ") &&
      read.error().message.find("none answered") != std::string::npos;
  std::exit(refused_as_missing_service ? 0 : 1);
}

TEST(SecretServiceStoreWithoutService, AnswersWhatIsMissingInsteadOfWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_without_a_bus(), ::testing::ExitedWithCode(0), "");
}

// A keyring in a state the shared test session must never be put in (locked,
// or not created yet) lives in a D-Bus session of its own: the test runs
// itself again inside it, with PELMAR_KEYRING_CHILD naming the state.
class SecretServiceStoreUnusableKeyring : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_SECRET_SERVICE"); }

  // Runs this test binary, filtered to `test_name`, in a fresh session whose
  // keyring daemon is started by `start_keyring`; answers its exit status.
  static int run_in_own_session(std::string_view test_name, std::string_view state, std::string_view start_keyring) {
    char folder_template[] = "/tmp/pelmar-keyring-test.XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) return -1;
    const std::filesystem::path root(folder);
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // The keyring daemon is a peer of the private bus; it is stopped by its
    // process id before the session ends. `timeout` only guards against the
    // hang this test exists to rule out.
    const std::string command = fmt::format(
        "env -u DISPLAY XDG_DATA_HOME={0}/data XDG_RUNTIME_DIR={0}/run PELMAR_KEYRING_CHILD={1} "
        "timeout 60 dbus-run-session -- sh -c '{2}; \"$0\" --gtest_filter={3}; rc=$?; "
        "pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null "
        "| awk \"{{print \\$2}}\"); [ -z \"$pid\" ] || kill \"$pid\"; exit $rc' {4} >/dev/null 2>&1",
        root.native(), state, start_keyring, test_name, self.native());
    const int status = std::system(command.c_str());
    std::filesystem::remove_all(root);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::optional<std::string> child_state() { return test::service_env("PELMAR_KEYRING_CHILD"); }

  static void expect_refusal_mentioning(SecretServiceStore& store, std::string_view words) {
    auto read = store.read_secret("c1");
    auto saved = store.save_secret("c1", "pw");
    auto deleted = store.delete_secret("c1");
    for (const AppError* error :
         {read ? nullptr : &read.error(), saved ? nullptr : &saved.error(), deleted ? nullptr : &deleted.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, ErrorKind::internal);
      EXPECT_TRUE(error->message.starts_with("Could not open the Secret Service keyring: ")) << error->message;
      EXPECT_NE(error->message.find(words), std::string::npos) << error->message;
    }
  }
};

TEST_F(SecretServiceStoreUnusableKeyring, LockedKeyringIsRefusedWithoutAPrompt) {
  if (child_state() == "locked") {
    // Saved before the lock, so that the item is known to the store.
    SecretServiceStore store(test_service());
    ASSERT_TRUE(store.save_secret("c1", "before the lock"));
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    ASSERT_NE(collection, nullptr);
    GList* collections = g_list_append(nullptr, collection);
    ASSERT_EQ(secret_service_lock_sync(service, collections, nullptr, nullptr, &raw), 1);
    g_list_free(collections);
    g_object_unref(collection);
    g_object_unref(service);
    expect_refusal_mentioning(store, "the default keyring is locked");
    return;
  }
  EXPECT_EQ(run_in_own_session("SecretServiceStoreUnusableKeyring.LockedKeyringIsRefusedWithoutAPrompt", "locked",
                               "printf %s pw | gnome-keyring-daemon --unlock --components=secrets --daemonize"),
            0);
}

TEST_F(SecretServiceStoreUnusableKeyring, MissingKeyringIsRefusedWithoutAPrompt) {
  if (child_state() == "empty") {
    SecretServiceStore store(test_service());
    expect_refusal_mentioning(store, "has no default keyring");
    return;
  }
  // Without --unlock no login keyring is created.
  EXPECT_EQ(run_in_own_session("SecretServiceStoreUnusableKeyring.MissingKeyringIsRefusedWithoutAPrompt", "empty",
                               "gnome-keyring-daemon --start --components=secrets --daemonize >/dev/null"),
            0);
}

}  // namespace
}  // namespace pelmar
