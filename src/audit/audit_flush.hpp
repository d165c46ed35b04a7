// The flush of records shared by the writers of one audit folder, through
// its ".flush" file: a writer whose records another writer's fdatasync
// covered (one that began after they were written) answers without one of
// its own. Whatever the file holds that can't be shown to cover a record
// (missing, damaged, torn, another file's, behind it, an older writer's that
// knows nothing of it) leads to a flush of the writer's own, never to none.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "errors/app_error.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::audit {

inline constexpr std::string_view kFlushFileName = ".flush";

// The month file records went to, as the ".flush" file names it.
struct FlushedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FlushedFile&) const = default;
};

// A word of the ".flush" file: the end of records in `file`, in a run of
// words whose ends only grow.
struct FlushWord {
  FlushedFile file;
  std::uint64_t run = 0;
  std::uint64_t end = 0;
};

// A word as the file holds it, and back from the file's bytes: none unless
// they hold it whole, with its check.
inline constexpr std::size_t kFlushWordSize = 64;
std::array<char, kFlushWordSize> encode_flush_word(const FlushWord& word);
std::optional<FlushWord> decode_flush_word(std::span<const char> bytes);

// Used by one writer at a time (a log's group writer), but for
// own_flushes(); other processes and logs on the folder share the file.
class SharedFlush {
 public:
  explicit SharedFlush(std::filesystem::path folder);

  // Under the folder lock, right after the records [start, end) of `file`
  // were written: publishes that they end at `end`, and answers the word
  // to flush them with; none where it couldn't be published. Where the file
  // holds no word of this file's records up to `start` (another file's,
  // garbage, one past `start`: the file was cut or replaced), a new run of
  // words begins.
  std::optional<FlushWord> written(const FlushedFile& file, off_t start, off_t end);
  // Outside the folder lock: returns once the records up to `mine` are on
  // disk, flushed through `month_fd` unless another writer's flush that
  // began after they were written covered them. It waits for a flush under
  // way, then flushes unless that one covered them; without a word, it
  // flushes.
  Result<void> flush(const std::optional<FlushWord>& mine, int month_fd);
  // Whether the last flush() saw records of another writer published after
  // `mine`, in the same run: that writer stores a later head once they are
  // on disk.
  bool followed(const FlushWord& mine) const;
  // The folder was replaced: the file is opened again at its next use.
  void forget();

  // The fdatasync calls made by this writer.
  std::uint64_t own_flushes() const { return own_flushes_.load(); }

 private:
  bool opened();
  Result<void> flush_own(int month_fd);

  const std::filesystem::path path_;
  UniqueFd file_{-1};
  bool unusable_ = false;                  // not opened as a regular file: every flush is its own until forget()
  std::optional<FlushWord> written_seen_;  // by the last flush()
  std::atomic<std::uint64_t> own_flushes_{0};
};

}  // namespace pelmar::audit
