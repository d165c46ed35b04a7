#include "audit/audit_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/file_stamp.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_flush.hpp"
#include "audit/audit_io.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_settings.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

// The chain's head, and whether the record it names is sealed.
struct ChainTip {
  Head head;
  bool sealed = false;
};

// A folder's month file names, newest first, listed again only when the
// folder's stamp changed: making, removing or renaming a file there changes
// it. Sizes are not kept: a file listed empty may hold records since.
struct KeptMonthNames {
  std::optional<FileStamp> stamp;  // of the folder before it was listed, settled
  std::vector<std::string> names;
};

namespace {

constexpr auto kSecondsPerDay = std::chrono::seconds(86400);

Unexpected<AppError> os_failure() { return fail(last_os_failure()); }

// The platform's texts name no file; the log's failures do.
Unexpected<AppError> failure_at(const fs::path& path, AppError error) {
  error.message = path.string() + ": " + error.message;
  return fail(std::move(error));
}

// Never through a link planted in the folder: the records would go wherever it points.
UniqueFd open_file(const fs::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Opens for writing, creating it when missing, and closes again.
Result<void> probe_writable(const fs::path& path, int flags) {
  UniqueFd file = open_file(path, flags | O_CREAT);
  if (!file.valid()) return os_failure();
  return {};
}

// The same answer for a file the log has written through since it was
// opened (so a regular file in place), asked without opening it: the
// permission, the immutable flag and a read-only mount answer as the open
// would. A missing one is made by the open.
Result<void> probe_written(const fs::path& path, int flags) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
  if (errno == ENOENT) return probe_writable(path, flags);
  return os_failure();
}

// The room a writer reserves past the records when they reach the file's
// end. Zero bytes really written, and committed once with the file's new
// length: a record written into them then changes data only, so its flush
// is an fdatasync. Unwritten extents (fallocate) would need a metadata
// commit at their first write.
constexpr off_t kReservedRoom = 512 * 1024;
constexpr off_t kRoomGrain = 4096;
constexpr std::size_t kZeroPiece = 65536;

// The exclusive lock on ".lock", held until destruction.
class FolderLock {
 public:
  // `create`: false for work that must not bring back a folder being removed.
  static Result<FolderLock> take(const fs::path& folder, bool create = true) {
    const fs::path path = folder / kLockFileName;
    UniqueFd file = open_file(path, create ? O_RDWR | O_CREAT : O_RDWR);
    if (!file.valid()) return failure_at(path, last_os_failure());
    if (flock_retrying(file.get(), LOCK_EX) != 0) return failure_at(path, last_os_failure());
    return FolderLock(std::move(file));
  }
  FolderLock(FolderLock&&) = default;
  ~FolderLock() {
    if (file_.valid()) ::flock(file_.get(), LOCK_UN);
  }

 private:
  explicit FolderLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

std::optional<Head> stored_head(const fs::path& folder) {
  auto text = atomic_file::detail::read_utf8_file(folder / kHeadFileName);
  if (!text || !text->has_value()) return std::nullopt;
  return deserialize_audit_head(**text);
}

// The newest readable record of the month files given (oldest first), and the file holding it.
struct NewestRecord {
  Record record;
  fs::path file;
};
std::optional<NewestRecord> newest_record(const std::vector<fs::path>& files) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto last = last_audit_record(*it);
    if (last && last->has_value()) return NewestRecord{std::move(**last), *it};
  }
  return std::nullopt;
}

// The stored head, caught up with the newest readable record when that is ahead.
Result<ChainTip> establish_tip(const fs::path& folder) {
  const std::optional<Head> stored = stored_head(folder);
  auto files = list_audit_files(folder);
  if (!files) return fail(std::move(files).error());
  std::optional<Record> newest;
  if (auto found = newest_record(*files)) newest = std::move(found->record);
  const bool newest_sealed = newest && newest->v == kSealedVersion;
  if (newest && (!stored || newest->seq > stored->seq))
    return ChainTip{Head{newest->seq, newest->hash.value_or("")}, newest_sealed};
  // Every record after the first sealed one is sealed: a sealed record behind
  // the head (the end torn by a crash) still tells that sealing began.
  if (stored) return ChainTip{*stored, newest_sealed && newest->seq <= stored->seq};
  return ChainTip{Head{0, std::string(kChainStartHash)}, false};
}

Result<Head> establish_head(const fs::path& folder) {
  auto tip = establish_tip(folder);
  if (!tip) return fail(std::move(tip).error());
  return tip->head;
}

// "head.json" is read through its kept descriptor up to this length.
constexpr std::size_t kHeadReadBytes = 256;

// A line of the month file's end is read in this window; a longer one
// makes the writer read the folder.
constexpr std::size_t kCatchUpWindow = 4096;
// The first read at the records' end the log left.
constexpr std::size_t kEndPeek = 128;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<std::vector<std::string>> list_month_names(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>();
    return failure_at(folder, last_os_failure());
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_month_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return failure_at(folder, last_os_failure());
  std::ranges::sort(names, std::greater<>());
  return names;
}

// The month of the newest of the names (newest first) whose file holds
// anything; `seen`, when given, gets that file's stat.
std::optional<std::string> newest_month_holding(const fs::path& folder, const std::vector<std::string>& names,
                                                struct stat* seen) {
  // Joined as text: a path's own join parses it into parts, at every group.
  std::string path = folder.native() + '/';
  const std::size_t folder_length = path.size();
  for (const std::string& name : names) {
    path.resize(folder_length);
    path += name;
    struct stat info {};
    if (stat_without_times(path.c_str(), &info) == 0 && info.st_size > 0) {
      if (seen != nullptr) *seen = info;
      return name.substr(0, name.size() - kMonthFileExtension.size());
    }
  }
  return std::nullopt;
}

// The month of the newest month file that holds anything; none in a log
// without one. The chain's end is there: no record goes into the file of
// an earlier month than it. With `kept`, the names are listed again only
// when the folder changed; `seen`, when given, gets the stat of the file
// of the month answered.
Result<std::optional<std::string>> chain_end_month(const fs::path& folder, KeptMonthNames* kept = nullptr,
                                                   struct stat* seen = nullptr) {
  const std::optional<FileStamp> stamp = kept != nullptr ? file_stamp(folder) : std::nullopt;
  if (stamp && kept->stamp == stamp) return newest_month_holding(folder, kept->names, seen);
  auto listed = list_month_names(folder);
  if (!listed) return fail(std::move(listed).error());
  if (kept != nullptr) {
    // A folder changed within the stamp's granularity may change again unseen.
    kept->stamp.reset();
    if (stamp && stamp_settled(*stamp)) *kept = KeptMonthNames{stamp, *listed};
  }
  return newest_month_holding(folder, *listed, seen);
}

// The months of the files the records go to, in their order: each its
// own, unless the chain's end or the record before is in a later one (a
// clock set back). So the month files keep the records in seq order.
std::vector<std::string> record_months(std::span<const Record> records, std::string floor) {
  std::vector<std::string> months;
  months.reserve(records.size());
  for (const Record& record : records) {
    floor = std::max(audit_month_of(record.ts), floor);
    months.push_back(floor);
  }
  return months;
}

