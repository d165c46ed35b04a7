/*
 * Turns a conversation into a sealed file and back. Requests that name one chat go through
 * conversation_file_path, which checks both ids before it builds a path. Reads then meet in
 * read_conversation_file and writes in seal_and_write, where the bytes are opened or sealed under
 * a label made from the same two ids. Saving and renaming read the file first, because what it
 * holds decides part of what is written back. Listing and purging walk the folders instead and
 * pick files by name, so the naming rule in conversation_id_of decides what counts as a chat.
 */
#include "ai/store/conversation_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "ai/store/conversation_seal.hpp"
#include "ai/store/storage_policy.hpp"
#include "atomic_file/atomic_file.hpp"
#include "atomic_file/damaged_target.hpp"
#include "helpers/uuid.hpp"
#include "records/connection_config.hpp"
#include "records/conversation_records.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxConnectionIdBytes = 64;
constexpr std::string_view kFileSuffix = ".json";
// The envelope of the largest conversation: its Base64 and a few members.
constexpr std::size_t kMaxSealedFileBytes = (kMaxConversationBytes + 64) / 3 * 4 + 256;
// A temporary file younger than this may belong to a write still under way, so the purge leaves it
// alone.
constexpr std::int64_t kTempRetentionSeconds = 3600;

// Milliseconds since 1970, the unit of created_at and updated_at. The purge works with file times
// in whole seconds instead.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The conversation id a file name stands for, when it is one.
std::optional<std::string> conversation_id_of(const std::string& name) {
  // The size test also refuses a bare ".json", which would leave an empty stem.
  if (name.size() <= kFileSuffix.size() || !name.ends_with(kFileSuffix)) return std::nullopt;
  std::string stem = name.substr(0, name.size() - kFileSuffix.size());
  if (!is_canonical_uuid(stem)) return std::nullopt;
  return stem;
}

// The saved conversations are the user's alone: every folder made on the
// way to a file is private, and the atomic writer creates files as 0600.
Result<void> make_private_folders(const fs::path& top, const fs::path& folder) {
  // Walks up from the deepest folder to the first one that exists, then creates in the opposite
  // order, since mkdir makes one level at a time. With nothing there yet, "c1", "conversations"
  // and "assistant" are collected and "assistant" is made first. The walk ends at `top`, so a
  // missing parent of `top` is not created and mkdir fails.
  std::vector<fs::path> missing;
  for (fs::path path = folder; !path.empty(); path = path.parent_path()) {
    std::error_code error;
    if (fs::exists(path, error)) break;
    missing.push_back(path);
    if (path == top || path == path.parent_path()) break;
  }
  for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
    // EEXIST is no failure: a concurrent save may have made the folder after the walk saw it
    // missing.
    if (::mkdir(step->c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_failure());
  }
  return {};
}

// The one way to disk for saving and renaming. The caller must have settled every field
// beforehand, because the record is serialized as it stands. Only save_conversation asks for the
// size check.
Result<ConversationSummary> seal_and_write(const ConversationStore& store, const StoredConversation& conversation,
                                           bool check_size) {
  auto path = conversation_file_path(store, conversation.connection_id, conversation.id);
  if (!path) return fail(std::move(path).error());
  auto text = record::to_compact_json(conversation);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  // The limit counts the plain JSON, not the longer sealed text: 16777216 bytes pass and 16777217
  // are refused.
  if (check_size && text->size() > kMaxConversationBytes) {
    return fail(AppError::query("This conversation is too large to save (16 MB) — start a new chat."));
  }
  // Sealing comes before the folders are made, so a key that cannot be read leaves the disk as it
  // was.
  auto sealed =
      encrypt_conversation(store.keys(), conversation_label(conversation.connection_id, conversation.id), *text);
  if (!sealed) return fail(std::move(sealed).error());
  // The assistant folder holds the conversations folder.
  if (auto folders = make_private_folders(store.folder().parent_path(), path->parent_path()); !folders) {
    return fail(std::move(folders).error());
  }
  atomic_file::sweep_stale_temps(*path);
  if (auto written = atomic_file::write_via_temp(*path, *sealed); !written) {
    return fail(atomic_file::state_file_unwritable(*path, written.error()));
  }
  // Built from the record just written, so the caller sees the times and title that are now in the
  // file.
  return conversation_summary(conversation);
}

