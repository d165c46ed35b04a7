/*
 * Runs the desktop set-up for real against throwaway folders and checks what it leaves on disk, in
 * the state registry and in the window notices. The fixture saves the environment variables that
 * decide the data folder, a test points them into its own temporary folder, and the fixture then
 * puts them back. Tests that expect set-up to succeed hold the app in a local wrapper, whose
 * destructor stops the bridge keeper before the fixture deletes the folder. The last test needs
 * neither and checks the composed command table alone.
 */
#include "lib/app_setup.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "ai/mod/ai_state.hpp"
#include "ai/mod/room_hub.hpp"
#include "ai/store/conversation_store.hpp"
#include "audit/audit_log.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_notices.hpp"
#include "history/history_store.hpp"
#include "jobs/job_registry.hpp"
#include "lib/command_table.hpp"
#include "lib/entry.hpp"
#include "library/library_state.hpp"
#include "registry/connection_registry.hpp"
#include "rooms/wire/room_bridge.hpp"
#include "sessions/tab_sessions.hpp"
#include "shell_commands/doc_windows.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar {
namespace {

// A set-up app as the window's end leaves it: its bridge keeper stops before
// the test removes the folder the keeper would write into.
class SetUpApp {
 public:
  SetUpApp() : data_dir_(setup_app(app_.app())) {}
  // Runs also when an ASSERT leaves the test early. Either half can be missing: data_dir_ holds an
  // error when set-up failed, and the endpoint state is registered only if the room endpoint
  // started, so with a read-only folder there is no bridge to leave.
  ~SetUpApp() {
    const auto* endpoint = app_.states().find<StartedRoomEndpoint>();
    if (data_dir_ && endpoint) leave_bridge(*data_dir_, *endpoint);
  }
  // A copy's destructor would leave the same bridge a second time.
  SetUpApp(const SetUpApp&) = delete;
  SetUpApp& operator=(const SetUpApp&) = delete;

  StateRegistry& states() { return app_.states(); }
  RecordingShell& shell() { return app_.shell(); }
  const Result<std::filesystem::path>& data_dir() const { return data_dir_; }

 private:
  // Must stay declared before data_dir_: members are initialised in declaration order, and the
  // initialiser of data_dir_ runs setup_app on this app.
  TestApp app_;
  Result<std::filesystem::path> data_dir_;
};

// Points XDG_DATA_HOME and HOME somewhere for one test and restores them.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME", "PELMAR_DATA_DIR"}) {
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that
      // TearDown can unset it again.
      if (const char* value = std::getenv(name))
        saved_.emplace_back(name, value);
      else
        saved_.emplace_back(name, std::nullopt);
    }
    // The process id keeps two test runs at once on one machine apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("pelmar-setup-" + std::to_string(::getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a killed run with the same process id may have left. The folder is not made
    // here, so a test creates the parts it needs or lets setup_app do it.
    std::filesystem::remove_all(folder_);
  }
  // The test body's locals are already destroyed here, so the keeper has stopped and a mounted
  // folder is detached before the removal.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(folder_);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path folder_;
};

TEST_F(DataFolderTest, DesktopDataDirectoryIgnoresTheCommandLineVariable) {
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  setenv("PELMAR_DATA_DIR", "/somewhere/else", 1);
  EXPECT_EQ(*desktop_data_dir(), folder_ / kApplicationIdentifier);
  // With XDG_DATA_HOME gone the path must come from HOME plus .local/share; with HOME gone as
  // well, no folder can be named and the answer is an error.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*desktop_data_dir(), std::filesystem::path("/home/someone/.local/share") / kApplicationIdentifier);
  unsetenv("HOME");
  EXPECT_FALSE(desktop_data_dir());
}