// The UTC time of a ts to the second; none for a text that isn't one.
std::optional<std::chrono::sys_seconds> audit_time_of(std::string_view ts) {
  using namespace std::chrono;
  if (ts.size() < 19 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':')
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    const char* first = ts.data() + at;
    const auto [end, error] = std::from_chars(first, first + length, value);
    if (error != std::errc() || end != first + length) return std::nullopt;
    return value;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const year_month_day day{year(*y), month(static_cast<unsigned>(*mo)), std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok()) return std::nullopt;
  return sys_days(day) + hours(*h) + minutes(*mi) + seconds(*s);
}

// What a log whose end is `tip` lacks of the head kept outside the folder,
// in verification's words; none when it holds that record, or went on from
// it with sealed records (a crash may leave any number of those).
std::optional<std::string> behind_kept_head(const ChainTip& tip, const KeptHead& kept) {
  const bool pending = kept.pending_seq && kept.pending_hash && *kept.pending_seq > kept.seq;
  if (pending && tip.head.seq == *kept.pending_seq && tip.head.hash == *kept.pending_hash) return std::nullopt;
  if (tip.head.seq < kept.seq) {
    return fmt::format("records {}\u2013{} were removed from the end of the log (the Secret Service kept {})",
                       tip.head.seq + 1, kept.seq, kept.seq);
  }
  if (tip.head.seq == kept.seq) {
    if (tip.head.hash == kept.hash || kept.seq == 0) return std::nullopt;
    return fmt::format("record {} isn't the one the program wrote (the head kept in the Secret Service differs)",
                       kept.seq);
  }
  const std::uint64_t written = pending ? *kept.pending_seq : kept.seq;
  if (tip.sealed || tip.head.seq <= written) return std::nullopt;
  return fmt::format(
      "records {}\u2013{} were added after the last record the program wrote ({}, as kept in the Secret Service)",
      written + 1, tip.head.seq, written);
}

// 00:00 UTC on the first day after the month of a "YYYY-MM" name.
std::chrono::sys_seconds end_of_month(std::string_view month) {
  using namespace std::chrono;
  const int year_number = std::stoi(std::string(month.substr(0, 4)));
  const unsigned month_number = static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))));
  const year_month_day next = month_number <= 11 ? year(year_number) / std::chrono::month(month_number + 1) / 1
                                                 : year(year_number + 1) / January / 1;
  return sys_days(next);
}

}  // namespace

std::string audit_outcome_mark(std::uint64_t start_seq) { return fmt::format("outcome of record {}", start_seq); }
std::string audit_step_mark(std::uint64_t start_seq) { return fmt::format("a step of record {}", start_seq); }

namespace {

// A full disk or an exhausted quota is no matter of permissions: the advice names what helps.
bool out_of_space(std::string_view error_text) {
  for (const int code : {ENOSPC, EDQUOT}) {
    if (error_text.find(std::error_code(code, std::generic_category()).message()) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

AppError audit_refusal(std::string_view error_text, const fs::path& folder) {
  const std::string advice = out_of_space(error_text)
                                 ? fmt::format("Free space on the disk that holds {}", folder.string())
                                 : fmt::format("Check the permissions of {}", folder.string());
  return AppError::query(
      fmt::format("Pelmar couldn't write its audit log ({}), so this wasn't run. {} or turn the audit log off in "
                  "Settings \u2192 Safety.",
                  error_text, advice));
}

std::string debug_name(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string text = "Some(\"";
  for (char c : *name) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\")";
}

namespace {

// The byte of a month file at `at`; a zero byte past its end.
Result<char> byte_at(int fd, off_t at) {
  char byte = '\0';
  auto got = read_at(fd, std::span<char>(&byte, 1), at);
  if (!got) return fail(std::move(got).error());
  return *got == 0 ? '\0' : byte;
}

// Where a month file's records end (before the room reserved after them),
// and whether a line feed ends them (true when there are none).
struct RecordsEnd {
  off_t at = 0;
  bool line_ended = true;
};
Result<RecordsEnd> find_records_end(int fd, off_t length) {
  auto end = audit_file_records_end(fd, static_cast<std::uint64_t>(length));
  if (!end) return fail(std::move(end).error());
  const auto at = static_cast<off_t>(*end);
  if (at == 0) return RecordsEnd{};
  auto last = byte_at(fd, at - 1);
  if (!last) return fail(std::move(last).error());
  return RecordsEnd{at, *last == '\n'};
}

// Writes the lines at the records' end, a torn last line ended first;
// answers where the records end then.
Result<off_t> write_at_records_end(int fd, RecordsEnd end, std::string_view lines) {
  std::string text = end.line_ended ? std::string() : std::string("\n");
  text += lines;
  const std::string_view written_text = end.line_ended ? lines : std::string_view(text);
  if (auto written = write_all_at(fd, written_text, end.at); !written) return fail(std::move(written).error());
  return end.at + static_cast<off_t>(written_text.size());
}

// Zero bytes from `length` to `new_length`, committed with the file's new
// length; on a failure the file is cut back to `length`.
Result<off_t> grow_with_zeros(int fd, off_t length, off_t new_length) {
  static constexpr std::array<char, kZeroPiece> kZeros{};
  for (off_t at = length; at < new_length;) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(new_length - at, kZeroPiece));
    if (auto written = write_all_at(fd, std::string_view(kZeros.data(), size), at); !written) {
      (void)::ftruncate(fd, length);
      return fail(std::move(written).error());
    }
    at += static_cast<off_t>(size);
  }
  if (::fsync(fd) != 0) {
    const AppError error = last_os_failure();
    (void)::ftruncate(fd, length);
    return fail(error);
  }
  return std::max(length, new_length);
}

// Zero bytes from `length` on, so that `needed` bytes fit after the
// records' end with room to spare; where the disk can't take the spare
// room, the bytes needed alone (a full disk still takes a record that
// fits). Answers the file's length then.
Result<off_t> reserve_room(int fd, off_t length, off_t records_end, off_t needed) {
  const off_t wanted = records_end + needed + kReservedRoom;
  auto spared = grow_with_zeros(fd, length, (wanted + kRoomGrain - 1) / kRoomGrain * kRoomGrain);
  if (spared) return spared;
  return grow_with_zeros(fd, length, records_end + needed);
}

// One write and one flush for the lines of every record given, at the
// records' end: no room is reserved for these few.
Result<void> write_record_lines(const fs::path& month_file, std::string_view lines) {
  UniqueFd file = open_file(month_file, O_RDWR | O_CREAT);
  if (!file.valid()) return os_failure();
  struct stat info {};
  if (fstat_without_times(file.get(), &info) != 0) return os_failure();
  auto end = find_records_end(file.get(), info.st_size);
  if (!end) return fail(std::move(end).error());
  if (auto written = write_at_records_end(file.get(), *end, lines); !written) return fail(std::move(written).error());
  if (::fsync(file.get()) != 0) return os_failure();
  if (file.close() != 0) return os_failure();
  return {};
}

// "head.json" when it can be overwritten in place: a regular file of one
// link, no longer than the text that will cover it. Invalid otherwise.
UniqueFd open_head_in_place(const fs::path& path, std::size_t text_size) {
  UniqueFd file = open_file(path, O_RDWR | O_NOFOLLOW);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      static_cast<std::size_t>(info.st_size) > text_size)
    return UniqueFd(-1);
  return file;
}

Result<void> overwrite_head(int fd, const fs::path& path, std::string_view text) {
  if (auto written = write_all_at(fd, text, 0); !written) return failure_at(path, std::move(written).error());
  return {};
}

// Overwritten in place, without a rename per append: the head only grows,
// so the new text covers the old one. The month file is flushed before, and
// a head left behind by a crash is caught up from it; a missing, linked or
// longer file is replaced atomically.
Result<void> store_head(const fs::path& folder, const Head& head) {
  const fs::path path = folder / kHeadFileName;
  const std::string text = serialize_audit_head(head);
  if (UniqueFd file = open_head_in_place(path, text.size()); file.valid())
    return overwrite_head(file.get(), path, text);
  auto saved = atomic_file::write_atomic(path, text);
  if (!saved) return failure_at(path, app_error_from_io(saved.error()));
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// A descriptor kept open between groups, with the file it was opened on:
// that never changes, so whether a path still names it takes one stat.
class KeptFd {
 public:
  KeptFd& operator=(UniqueFd fd) {
    fd_ = std::move(fd);
    if (fd_.valid() && fstat_without_times(fd_.get(), &opened_) != 0) fd_ = UniqueFd(-1);
    return *this;
  }
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }
  FlushedFile file() const {
    return FlushedFile{static_cast<std::uint64_t>(opened_.st_dev), static_cast<std::uint64_t>(opened_.st_ino)};
  }
  // `seen`, when given, gets the path's answer: the kept file's state now.
  bool named_by(const fs::path& path, struct stat* seen = nullptr) const {
    struct stat by_path {};
    if (!fd_.valid() || stat_without_times(path.c_str(), &by_path) != 0 || !names(by_path)) return false;
    if (seen != nullptr) *seen = by_path;
    return true;
  }
  // Whether a path's stat, taken in this lock section, is of the kept file.
  bool names(const struct stat& by_path) const { return fd_.valid() && same_file(by_path, opened_); }

 private:
  UniqueFd fd_{-1};
  struct stat opened_ {};
};

namespace {

// Seals the records that follow `head` (version 2) and gives their lines.
std::vector<std::string> seal_into_lines(std::span<Record> records, const Head& head, const AuditSealer& sealer) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  Head next = head;
  for (Record& record : records) {
    record.seq = next.seq + 1;
    record.prev = next.hash;
    record.v = kSealedVersion;
    lines.push_back(sealer.seal_into_line(record));
    next = Head{record.seq, *record.hash};
  }
  return lines;
}

}  // namespace

void seal_records(std::span<Record> records, const Head& head, const AuditSealer* sealer) {
  Head next = head;
  for (Record& record : records) {
    record.seq = next.seq + 1;
    record.prev = next.hash;
    record.hash.reset();
    if (sealer != nullptr) record.v = kSealedVersion;
    record.hash = sealer != nullptr ? sealer->seal(record) : audit_record_hash(record);
    next = Head{record.seq, *record.hash};
  }
}

Result<void> write_sealed_records(const fs::path& folder, std::span<const Record> records, Head& head) {
  if (records.empty()) return {};
  auto end_month = chain_end_month(folder);
  if (!end_month) return fail(std::move(end_month).error());
  const std::vector<std::string> months = record_months(records, end_month->value_or(""));
  // Records of one month file in a row go out together; only a group across
  // the month's end takes two.
  for (std::size_t first = 0; first < records.size();) {
    const fs::path month_file = folder / (months[first] + std::string(kMonthFileExtension));
    std::string lines;
    std::size_t end = first;
    for (; end < records.size() && months[end] == months[first]; ++end) {
      lines += serialize_audit_record(records[end]);
      lines += '\n';
    }
    if (auto written = write_record_lines(month_file, lines); !written) return failure_at(month_file, written.error());
    head = Head{records[end - 1].seq, *records[end - 1].hash};
    first = end;
  }
  return store_head(folder, head);
}

Result<void> append_records_to_chain(const fs::path& folder, std::span<Record> records, Head& head,
                                     const AuditKey* key) {
  if (records.empty()) return {};
  std::optional<AuditSealer> sealer;
  if (key != nullptr) sealer.emplace(*key);
  seal_records(records, head, sealer ? &*sealer : nullptr);
  return write_sealed_records(folder, records, head);
}

Result<void> append_to_chain(const fs::path& folder, Record& record, Head& head, const AuditKey* key) {
  return append_records_to_chain(folder, std::span<Record>(&record, 1), head, key);
}

// The files a log keeps open between groups, and what it last left in them.
// Owned by the one writing.
struct ChainedAuditLog::Files {
  explicit Files(const fs::path& folder) : shared_flush(folder) {}