// Seconds since 1970, directly comparable with std::time. Nothing when stat fails, for example
// because the file went away after it was listed.
std::optional<std::int64_t> modified_seconds(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

}  // namespace

Result<fs::path> conversation_file_path(const ConversationStore& store, std::string_view connection_id,
                                        std::string_view conversation_id);

namespace {

// `damaged` tells a failure of the file's own bytes from one of the key or
// of a file sealed elsewhere, which a later start may still open.
Result<std::optional<StoredConversation>> read_conversation_file(const ConversationStore& store,
                                                                 std::string_view connection_id,
                                                                 std::string_view conversation_id, bool& damaged) {
  auto path = conversation_file_path(store, connection_id, conversation_id);
  if (!path) return fail(std::move(path).error());
  auto content = atomic_file::detail::read_file_bytes(*path, kMaxSealedFileBytes);
  if (!content) return fail(std::move(content).error());
  if (!content->has_value()) return std::optional<StoredConversation>();
  // From here on there are bytes to blame, so a failure counts as damage unless a later step says
  // otherwise. The returns above leave the flag untouched, so callers must start it at false.
  damaged = true;
  if ((*content)->size() > kMaxSealedFileBytes) return fail(AppError::internal(std::string(kConversationDamaged)));
  auto plaintext = decrypt_conversation(store.keys(), conversation_label(connection_id, conversation_id), **content);
  if (!plaintext) {
    // Decryption reports a broken envelope and a wrong key through the same error type, and only
    // the message tells them apart. Without this test, a locked keyring would make the listing
    // rename every good file aside.
    damaged = plaintext.error().message == kConversationDamaged;
    return fail(std::move(plaintext).error());
  }
  // Runs before the parser so that bad bytes get their own message; `damaged` is still true here.
  if (!is_valid_utf8(*plaintext)) return fail(AppError::internal(std::string(atomic_file::kNotUtf8Message)));
  auto conversation = record::read_text<StoredConversation>(*plaintext);
  if (!conversation) return fail(AppError::internal(std::move(conversation).error()));
  // The record has been read whole, so a mismatch of ids below is a misplaced file and not a
  // damaged one: the listing skips it and leaves it under its name.
  damaged = false;
  if (conversation->id != conversation_id || conversation->connection_id != connection_id) {
    return fail(AppError::internal("A saved conversation doesn't belong where it was found."));
  }
  return std::optional<StoredConversation>(std::move(*conversation));
}

}  // namespace

// With "." and "/" excluded, an id such as ".." or "a/b" cannot lead out of the conversations
// folder. The test goes byte by byte, so letters beyond ASCII are refused too.
bool is_conversation_connection_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxConnectionIdBytes) return false;
  return std::ranges::all_of(
      id, [](char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '-' || byte == '_'; });
}

// The connection id is tested first, so its message wins when both are bad. Without a conversation
// id only the connection is checked, as the listing needs.
Result<void> check_conversation_ids(std::string_view connection_id, std::optional<std::string_view> conversation_id) {
  if (!is_conversation_connection_id(connection_id)) {
    return fail(AppError::query("Invalid connection id for a saved conversation."));
  }
  if (conversation_id && !is_canonical_uuid(*conversation_id)) return fail(AppError::query("Invalid conversation id."));
  return {};
}

// The check must come before the join: with std::filesystem an absolute right-hand side would
// replace the store's folder altogether.
Result<fs::path> conversation_file_path(const ConversationStore& store, std::string_view connection_id,
                                        std::string_view conversation_id) {
  if (auto checked = check_conversation_ids(connection_id, conversation_id); !checked) {
    return fail(std::move(checked).error());
  }
  return store.folder() / std::string(connection_id) / (std::string(conversation_id) + std::string(kFileSuffix));
}