TEST_F(DataFolderTest, SetupCreatesTheDataDirectoryAndRegistersTheStates) {
  // Neither "nested" nor "data" exists yet, so set-up has to make the whole chain of parents.
  setenv("XDG_DATA_HOME", (folder_ / "nested" / "data").c_str(), 1);
  std::filesystem::create_directories(folder_ / "home");
  setenv("HOME", (folder_ / "home").c_str(), 1);  // the library's default folder is made there
  SetUpApp app;
  const auto& data_dir = app.data_dir();
  ASSERT_TRUE(data_dir) << data_dir.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(*data_dir));
  // Each owner creates its own files; the room endpoint's bridge file is there from the start, in a folder that
  // only its owner may enter.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(*data_dir)) names.push_back(entry.path().filename());
  // Compares the full listing, so a state that writes a file or makes a folder as soon as it is
  // constructed fails here.
  EXPECT_EQ(names, std::vector<std::string>{"agent-bridge.json"});
  EXPECT_EQ(std::filesystem::status(*data_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_NE(app.states().find<JobRegistry>(), nullptr);
  EXPECT_NE(app.states().find<OpenGrants>(), nullptr);
  EXPECT_NE(app.states().find<SaveGrants>(), nullptr);
  EXPECT_NE(app.states().find<DocWindows>(), nullptr);
  EXPECT_NE(app.states().find<ConnectionRegistry>(), nullptr);
  EXPECT_NE(app.states().find<TabSessions>(), nullptr);
  EXPECT_NE(app.states().find<HistoryStore>(), nullptr);
  EXPECT_NE(app.states().find<AiState>(), nullptr);
  ASSERT_NE(app.states().find<ConversationStore>(), nullptr);
  EXPECT_EQ(app.states().find<ConversationStore>()->folder(), *data_dir / "assistant" / "conversations");
  EXPECT_NE(app.states().find<RoomHub>(), nullptr);
  ASSERT_NE(app.states().find<Library>(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "home" / "Pelmar Queries"));
  // The audited commands and the audit commands share one log.
  auto* audit_log = app.states().find<audit::ChainedAuditLog>();
  ASSERT_NE(audit_log, nullptr);
  // The log is registered under both its interface and its concrete type; the cast to the
  // interface makes the two pointers comparable as one object.
  EXPECT_EQ(app.states().find<AuditLog>(), static_cast<AuditLog*>(audit_log));
  EXPECT_EQ(audit_log->folder(), *data_dir / "audit");
}

TEST_F(DataFolderTest, SetupFailsWhenTheDataDirectoryCannotBeMade) {
  std::filesystem::create_directories(folder_);
  // A plain file stands where the parent folder should be, so create_directories fails. Set-up
  // returns before it registers a state, which is why a bare TestApp is enough.
  std::ofstream(folder_ / "file") << "x";
  setenv("XDG_DATA_HOME", (folder_ / "file").c_str(), 1);
  TestApp app;
  EXPECT_FALSE(setup_app(app.app()));
}

// A read-only data folder (a tmpfs remounted read-only, which needs root):
// the program starts, and the window says that nothing will be kept and
// that agents can't reach the rooms (the bridge file can't be written).
TEST_F(DataFolderTest, AReadOnlyDataFolderIsToldToTheWindows) {
  const std::filesystem::path data_dir = folder_ / "data" / kApplicationIdentifier;
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directories(folder_ / "home");
  // The mount point has to exist beforehand. When the mount is refused the test skips before the
  // unmount guard below is constructed, so nothing is unmounted that was never mounted.
  if (::mount("tmpfs", data_dir.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a read-only tmpfs needs root: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path folder;
    // Declared before the app, so it runs after the app's destructor. MNT_DETACH takes the mount
    // out of the tree even while something still holds a file open in it.
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{data_dir};
  setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  setenv("HOME", (folder_ / "home").c_str(), 1);
  ::testing::internal::CaptureStderr();
  SetUpApp app;
  (void)::testing::internal::GetCapturedStderr();
  const auto& set_up = app.data_dir();
  ASSERT_TRUE(set_up) << set_up.error().message;
  auto* notices = app.states().find<WindowNotices>();
  ASSERT_NE(notices, nullptr);
  // The notice text uses only the error's message, so this code needs to match the real failure in
  // wording, not in category.
  const std::error_code read_only = std::make_error_code(std::errc::read_only_file_system);
  const WindowNoticeList told = notices->list();
  // The order is fixed: set-up checks the folder before it starts the rooms, so the folder notice
  // is first and the endpoint notice second.
  ASSERT_EQ(told.notices.size(), 2U);
  EXPECT_EQ(told.notices[0],
            (WindowNotice{std::string(kDataFolderNotice), data_folder_unwritable_text(data_dir, read_only)}));
  EXPECT_EQ(told.notices[1].id, kRoomEndpointNotice);
  // Only the start is compared, because the reason in the parentheses comes from the endpoint
  // itself.
  EXPECT_TRUE(
      told.notices[1].text.starts_with("Agents on this computer can't join agent rooms in this run: the room "
                                       "endpoint could not start ("))
      << told.notices[1].text;
  EXPECT_NE(told.notices[0].text.find("(Read-only file system)"), std::string::npos) << told.notices[0].text;
  // The page hears each notice as it comes.
  EXPECT_EQ(app.shell().events_named(kNoticesChangedEvent).size(), 2U);
}

// A data folder that takes files says nothing.
TEST_F(DataFolderTest, AWritableDataFolderStartsWithoutNotices) {
  setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  std::filesystem::create_directories(folder_ / "home");
  setenv("HOME", (folder_ / "home").c_str(), 1);
  SetUpApp app;
  ASSERT_TRUE(app.data_dir());
  ASSERT_NE(app.states().find<WindowNotices>(), nullptr);
  // An empty list also shows that the room endpoint started, since its failure would have added a
  // notice.
  EXPECT_TRUE(app.states().find<WindowNotices>()->list().notices.empty());
}

TEST(CommandTable, ComposesTheSubsystemsWithUniqueNames) {
  const auto table = application_commands();
  std::set<std::string_view> names;
  // insert answers false in second for a name already in the set, so a command that two subsystems
  // both add is reported by name.
  for (const auto& spec : table) EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  for (std::string_view name :
       {"open_new_window", "open_tab_window", "open_assistant_window", "open_doc_window", "focus_owner_window",
        "list_jobs", "cancel_job", "doc_window_content", "pick_open_path"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace pelmar