  KeptFd lock;
  KeptFd month;
  fs::path month_path;
  off_t month_length = 0;  // after this log's last group, its reserved room included
  off_t records_end = 0;   // of this log's last group
  // The lengths the paths' stats gave in this lock section, once they named the kept files.
  off_t month_seen = 0;
  off_t head_seen = 0;
  KeptFd head;
  std::string head_text;           // as this log last wrote it
  std::optional<Head> head_value;  // what head_text says
  std::string other_head_text;     // as this log last read it, written by another
  std::optional<Head> other_head_value;
  // Of the folder the log writes, known from the first lock on.
  fs::path lock_path;
  fs::path head_path;
  std::optional<ChainTip> tip;  // holds only while the checks of `still_ours` pass
  std::unique_ptr<AuditSealer> sealer;
  std::string month_file_month;  // of month_file
  std::string appended_month;    // of month_path, once a group went there
  fs::path month_file;
  // Flushed, but not yet in "head.json": its store found the folder locked.
  std::optional<Head> unstored;
  KeptMonthNames month_names;
  SharedFlush shared_flush;
  std::optional<FlushWord> unflushed;  // of the group's last lines, until flush()
  bool followed = false;               // by another writer's lines, as the last flush() saw
  bool locked_folder = false;          // ".lock" held by this log now
  // Nobody wrote since this log's last group: none to share its flush with,
  // so it flushes its own and publishes no end, which no word relies on.
  bool alone = false;