Result<std::optional<StoredConversation>> read_conversation(const ConversationStore& store,
                                                            std::string_view connection_id,
                                                            std::string_view conversation_id) {
  bool damaged = false;
  return read_conversation_file(store, connection_id, conversation_id, damaged);
}

// Changes only the copy handed out; the file keeps what was saved, so a later change of the
// connection's settings takes effect at the next load.
Result<std::optional<StoredConversation>> load_conversation_stripped(const ConversationStore& store,
                                                                     const ConnectionConfig& connection,
                                                                     const std::vector<ConnectionConfig>& saved,
                                                                     std::string_view conversation_id) {
  auto conversation = read_conversation(store, connection.id, conversation_id);
  if (!conversation || !conversation->has_value()) return conversation;
  // The policy works on the whole record, so the title is set aside here and put back afterwards.
  std::string title = (*conversation)->title;
  apply_storage_policy(**conversation, connection, saved);
  (*conversation)->title = std::move(title);
  return conversation;
}

// Merges the caller's conversation with the file it replaces, then applies the policy and writes.
// The session and the creation time are settled from the earlier file; the turns and the title
// come from the caller.
Result<ConversationSummary> save_conversation(const ConversationStore& store, const ConnectionConfig& connection,
                                              const std::vector<ConnectionConfig>& saved,
                                              StoredConversation conversation,
                                              const std::optional<ClaudeSession>& live) {
  if (auto checked = check_conversation_ids(connection.id, conversation.id); !checked) {
    return fail(std::move(checked).error());
  }
  if (conversation.connection_id != connection.id) {
    return fail(AppError::query("This conversation belongs to another connection."));
  }
  // A file that cannot be read is replaced as if there were none.
  auto existing = read_conversation(store, connection.id, conversation.id);
  // Points into `existing`, which must stay alive and unmoved until the merge is done. It is null
  // both for a missing file and for one that failed to read.
  const StoredConversation* earlier = existing && existing->has_value() ? &**existing : nullptr;
  if (live) {
    conversation.claude = live;
  } else if (earlier != nullptr) {
    conversation.claude = earlier->claude;
  } else {
    conversation.claude.reset();
  }
  // One reading of the clock serves both fields, so a new chat without a time of its own has equal
  // created_at and updated_at.
  const std::int64_t now = now_millis();
  // The file's time wins, then the caller's, then now; values below 1 count as unset. If the file
  // says 1000 and the caller 42, 1000 stays; with no file it is 42, and a caller's 0 becomes now.
  if (earlier != nullptr && earlier->created_at >= 1) {
    conversation.created_at = earlier->created_at;
  } else if (conversation.created_at < 1) {
    conversation.created_at = now;
  }
  conversation.updated_at = now;
  // Applied before sealing, so the size limit is measured on what the policy leaves.
  apply_storage_policy(conversation, connection, saved);
  return seal_and_write(store, conversation, true);
}

// Rewrites the whole file for a new title. The storage policy is not run again, as there is no
// connection config here to run it with. The newer updated_at also moves the chat up in the
// listing.
Result<ConversationSummary> rename_conversation(const ConversationStore& store, std::string_view connection_id,
                                                std::string_view conversation_id, std::string_view title) {
  auto conversation = read_conversation(store, connection_id, conversation_id);
  if (!conversation) return fail(std::move(conversation).error());
  if (!conversation->has_value()) return fail(AppError::query("That conversation no longer exists."));
  // Cleaned before the test for emptiness, so a title of nothing but blanks and line breaks is
  // refused too.
  std::string line = title_line(title);
  if (line.empty()) return fail(AppError::query("Give the conversation a name."));
  (*conversation)->title = std::move(line);
  (*conversation)->updated_at = now_millis();
  return seal_and_write(store, **conversation, false);
}