  // The exclusive lock on ".lock", on a descriptor that still names it
  // (the folder may have been removed and made again meanwhile). Without
  // `wait`, false where another holds it.
  Result<bool> lock_folder(const fs::path& folder, bool wait = true) {
    if (lock_path.empty()) {
      lock_path = folder / kLockFileName;
      head_path = folder / kHeadFileName;
    }
    const fs::path& path = lock_path;
    for (int attempt = 0;; ++attempt) {
      if (!lock.valid()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return failure_at(folder, app_error_from_io(error));
        lock = open_file(path, O_RDWR | O_CREAT);
        if (!lock.valid()) return failure_at(path, last_os_failure());
      }
      const int locked = flock_retrying(lock.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
      if (locked != 0 && !wait && errno == EWOULDBLOCK) return false;
      if (locked != 0) return failure_at(path, last_os_failure());
      if (lock.named_by(path)) {
        locked_folder = true;
        return true;
      }
      ::flock(lock.get(), LOCK_UN);
      lock = UniqueFd(-1);
      forget();
      if (attempt == 2) return failure_at(path, app_error_from_io(std::make_error_code(std::errc::io_error)));
    }
  }
  void unlock_folder() {
    if (std::exchange(locked_folder, false) && lock.valid()) ::flock(lock.get(), LOCK_UN);
  }
  // The folder unlocked as a scope ends, whichever way it ends.
  struct UnlockAtEnd {
    Files& files;
    ~UnlockAtEnd() { files.unlock_folder(); }
  };
  void forget() {
    tip.reset();
    month = UniqueFd(-1);
    head = UniqueFd(-1);
    shared_flush.forget();
  }

  // Whether the chain's end can be in the month file kept open, the one the
  // group goes to: both kept files still at their paths. The group never
  // goes to a file before the newest that holds records, so no later one does.
  // `month_stat`: the group month's path, stated in this lock section already.
  bool kept_files_hold_the_end(const fs::path& folder, const fs::path& group_month, const struct stat* month_stat) {
    if (!month.valid() || !head.valid() || group_month != month_path) return false;
    struct stat month_info {};
    struct stat head_info {};
    const bool month_kept = month_stat != nullptr ? month.names(*month_stat) : month.named_by(month_path, &month_info);
    if (!month_kept || !head.named_by(head_path_of(folder), &head_info)) return false;
    if (month_stat != nullptr) month_info = *month_stat;
    month_seen = month_info.st_size;
    head_seen = head_info.st_size;
    return true;
  }

  // Where the records end in the kept month file now, and the lines another
  // writer added after this log's last group where the file kept its length.
  struct EndNow {
    off_t at = 0;
    std::string added;
  };
  // In a file of the length this log left, another writer wrote at the end
  // this log knew, so its lines run from there to the first zero byte; a
  // file that grew (room reserved by another writer, or lines of one that
  // reserves none) is read back from its end. None for a file cut or replaced.
  std::optional<EndNow> records_end_now() {
    if (month_seen < month_length) return std::nullopt;
    if (month_seen > month_length) {
      auto end = find_records_end(month.get(), month_seen);
      return end ? std::optional<EndNow>(EndNow{end->at, {}}) : std::nullopt;
    }
    EndNow now{records_end, {}};
    // Most often nobody wrote, and the first byte read is zero: a small read
    // tells, and the window is made only for another writer's lines.
    std::array<char, kEndPeek> peek;
    std::string piece;
    while (now.at < month_length) {
      const std::span<char> buffer = piece.empty() ? std::span<char>(peek) : std::span<char>(piece);
      const auto size = static_cast<std::size_t>(std::min<off_t>(month_length - now.at, buffer.size()));
      const auto got = read_at(month.get(), buffer.first(size), now.at);
      if (!got || *got != size) return std::nullopt;
      const std::size_t zero = std::string_view(buffer.data(), size).find('\0');
      const std::size_t taken = zero == std::string_view::npos ? size : zero;
      now.added.append(buffer.data(), taken);
      now.at += static_cast<off_t>(taken);
      if (zero != std::string_view::npos) break;
      if (piece.empty()) piece.assign(kCatchUpWindow, '\0');
    }
    return now;
  }

  // Whether nobody wrote since this log's last group, once the kept files
  // hold the end: the month file has the length it left, nothing after the
  // records' end, and "head.json" the text; where that group's head was left
  // unstored, a head not past it (another writer's, stored while this one
  // waited for the lock).
  bool still_ours(const EndNow& now) {
    if (!tip || month_seen != month_length || now.at != records_end) return false;
    std::string text(head_text.size() + 1, '\0');
    const auto got = read_up_to(head.get(), text, 0);
    if (got && *got == head_text.size() && std::string_view(text.data(), head_text.size()) == head_text) return true;
    if (!unstored || head_seen >= static_cast<off_t>(kHeadReadBytes)) return false;
    const std::optional<Head> on_disk = head_in_file();
    return on_disk && (on_disk->seq < unstored->seq || *on_disk == *unstored);
  }

  // The last line before the records' end: from the lines another writer
  // added when they are at hand (they begin a line), else read back in a
  // window; a line longer than it makes the writer read the folder.
  std::optional<std::string> last_line_before(const EndNow& now) {
    if (!now.added.empty()) {
      const std::string_view added = now.added;
      if (added.back() != '\n') return std::nullopt;
      const std::size_t line_end = added.size() - 1;
      const std::size_t before = line_end == 0 ? std::string_view::npos : added.rfind('\n', line_end - 1);
      const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
      return std::string(added.substr(begin, line_end - begin));
    }
    const auto length = static_cast<std::size_t>(now.at);
    const std::size_t window = std::min(length, kCatchUpWindow);
    std::string tail(window, '\0');
    const auto got = read_at(month.get(), tail, static_cast<off_t>(length - window));
    if (!got || *got != window || tail.back() != '\n') return std::nullopt;
    const std::size_t line_start = window < 2 ? std::string::npos : tail.rfind('\n', window - 2);
    if (line_start == std::string::npos && window < length) return std::nullopt;  // longer than the window
    const std::size_t begin = line_start == std::string::npos ? 0 : line_start + 1;
    return tail.substr(begin, window - 1 - begin);
  }

  // The chain's end after another writer went on in the kept month file:
  // its last line, sealed under the key, unless "head.json" names another
  // record that isn't behind it (then the folder is read, as before). The
  // head may lag behind the line while its writer flushes.
  std::optional<ChainTip> caught_up(const AuditSealer& sealer, const EndNow& now) {
    if (now.at <= records_end) return std::nullopt;
    const std::optional<std::string> line = last_line_before(now);
    if (!line) return std::nullopt;
    const auto newest = sealer.sealed_line_head(*line);
    if (!newest) return std::nullopt;
    // A head longer than the read takes (padded by hand) is the folder's to read.
    if (head_seen >= static_cast<off_t>(kHeadReadBytes)) return std::nullopt;
    const std::optional<Head> on_disk = head_in_file();
    if (!on_disk || newest->seq > on_disk->seq || *on_disk == *newest) {
      month_length = month_seen;
      records_end = now.at;
      return ChainTip{*newest, true};
    }
    return std::nullopt;
  }

  // Under the folder lock, as the log leaves its month file (for a later
  // month's, or as it closes): the file is cut to its records, the room
  // reserved after them being for this log's appends. Any writer's records
  // end there, so the cut takes none; one that fails leaves room that reads
  // as no records.
  void leave_month() {
    if (month.valid() && month.named_by(month_path)) {
      struct stat info {};
      if (fstat_without_times(month.get(), &info) == 0) {
        auto end = audit_file_records_end(month.get(), static_cast<std::uint64_t>(info.st_size));
        if (end && static_cast<off_t>(*end) < info.st_size) (void)::ftruncate(month.get(), static_cast<off_t>(*end));
      }
    }
    month = UniqueFd(-1);
  }

  // Writes the lines at the records' end of their month file through the
  // kept descriptor, reserving room first where they don't fit; `known_end`
  // when this log's last group left the file (or caught up with it), ended
  // by a line feed. Flushed only with `flush`; otherwise flush() does it,
  // outside the lock.
  Result<void> append(const fs::path& path, std::string_view lines, bool known_end, bool flush) {
    if (!month.valid() || path != month_path) {
      leave_month();
      month = open_file(path, O_RDWR | O_CREAT);
      month_path = path;
      if (!month.valid()) return failure_at(path, last_os_failure());
      known_end = false;
    }
    RecordsEnd end{records_end, true};
    if (!known_end) {
      struct stat info {};
      if (fstat_without_times(month.get(), &info) != 0) return failure_at(path, last_os_failure());
      month_length = info.st_size;
      auto found = find_records_end(month.get(), month_length);
      if (!found) return failure_at(path, found.error());
      end = *found;
    }
    const auto needed = static_cast<off_t>(lines.size() + (end.line_ended ? 0 : 1));
    if (month_length - end.at < needed) {
      auto reserved = reserve_room(month.get(), month_length, end.at, needed);
      if (!reserved) return failure_at(path, reserved.error());
      month_length = *reserved;
    }
    auto written = write_at_records_end(month.get(), end, lines);
    if (!written) return failure_at(path, written.error());
    records_end = *written;
    unflushed = flush || alone ? std::nullopt : shared_flush.written(month.file(), end.at, records_end);
    if (flush) return this->flush();
    return {};
  }

  // Under the folder lock, before actions run: room for `needed` bytes
  // after the records of the month file at `path`, reserved there as an
  // append reserves it when the file holds less. Answers the room after
  // the records then.
  Result<off_t> make_room(const fs::path& path, off_t needed) {
    const bool kept_file = month.valid() && path == month_path && month.named_by(path);
    if (!kept_file) {
      leave_month();
      // A file this log's last group didn't leave: the next group reads the
      // chain's end from the folder (and compares the kept head), never
      // catches up from what it finds here.
      tip.reset();
      head = UniqueFd(-1);
      month = open_file(path, O_RDWR | O_CREAT);
      month_path = path;
      if (!month.valid()) return failure_at(path, last_os_failure());
    }
    struct stat info {};
    if (fstat_without_times(month.get(), &info) != 0) return failure_at(path, last_os_failure());
    auto end = find_records_end(month.get(), info.st_size);
    if (!end) return failure_at(path, end.error());
    // Another writer's lines past this log's records end are read back by its next group.
    if (!kept_file) records_end = end->at;
    month_length = info.st_size;
    const off_t line_feed = end->line_ended ? 0 : 1;
    if (month_length - end->at - line_feed < needed) {
      auto reserved = reserve_room(month.get(), month_length, end->at, needed + line_feed);
      if (!reserved) return failure_at(path, reserved.error());
      month_length = *reserved;
    }
    return month_length - end->at - line_feed;
  }

  // Data only: the room the records went into was committed with the
  // file's length. Another writer's flush may have covered them.
  Result<void> flush() {
    const std::optional<FlushWord> word = std::exchange(unflushed, std::nullopt);
    if (auto flushed = shared_flush.flush(word, month.get()); !flushed)
      return failure_at(month_path, std::move(flushed).error());
    followed = word && shared_flush.followed(*word);
    return {};
  }

  // The head "head.json" holds, read through the kept descriptor while the
  // path still names it; none when it can't be told.
  std::optional<Head> stored(const fs::path& folder) {
    struct stat info {};
    if (!head.named_by(head_path_of(folder), &info)) return std::nullopt;
    head_seen = info.st_size;
    return head_in_file();
  }
  // The same, the path known to name the kept file.
  std::optional<Head> head_in_file() {
    std::array<char, kHeadReadBytes> bytes;
    const auto got = read_up_to(head.get(), bytes, 0);
    if (!got || *got == 0 || *got == bytes.size()) return std::nullopt;
    const std::string_view text(bytes.data(), *got);
    // Most often the text this log left, or another writer's already read
    // (at the catch-up and again at the store): its value is known.
    if (head_value && text == head_text) return head_value;
    if (text != other_head_text) {
      other_head_text = text;
      other_head_value = deserialize_audit_head(text);
    }
    return other_head_value;
  }

  // Opens "head.json" to be overwritten in place, writing it first when it is missing.
  Result<void> ensure_head(const fs::path& folder, const Head& value) {
    const fs::path path = folder / kHeadFileName;
    const std::string text = serialize_audit_head(value);
    head = open_head_in_place(path, text.size());
    if (head.valid()) return {};
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) return {};  // left to store() to replace
    auto saved = atomic_file::write_atomic(path, text);
    if (!saved) return failure_at(path, app_error_from_io(saved.error()));
    head = open_head_in_place(path, text.size());
    return {};
  }

  // In place through the kept descriptor when `known` (stored() read it in
  // this lock section, and it covers no longer text than the new one), or
  // as store_head does.
  Result<void> store(const fs::path& folder, const Head& value, bool known) {
    const fs::path path = folder / kHeadFileName;
    std::string text = serialize_audit_head(value);
    if (known && head.valid() && static_cast<std::size_t>(head_seen) > text.size()) known = false;
    if (!known || !head.valid()) head = open_head_in_place(path, text.size());
    if (head.valid()) {
      if (auto written = overwrite_head(head.get(), path, text); !written) return written;
    } else {
      auto saved = atomic_file::write_atomic(path, text);
      if (!saved) return failure_at(path, app_error_from_io(saved.error()));
      head = open_head_in_place(path, text.size());
    }
    head_text = std::move(text);
    head_value = value;
    return {};
  }

  // The head left unstored, under the folder lock: only while the kept
  // files are still the folder's and no later head is stored.
  void store_unstored(const fs::path& folder) {
    const std::optional<Head> value = std::exchange(unstored, std::nullopt);
    if (!value || !month.named_by(month_path)) return;
    const std::optional<Head> on_disk = stored(folder);
    if (!on_disk || on_disk->seq >= value->seq) return;
    if (!store(folder, *value, true)) forget();
  }

  // The month's file in the folder; built again only when the month changes.
  const fs::path& month_file_of(const fs::path& folder, std::string_view month) {
    if (month != month_file_month) {
      month_file_month = std::string(month);
      month_file = folder / (month_file_month + std::string(kMonthFileExtension));
    }
    return month_file;
  }

  const fs::path& head_path_of(const fs::path& folder) {
    if (head_path.empty()) head_path = folder / kHeadFileName;
    return head_path;
  }
};

ChainedAuditLog::ChainedAuditLog(fs::path folder, AuditLogOptions options)
    : folder_(std::move(folder)),
      lock_path_(folder_ / kLockFileName),
      options_(std::move(options)),
      settings_(folder_),
      files_(std::make_unique<Files>(folder_)) {}

ChainedAuditLog::~ChainedAuditLog() { close(); }

void ChainedAuditLog::close() {
  std::thread confirmer;
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
    confirmer = std::move(confirmer_);
  }
  confirm_changed_.notify_all();
  if (confirmer.joinable()) confirmer.join();
  // A record of its own, in the sealed chain, while the disk takes one.
  if (auto lost = take_lost_mark()) {
    if (!append_audit_record(std::move(lost->record))) put_back_lost(std::move(lost->lost));
  }
  begin_writing();
  confirm_written(true);
  end_writing();
}

// Under the folder lock: "head.json" gets a head left unstored, and the
// keeper the folder's head while it is the one this log wrote (a writer
// that went on since keeps its own); as the log closes, its month file
// loses the room reserved in it. Creates nothing: it runs after the
// answers, while the folder may be going away.
void ChainedAuditLog::confirm_written(bool closing) {
  const bool keeps = written_ && options_.keep_head;
  const bool leaves = closing && files_->month.valid();
  if (!keeps && !files_->unstored && !leaves) return;
  auto folder_lock = FolderLock::take(folder_, false);
  if (!folder_lock) return;
  files_->store_unstored(folder_);
  if (leaves) files_->leave_month();
  if (!keeps) return;
  auto head = establish_head(folder_);
  if (!head || *head != *written_) return;
  (void)options_.keep_head(KeptHead{head->seq, head->hash, std::nullopt, std::nullopt, std::nullopt});
}

Result<AuditKey> ChainedAuditLog::sealing_key(bool folder_locked) {
  {
    std::lock_guard lock(key_mutex_);
    if (key_) return *key_;
  }
  if (!options_.key) return fail(AppError::internal("no key seals its records"));
  std::optional<FolderLock> folder_lock;
  if (!folder_locked) {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return failure_at(folder_, app_error_from_io(error));
    auto taken = FolderLock::take(folder_);
    if (!taken) return fail(std::move(taken).error());
    folder_lock.emplace(std::move(*taken));
  }
  auto key = options_.key();
  if (!key) return fail(std::move(key).error());
  std::lock_guard lock(key_mutex_);
  key_ = *key;
  return *key;
}