Result<ConversationListing> list_conversations(const ConversationStore& store, std::string_view connection_id) {
  if (auto checked = check_conversation_ids(connection_id); !checked) return fail(std::move(checked).error());
  ConversationListing listing;
  std::error_code error;
  fs::directory_iterator entries(store.folder() / std::string(connection_id), error);
  // A connection that never saved a chat has no folder, and that gives an empty listing, not an
  // error.
  if (error) return listing;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = lossy_utf8(entry.path().filename().native());
    const auto id = conversation_id_of(name);
    if (!id) continue;
    // Reset for each file, since the reader does not clear it on its early returns.
    bool damaged = false;
    auto conversation = read_conversation_file(store, connection_id, *id, damaged);
    // If the rename aside fails, control falls through to the skip below, so the file is still
    // reported and the listing goes on.
    if (!conversation && damaged) {
      // Kept, so that the chat's bytes are not lost with the file's name; the next listing no longer sees it.
      if (auto kept = atomic_file::detail::keep_damaged_aside(entry.path(), conversation.error().message)) {
        listing.kept_aside.push_back(lossy_utf8(atomic_file::detail::display_path(*kept)));
        continue;
      }
    }
    if (!conversation) {
      // One write, so that the line is not interleaved with other threads' output.
      const std::string line = "skipping saved conversation " + name + ": " + conversation.error().message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    // Empty when the file was deleted between the walk and the read; nothing is listed or reported
    // then.
    if (conversation->has_value()) listing.chats.push_back(conversation_summary(**conversation));
  }
  std::ranges::stable_sort(listing.chats, std::ranges::greater(), &ConversationSummary::updated_at);
  return listing;
}

// fs::remove sets no error for a missing file, so only a real failure to delete is passed on.
Result<void> delete_conversation_file(const ConversationStore& store, std::string_view connection_id,
                                      std::string_view conversation_id) {
  auto path = conversation_file_path(store, connection_id, conversation_id);
  if (!path) return fail(std::move(path).error());
  std::error_code error;
  fs::remove(*path, error);
  if (error) return fail(app_error_from_io(error));
  return {};
}

std::size_t purge_conversation_files(const fs::path& folder, std::chrono::seconds retention) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Clamped at 0 so that a retention longer than the time since 1970 cannot give a negative
  // cutoff.
  const std::int64_t conversation_cutoff = std::max<std::int64_t>(0, now - retention.count());
  const std::int64_t temp_cutoff = std::max<std::int64_t>(0, now - kTempRetentionSeconds);
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator connections(folder, error);
  if (error) return 0;
  for (const fs::directory_entry& connection : connections) {
    std::error_code kind_error;
    // Symbolic links are passed over, so the purge does not follow one into a folder elsewhere.
    if (connection.is_symlink(kind_error) || !connection.is_directory(kind_error) ||
        !is_conversation_connection_id(connection.path().filename().native()))
      continue;
    std::error_code list_error;
    fs::directory_iterator files(connection.path(), list_error);
    if (list_error) continue;
    for (const fs::directory_entry& file : files) {
      const std::string name = file.path().filename().native();
      const auto modified = modified_seconds(file.path());
      if (!modified) continue;
      std::error_code remove_error;
      // Age is compared strictly: with 30 days of retention a file of exactly 2592000 seconds
      // stays. Names that are neither a chat nor a temporary file, such as "notes.json", stay at
      // any age and keep their folder.
      if (conversation_id_of(name)) {
        if (*modified < conversation_cutoff && fs::remove(file.path(), remove_error)) ++removed;
      } else if (name.starts_with('.') && name.find(".tmp-") != std::string::npos && *modified < temp_cutoff) {
        // Not counted: the result covers conversation files only.
        fs::remove(file.path(), remove_error);
      }
    }
    std::error_code folder_error;
    fs::remove(connection.path(), folder_error);  // only an empty folder goes
  }
  return removed;
}

}  // namespace pelmar