// The exact head once appends pause; a record that comes meanwhile waits
// for the keep like it waits for another group.
void ChainedAuditLog::confirm_after_pauses() {
  std::unique_lock lock(queue_mutex_);
  while (!closing_) {
    // Woken when a head becomes unconfirmed, and by the end of a group only
    // when it waits for one: not by every group while records keep coming.
    if (!unconfirmed_) {
      confirm_changed_.wait(lock);
      continue;
    }
    // The pause first: while records keep coming it moves on, and a group
    // under way is waited for only once it is due.
    const auto due = last_written_at_ + options_.confirm_pause;
    if (std::chrono::steady_clock::now() < due) {
      confirm_changed_.wait_until(lock, due);
      continue;
    }
    if (writing_ || !queue_.empty()) {
      confirmer_awaits_group_ = true;
      confirm_changed_.wait(lock);
      continue;
    }
    writing_ = true;
    unconfirmed_ = false;
    lock.unlock();
    confirm_written();
    lock.lock();
    writing_ = false;
    queue_changed_.notify_all();
  }
}

// Under queue_mutex_, by the one that wrote.
void ChainedAuditLog::note_written() {
  if (!written_ || (!options_.keep_head && !files_->unstored)) return;
  const bool was_confirmed = !unconfirmed_;
  unconfirmed_ = true;
  last_written_at_ = std::chrono::steady_clock::now();
  if (closing_) return;
  if (!confirmer_.joinable()) {
    confirmer_ = std::thread([this] { confirm_after_pauses(); });
  } else if (was_confirmed) {
    confirm_changed_.notify_one();
  }
}

std::shared_ptr<ChainedAuditLog> open_audit_log(const fs::path& data_dir, AuditLogOptions options) {
  return std::make_shared<ChainedAuditLog>(data_dir / kAuditFolderName, std::move(options));
}

bool ChainedAuditLog::written_through(std::string_view month) {
  const std::lock_guard lock(written_month_mutex_);
  return !written_month_.empty() && written_month_ == month;
}

fs::path ChainedAuditLog::written_month_file() {
  const std::lock_guard lock(written_month_mutex_);
  return written_month_file_;
}

std::uint64_t ChainedAuditLog::own_flushes() const { return files_->shared_flush.own_flushes(); }

std::size_t ChainedAuditLog::records_waiting() const {
  const std::scoped_lock lock(queue_mutex_);
  return queue_.size();
}

std::chrono::system_clock::time_point ChainedAuditLog::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

namespace {

// The guard an audited operation holds between leave and outcome.
class AuditGuard final : public PendingAudit {
 public:
  // `room`: the bytes promised to its record, released once it is written.
  AuditGuard(AuditEvent event, std::shared_ptr<ChainedAuditLog> log, std::size_t room)
      : event_(std::move(event)), started_(std::chrono::steady_clock::now()), log_(std::move(log)), room_(room) {}
  AuditGuard(const AuditGuard&) = delete;
  AuditGuard& operator=(const AuditGuard&) = delete;
  ~AuditGuard() override {
    if (!finished_) complete(AuditOutcome::abandoned, std::nullopt, std::nullopt);
  }

  void complete(AuditOutcome outcome, std::optional<std::uint64_t> rows,
                std::optional<std::string> error_text) override {
    if (finished_) return;
    finished_ = true;
    AuditEvent event = std::move(event_);  // finished: the guard needs it no more
    if (start_seq_) event.detail = with_mark(event.detail, audit_outcome_mark(*start_seq_));
    log_->write_audit_record(event, elapsed_ms(), outcome, rows, std::move(error_text));
    log_->release_room(room_);
  }

  // Its own room beside the outcome's, so that the start takes none promised.
  Result<void> record_start() override {
    if (finished_ || start_seq_) return {};
    const std::string month = audit_month_of(audit_timestamp(log_->now()));
    if (auto room = log_->claim_room(month, room_); !room)
      return fail(audit_refusal(room.error().message, log_->folder()));
    auto appended =
        log_->append_audit_record(log_->build_record(event_, 0, AuditOutcome::started, std::nullopt, std::nullopt));
    log_->release_room(room_);
    if (!appended) return fail(audit_refusal(appended.error().message, log_->folder()));
    start_seq_ = *appended;
    return {};
  }

  void record_step(std::string sql, std::string detail) override {
    if (finished_ || !start_seq_) return;
    AuditEvent step = event_;
    step.sql = std::move(sql);
    step.detail = with_mark(detail, audit_step_mark(*start_seq_));
    log_->write_audit_record(step, elapsed_ms(), AuditOutcome::ok, std::nullopt, std::nullopt);
  }

 private:
  std::uint64_t elapsed_ms() const {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  // First, where clipping a long detail can't reach it.
  static std::string with_mark(const std::optional<std::string>& detail, const std::string& mark) {
    return detail && !detail->empty() ? mark + ": " + *detail : mark;
  }

  AuditEvent event_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<ChainedAuditLog> log_;
  std::size_t room_;
  bool finished_ = false;
  std::optional<std::uint64_t> start_seq_;  // of the "started" record, once written
};

}  // namespace

Result<std::unique_ptr<PendingAudit>> ChainedAuditLog::audit_before_run(AuditEvent event) {
  const AuditSettings settings = settings_.read();
  if (!settings.enabled) return std::unique_ptr<PendingAudit>();
  if (event.audit_class == AuditClass::read) {
    const bool recorded = event.actor.is_agent() ? settings.include_agent_reads : settings.include_reads;
    if (!recorded) return std::unique_ptr<PendingAudit>();
  }
  const std::string month = audit_month_of(audit_timestamp(now()));
  const bool written = written_through(month);
  const auto probe = written ? probe_written : probe_writable;
  // The lock file's probe finds the folder in place; only a missing one is made.
  auto lock_opened = probe(lock_path_, O_RDWR);
  if (!lock_opened) {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return fail(audit_refusal(error.message(), folder_));
    lock_opened = probe_writable(lock_path_, O_RDWR);
  }
  // Nothing is recorded that the key doesn't seal.
  if (auto key = sealing_key(false); !key) return fail(audit_refusal(key.error().message, folder_));
  if (!lock_opened) return fail(audit_refusal(lock_opened.error().message, folder_));
  const fs::path month_file = written ? written_month_file() : folder_ / (month + std::string(kMonthFileExtension));
  if (auto opened = probe(month_file, O_WRONLY | O_APPEND); !opened)
    return fail(audit_refusal(opened.error().message, folder_));
  // A full disk opens files all the same: what runs is what has room for its record.
  const std::size_t room = audit_record_room(event);
  if (auto claimed = claim_room(month, room); !claimed) return fail(audit_refusal(claimed.error().message, folder_));
  return std::unique_ptr<PendingAudit>(std::make_unique<AuditGuard>(std::move(event), shared_from_this(), room));
}

Record ChainedAuditLog::build_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                                     std::optional<std::uint64_t> rows, std::optional<std::string> error_text) const {
  return build_audit_record(event, now(), duration_ms, outcome, rows, std::move(error_text), options_.masking);
}

void ChainedAuditLog::write_audit_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                                         std::optional<std::uint64_t> rows, std::optional<std::string> error_text) {
  Record record = build_record(event, duration_ms, outcome, rows, std::move(error_text));
  LostRecord lost{
      record.actor, fmt::format("{} on {} at {}", record.action, record.name.value_or("no connection"), record.ts), {}};
  auto appended = append_audit_record(std::move(record));
  if (appended) return;
  const std::string line = fmt::format("pelmar: AUDIT RECORD LOST for {} on {}: {}\n", event.action,
                                       debug_name(event.connection_name), appended.error().message);
  // One write, so the line is not interleaved with other threads' output.
  std::fwrite(line.data(), 1, line.size(), stderr);
  lost.error = appended.error().message;
  const std::lock_guard lock(lost_mutex_);
  lost_.push_back(std::move(lost));
}

namespace {

// The records a mark names one by one; the rest are counted.
constexpr std::size_t kLostNamed = 10;

}  // namespace

std::optional<ChainedAuditLog::LostMark> ChainedAuditLog::take_lost_mark() {
  std::vector<LostRecord> lost;
  {
    const std::lock_guard lock(lost_mutex_);
    lost.swap(lost_);
  }
  if (lost.empty()) return std::nullopt;
  std::string named;
  for (std::size_t index = 0; index < lost.size() && index < kLostNamed; ++index) {
    if (index > 0) named += "; ";
    named += lost[index].what;
  }
  if (lost.size() > kLostNamed) named += fmt::format("; and {} more", lost.size() - kLostNamed);
  std::string detail =
      fmt::format("records lost: {} ({}), which Pelmar couldn't write: {}", lost.size(), named, lost.back().error);
  Record record = log_record(std::string(kRecordsLostAction), clip_with_more_bytes(detail, kDetailLimit), now());
  record.actor = lost.back().actor;
  return LostMark{std::move(record), std::move(lost)};
}

void ChainedAuditLog::put_back_lost(std::vector<LostRecord> lost) {
  const std::lock_guard lock(lost_mutex_);
  lost.insert(lost.end(), std::make_move_iterator(lost_.begin()), std::make_move_iterator(lost_.end()));
  lost_ = std::move(lost);
}

Result<std::uint64_t> ChainedAuditLog::append_audit_record(Record record) {
  WaitingRecord waiting{std::move(record), std::nullopt};
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(&waiting);
  queue_changed_.wait(lock, [&] { return waiting.result.has_value() || !writing_; });
  if (waiting.result) return std::move(*waiting.result);
  // The first to find no writer writes for everyone waiting, itself included.
  writing_ = true;
  std::vector<WaitingRecord*> group(queue_.begin(), queue_.end());
  queue_.clear();
  lock.unlock();
  std::vector<Record> records;
  records.reserve(group.size());
  for (WaitingRecord* each : group) records.push_back(std::move(each->record));
  std::vector<Result<std::uint64_t>> results = append_group(records);
  lock.lock();
  for (std::size_t index = 0; index < group.size(); ++index) group[index]->result = std::move(results[index]);
  note_written();
  lock.unlock();
  end_writing();
  return std::move(*waiting.result);
}

void ChainedAuditLog::begin_writing() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [&] { return !writing_; });
  writing_ = true;
}

void ChainedAuditLog::end_writing() {
  const std::lock_guard lock(queue_mutex_);
  writing_ = false;
  queue_changed_.notify_all();
  if (confirmer_awaits_group_) {
    confirmer_awaits_group_ = false;
    confirm_changed_.notify_one();
  }
}

Result<void> ChainedAuditLog::claim_room(std::string_view month, std::size_t bytes) {
  {
    const std::lock_guard lock(written_month_mutex_);
    if (written_month_ == month && room_free_ >= room_claimed_ + bytes) {
      room_claimed_ += bytes;
      return {};
    }
  }
  return reserve_room_now(month, bytes);
}

void ChainedAuditLog::release_room(std::size_t bytes) {
  const std::lock_guard lock(written_month_mutex_);
  room_claimed_ -= std::min<std::uint64_t>(room_claimed_, bytes);
}

// As the one writing, under the folder lock: the room promised and this
// action's, in the month file, with "head.json" there before its first
// record (a head can't be stored on a disk that fills after the line).
Result<void> ChainedAuditLog::reserve_room_now(std::string_view month, std::size_t bytes) {
  begin_writing();
  struct EndWriting {
    ChainedAuditLog& log;
    ~EndWriting() { log.end_writing(); }
  } end_writing_after{*this};
  Files& files = *files_;
  if (auto locked = files.lock_folder(folder_); !locked) return fail(std::move(locked).error());
  const Files::UnlockAtEnd unlock{files};
  std::uint64_t claimed = 0;
  {
    const std::lock_guard lock(written_month_mutex_);
    claimed = room_claimed_;
  }
  const fs::path& path = files.month_file_of(folder_, month);
  auto room = files.make_room(path, static_cast<off_t>(claimed + bytes));
  if (!room) return fail(std::move(room).error());
  const fs::path& head_path = files.head_path_of(folder_);
  if (!files.head.valid() && ::access(head_path.c_str(), F_OK) != 0 && errno == ENOENT) {
    auto head = establish_head(folder_);
    if (!head) return fail(std::move(head).error());
    if (auto saved = atomic_file::write_atomic(head_path, serialize_audit_head(*head)); !saved)
      return failure_at(head_path, app_error_from_io(saved.error()));
  }
  const std::lock_guard lock(written_month_mutex_);
  written_month_ = std::string(month);
  written_month_file_ = path;
  room_free_ = static_cast<std::uint64_t>(*room);
  room_claimed_ += bytes;
  return {};
}

std::vector<Result<std::uint64_t>> ChainedAuditLog::append_group(std::vector<Record>& records) {
  std::uint64_t written_up_to = 0;
  auto appended = append_locked(records, written_up_to);
  {
    const std::lock_guard lock(written_month_mutex_);
    written_month_ = appended ? files_->appended_month : std::string();
    if (appended) written_month_file_ = files_->month_path;
    room_free_ = appended ? static_cast<std::uint64_t>(files_->month_length - files_->records_end) : 0;
  }
  std::vector<Result<std::uint64_t>> results;
  results.reserve(records.size());
  for (const Record& record : records) {
    // Records before a month file that failed are on disk all the same.
    if (appended || (record.seq != 0 && record.seq <= written_up_to)) {
      results.emplace_back(record.seq);
    } else {
      results.emplace_back(fail(appended.error()));
    }
  }
  return results;
}

Record ChainedAuditLog::log_record(std::string action, std::string detail,
                                   std::chrono::system_clock::time_point time) const {
  AuditEvent event = new_audit_event(AuditActor::gui(), std::move(action), AuditClass::audit);
  event.detail = detail;
  Record record = build_audit_record(event, time, 0, AuditOutcome::ok, std::nullopt, std::nullopt, options_.masking);
  // The log's own text, unmasked: verification matches a retention record's
  // seq and hash against the first record left, and masking would hide the hash.
  record.detail = std::move(detail);
  return record;
}

Result<void> ChainedAuditLog::append_locked(std::vector<Record>& records, std::uint64_t& written_up_to) {
  Files& files = *files_;
  if (auto locked = files.lock_folder(folder_); !locked) return fail(std::move(locked).error());
  const Files::UnlockAtEnd unlock{files};
  auto key = sealing_key(true);
  if (!key) return fail(std::move(key).error());

  if (!files.sealer || files.sealer->key() != *key) files.sealer = std::make_unique<AuditSealer>(*key);
  // The head in memory, unless another writer went on since; then the end
  // of the kept month file, and only when that can't tell, the folder.
  struct stat end_month_stat {};
  auto end_month = chain_end_month(folder_, &files.month_names, &end_month_stat);
  if (!end_month) return fail(std::move(end_month).error());
  std::vector<std::string> months = record_months(records, end_month->value_or(""));
  const fs::path& group_file = files.month_file_of(folder_, months.front());
  if (files.month_path != group_file) files.leave_month();
  // Most often the group goes to the file holding the chain's end, stated just now.
  const bool kept =
      files.kept_files_hold_the_end(folder_, group_file, *end_month == months.front() ? &end_month_stat : nullptr);
  const std::optional<Files::EndNow> end_now = kept ? files.records_end_now() : std::nullopt;
  bool fast = end_now && files.still_ours(*end_now);
  files.alone = fast;
  ChainTip tip;
  std::optional<std::string> missing;  // of the head kept outside the folder
  if (fast) {
    tip = *files.tip;
  } else if (auto caught = end_now ? files.caught_up(*files.sealer, *end_now) : std::nullopt) {
    fast = true;
    tip = *caught;
  } else {
    files.forget();
    auto established = establish_tip(folder_);
    if (!established) return fail(std::move(established).error());
    tip = *established;
    const std::optional<KeptHead> kept_head = options_.read_kept_head ? options_.read_kept_head() : std::nullopt;
    if (kept_head) missing = behind_kept_head(tip, *kept_head);
  }
  files.tip.reset();  // holds again once this group is written

  // The log's own records go first, through files opened for them.
  const std::uint64_t before_own = tip.head.seq;
  if (!tip.sealed && tip.head.seq > 0) {
    Record mark = log_record(std::string(kSealingStartAction), std::string(kSealingStartDetail), now());
    if (auto appended = append_to_chain(folder_, mark, tip.head, &*key); !appended) return appended;
  }
  // Sealed into the chain, what is missing stays said once the kept head
  // has moved on past it. Told by whoever found it: this context's actor.
  if (missing) {
    Record mark = log_record(std::string(kRollbackAction), *missing, now());
    mark.actor = records.front().actor;
    if (auto appended = append_to_chain(folder_, mark, tip.head, &*key); !appended) return appended;
  }
  if (auto lost = take_lost_mark()) {
    if (auto appended = append_to_chain(folder_, lost->record, tip.head, &*key); !appended) {
      put_back_lost(std::move(lost->lost));
      return appended;
    }
  }
  if (!retention_done_.exchange(true)) {
    if (auto swept = sweep_retention(tip.head, *key); !swept) return fail(std::move(swept).error());
  }
  if (tip.head.seq != before_own) {
    fast = false;
    end_month = chain_end_month(folder_, &files.month_names);
    if (!end_month) return fail(std::move(end_month).error());
    months = record_months(records, end_month->value_or(""));
  }

  // A head.json exists before the first line, so that a kill between the
  // lines and the head leaves one behind the log, never none.
  if (!fast) {
    if (auto present = files.ensure_head(folder_, tip.head); !present) return present;
  }
  const std::uint64_t before = tip.head.seq;
  std::vector<std::string> record_lines = seal_into_lines(records, tip.head, *files.sealer);
  Head head = tip.head;
  Result<void> appended;
  // Records of one month file in a row go out together; only a group across
  // the month's end takes two, the first flushed at once.
  for (std::size_t first = 0; first < records.size() && appended;) {
    const std::string& month = months[first];
    std::string lines;
    std::size_t end = first;
    for (; end < records.size() && months[end] == month; ++end) {
      lines += record_lines[end];
      lines += '\n';
    }
    appended = files.append(files.month_file_of(folder_, month), lines, fast, end < records.size());
    if (appended) {
      head = Head{records[end - 1].seq, *records[end - 1].hash};
      files.appended_month = month;
    }
    first = end;
  }
  if (head.seq > before) written_ = head;
  if (!appended) {
    files.forget();
    // A month file that failed after another was written.
    if (head.seq > before && head.seq < records.back().seq) written_up_to = head.seq;
    return appended;
  }
  files.unlock_folder();

  // The flush outside the lock: writers of other processes append meanwhile,
  // and one flush of the disk serves all that wait on it.
  if (auto flushed = files.flush(); !flushed) {
    files.forget();
    return flushed;
  }
  // The head once its records are on disk, unless another writer stored a
  // later one. Where another holds the lock, or another writer's lines follow
  // (it stores a later head once they are on disk), the head waits for this
  // log's next group or its pause, not the answer for the lock: a head behind
  // the log is caught up from it.
  files.unstored.reset();
  // The records are on disk from here on: a head that can't be stored loses
  // none of them (the next group catches it up from the month file), and
  // reporting them lost would seal a false loss into the chain.
  written_up_to = head.seq;
  auto locked = files.followed ? Result<bool>(false) : files.lock_folder(folder_, false);
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) {
    files.unstored = head;
    files.tip = ChainTip{head, true};
    return {};
  }
  const std::optional<Head> stored = files.stored(folder_);
  // Another writer went on: its records follow in the kept month file,
  // where the next group catches up with them.
  if (stored && stored->seq >= head.seq) return {};
  if (auto kept = files.store(folder_, head, stored.has_value()); !kept) {
    files.forget();
    const std::string line = fmt::format(
        "pelmar: the audit log's head couldn't be stored ({}); the next record takes it from the month file\n",
        kept.error().message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kept;
  }
  files.tip = ChainTip{head, true};
  return {};
}

// Counted back from the newest record's time when the clock is ahead of it,
// and never removing the file that holds it or a later one: a clock set
// forward or back removes no record the log holds as recent.
Result<void> ChainedAuditLog::sweep_retention(Head& head, const AuditKey& key) {
  const AuditSettings settings = settings_.read();
  const std::uint32_t days = std::clamp(settings.retention_days, kMinRetentionDays, kMaxRetentionDays);
  const auto current_time = now();
  const std::string current_month = audit_month_of(audit_timestamp(current_time));
  auto files = list_audit_files(folder_);
  if (!files) return fail(std::move(files).error());
  if (files->empty()) return {};
  const std::optional<NewestRecord> newest = newest_record(*files);
  const fs::path kept_from = newest ? newest->file : files->back();
  auto counted_from = std::chrono::time_point_cast<std::chrono::seconds>(current_time);
  if (const auto newest_time = newest ? audit_time_of(newest->record.ts) : std::nullopt)
    counted_from = std::min(counted_from, *newest_time);
  const auto cutoff = counted_from - days * kSecondsPerDay;
  for (const fs::path& file : *files) {
    const std::string month = file.stem().string();
    if (file >= kept_from) break;
    if (month == current_month || !(end_of_month(month) < cutoff)) continue;
    auto last = last_audit_record(file);
    std::error_code error;
    fs::remove(file, error);
    if (error) return failure_at(file, app_error_from_io(error));
    std::string detail = fmt::format("removed {}.jsonl by retention ({} days)", month, days);
    if (last && last->has_value()) {
      detail += fmt::format(": records up to seq {}, last hash {}", (*last)->seq, (*last)->hash.value_or(""));
    }
    Record record = log_record(std::string(kRetentionAction), detail, current_time);
    if (auto appended = append_to_chain(folder_, record, head, &key); !appended) return appended;
  }
  return {};
}

}  // namespace pelmar::audit
