#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_settings.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

constexpr auto kSecondsPerDay = std::chrono::seconds(86400);

Unexpected<AppError> os_failure() { return fail(last_os_failure()); }

// The platform's texts name no file; the log's failures do.
Unexpected<AppError> failure_at(const fs::path& path, AppError error) {
  error.message = path.string() + ": " + error.message;
  return fail(std::move(error));
}

UniqueFd open_file(const fs::path& path, int flags) { return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644)); }

// Opens for writing, creating it when missing, and closes again.
Result<void> probe_writable(const fs::path& path, int flags) {
  UniqueFd file = open_file(path, flags | O_CREAT);
  if (!file.valid()) return os_failure();
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return os_failure();
    if (written == 0) return fail(app_error_from_io(std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Whether the file's last byte is a line feed (true for an empty file).
Result<bool> ends_with_line_end(const fs::path& path, off_t length) {
  if (length == 0) return true;
  UniqueFd reader = open_file(path, O_RDONLY);
  if (!reader.valid()) return os_failure();
  char last = '\n';
  ssize_t got = 0;
  do {
    got = ::pread(reader.get(), &last, 1, length - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_failure();
  return got == 0 || last == '\n';
}

// The exclusive lock on ".lock", held until destruction.
class FolderLock {
 public:
  // `create`: false for work that must not bring back a folder being removed.
  static Result<FolderLock> take(const fs::path& folder, bool create = true) {
    const fs::path path = folder / kLockFileName;
    UniqueFd file = open_file(path, create ? O_RDWR | O_CREAT : O_RDWR);
    if (!file.valid()) return failure_at(path, last_os_failure());
    int locked = 0;
    do {
      locked = ::flock(file.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return failure_at(path, last_os_failure());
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

// The stored head, caught up with the newest readable record when that is ahead.
Result<Head> establish_head(const fs::path& folder) {
  const std::optional<Head> stored = stored_head(folder);
  auto files = list_audit_files(folder);
  if (!files) return fail(std::move(files).error());
  std::optional<Record> newest;
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    const fs::path& file = *it;
    auto last = last_audit_record(file);
    if (last && last->has_value()) {
      newest = std::move(**last);
      break;
    }
  }
  if (newest && (!stored || newest->seq > stored->seq)) return Head{newest->seq, newest->hash.value_or("")};
  if (stored) return *stored;
  return Head{0, std::string(kChainStartHash)};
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

AppError audit_refusal(std::string_view error_text, const fs::path& folder) {
  return AppError::query(fmt::format(
      "Pelmar couldn't write its audit log ({}), so this wasn't run. Check the permissions of {} or turn the audit "
      "log off in Settings \u2192 Safety.",
      error_text, folder.string()));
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

// One write and one flush for the lines of every record given.
Result<void> write_record_lines(const fs::path& month_file, std::string_view lines) {
  UniqueFd file = open_file(month_file, O_WRONLY | O_APPEND | O_CREAT);
  if (!file.valid()) return os_failure();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure();
  auto line_ended = ends_with_line_end(month_file, info.st_size);
  if (!line_ended) return fail(std::move(line_ended).error());

  // A torn last line is ended before the new ones.
  std::string text = *line_ended ? std::string() : std::string("\n");
  text += lines;
  if (auto written = write_all(file.get(), text); !written) return written;
  if (::fsync(file.get()) != 0) return os_failure();
  if (file.close() != 0) return os_failure();
  return {};
}

// Overwritten in place, without a rename per append: the head only grows,
// so the new text covers the old one. The month file is flushed before, and
// a head left behind by a crash is caught up from it; a missing, linked or
// longer file is replaced atomically.
Result<void> store_head(const fs::path& folder, const Head& head) {
  const fs::path path = folder / kHeadFileName;
  const std::string text = serialize_audit_head(head);
  UniqueFd file = open_file(path, O_WRONLY | O_NOFOLLOW);
  struct stat info {};
  if (file.valid() && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
      static_cast<std::size_t>(info.st_size) <= text.size()) {
    ssize_t written = 0;
    do {
      written = ::pwrite(file.get(), text.data(), text.size(), 0);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(text.size())) return {};
    if (written < 0) return failure_at(path, last_os_failure());
  }
  file = UniqueFd(-1);
  auto saved = atomic_file::write_atomic(path, text);
  if (!saved) return failure_at(path, app_error_from_io(saved.error()));
  return {};
}

void keep_pending(const HeadKeeper& keep, const Head& head, const Record& last) {
  if (keep) (void)keep(KeptHead{head.seq, head.hash, last.seq, last.hash, std::nullopt});
}

void keep_written(const HeadKeeper& keep, const Head& head) {
  if (keep) (void)keep(KeptHead{head.seq, head.hash, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace

void seal_records(std::span<Record> records, const Head& head) {
  Head next = head;
  for (Record& record : records) {
    record.seq = next.seq + 1;
    record.prev = next.hash;
    record.hash.reset();
    record.hash = audit_record_hash(record);
    next = Head{record.seq, *record.hash};
  }
}

Result<void> write_sealed_records(const fs::path& folder, std::span<const Record> records, Head& head) {
  if (records.empty()) return {};
  // Records of one month file in a row go out together; only a group across
  // the month's end takes two.
  for (std::size_t first = 0; first < records.size();) {
    const fs::path month_file = audit_month_file(folder, records[first].ts);
    std::string lines;
    std::size_t end = first;
    for (; end < records.size() && audit_month_file(folder, records[end].ts) == month_file; ++end) {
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
                                     const HeadKeeper& keep, bool confirm) {
  if (records.empty()) return {};
  seal_records(records, head);
  // Pending first: a crash after the lines and before the confirmation below
  // must not read as records somebody else added.
  keep_pending(keep, head, records.back());
  auto written = write_sealed_records(folder, records, head);
  if (written && confirm) keep_written(keep, head);
  return written;
}

Result<void> append_to_chain(const fs::path& folder, Record& record, Head& head, const HeadKeeper& keep) {
  return append_records_to_chain(folder, std::span<Record>(&record, 1), head, keep);
}

ChainedAuditLog::ChainedAuditLog(fs::path folder, AuditLogOptions options)
    : folder_(std::move(folder)), options_(std::move(options)), settings_(folder_) {}

ChainedAuditLog::~ChainedAuditLog() {
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
  }
  queue_changed_.notify_all();
  if (confirmer_.joinable()) confirmer_.join();
  confirm_written(false);
}

// Under the folder lock, and only while the folder's head is the one this
// log wrote: a writer that went on since has kept its own records. Creates
// nothing: it runs after the answers, while the folder may be going away.
void ChainedAuditLog::confirm_written(bool with_horizon) {
  if (!written_ || !options_.keep_head) return;
  auto folder_lock = FolderLock::take(folder_, false);
  if (!folder_lock) return;
  auto head = establish_head(folder_);
  if (!head || *head != *written_) {
    horizon_.reset();
    return;
  }
  const std::optional<std::uint64_t> horizon = with_horizon ? horizon_ : std::nullopt;
  // A value that wasn't kept leaves the one before, which still covers the log.
  if (options_.keep_head(KeptHead{head->seq, head->hash, std::nullopt, std::nullopt, horizon}) && !with_horizon)
    horizon_.reset();
}

void ChainedAuditLog::reserve_for(const Head& head, std::span<const Record> records) {
  if (!options_.keep_head) return;
  const Record& last = records.back();
  // Another writer's records since ours void our horizon: the value kept is theirs.
  if (written_ && *written_ == head && horizon_ && last.seq <= *horizon_) return;
  const std::uint64_t horizon = last.seq + kHeadHorizon;
  if (options_.keep_head(KeptHead{head.seq, head.hash, last.seq, last.hash, horizon})) {
    horizon_ = horizon;
  } else {
    horizon_.reset();
  }
}

// The exact head once appends pause; a record that comes meanwhile waits
// for the keep like it waits for another group.
void ChainedAuditLog::confirm_after_pauses() {
  std::unique_lock lock(queue_mutex_);
  while (!closing_) {
    // The end of each group wakes it; it never spins while a group waits for the folder.
    if (!unconfirmed_ || writing_ || !queue_.empty()) {
      queue_changed_.wait(lock);
      continue;
    }
    const auto due = last_written_at_ + options_.confirm_pause;
    if (std::chrono::steady_clock::now() < due) {
      queue_changed_.wait_until(lock, due);
      continue;
    }
    writing_ = true;
    unconfirmed_ = false;
    lock.unlock();
    confirm_written(true);
    lock.lock();
    writing_ = false;
    queue_changed_.notify_all();
  }
}

// Under queue_mutex_, by the one that wrote.
void ChainedAuditLog::note_written() {
  if (!options_.keep_head || !written_) return;
  unconfirmed_ = true;
  last_written_at_ = std::chrono::steady_clock::now();
  if (!confirmer_.joinable()) confirmer_ = std::thread([this] { confirm_after_pauses(); });
}

std::string audit_head_secret_key(const fs::path& folder) { return "audit.head:" + folder.string(); }

std::shared_ptr<ChainedAuditLog> open_audit_log(const fs::path& data_dir, AuditLogOptions options) {
  return std::make_shared<ChainedAuditLog>(data_dir / kAuditFolderName, std::move(options));
}

std::chrono::system_clock::time_point ChainedAuditLog::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

namespace {

// The guard an audited operation holds between leave and outcome.
class AuditGuard final : public PendingAudit {
 public:
  AuditGuard(AuditEvent event, std::shared_ptr<ChainedAuditLog> log)
      : event_(std::move(event)), started_(std::chrono::steady_clock::now()), log_(std::move(log)) {}
  AuditGuard(const AuditGuard&) = delete;
  AuditGuard& operator=(const AuditGuard&) = delete;
  ~AuditGuard() override {
    if (!finished_) complete(AuditOutcome::abandoned, std::nullopt, std::nullopt);
  }

  void complete(AuditOutcome outcome, std::optional<std::uint64_t> rows,
                std::optional<std::string> error_text) override {
    if (finished_) return;
    finished_ = true;
    AuditEvent event = event_;
    if (start_seq_) event.detail = with_mark(event.detail, audit_outcome_mark(*start_seq_));
    log_->write_audit_record(event, elapsed_ms(), outcome, rows, std::move(error_text));
  }

  Result<void> record_start() override {
    if (finished_ || start_seq_) return {};
    auto appended =
        log_->append_audit_record(log_->build_record(event_, 0, AuditOutcome::started, std::nullopt, std::nullopt));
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
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return fail(audit_refusal(error.message(), folder_));
  for (const auto& [path, flags] :
       {std::pair{folder_ / kLockFileName, O_RDWR},
        std::pair{audit_month_file(folder_, audit_timestamp(now())), O_WRONLY | O_APPEND}}) {
    if (auto opened = probe_writable(path, flags); !opened) return fail(audit_refusal(opened.error().message, folder_));
  }
  return std::unique_ptr<PendingAudit>(std::make_unique<AuditGuard>(std::move(event), shared_from_this()));
}

Record ChainedAuditLog::build_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                                     std::optional<std::uint64_t> rows, std::optional<std::string> error_text) const {
  return build_audit_record(event, now(), duration_ms, outcome, rows, std::move(error_text), options_.masking);
}

void ChainedAuditLog::write_audit_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                                         std::optional<std::uint64_t> rows, std::optional<std::string> error_text) {
  auto appended = append_audit_record(build_record(event, duration_ms, outcome, rows, std::move(error_text)));
  if (appended) return;
  const std::string line = fmt::format("pelmar: AUDIT RECORD LOST for {} on {}: {}\n", event.action,
                                       debug_name(event.connection_name), appended.error().message);
  // One write, so the line is not interleaved with other threads' output.
  std::fwrite(line.data(), 1, line.size(), stderr);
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
  writing_ = false;
  queue_changed_.notify_all();
  return std::move(*waiting.result);
}

std::vector<Result<std::uint64_t>> ChainedAuditLog::append_group(std::vector<Record>& records) {
  std::uint64_t written_up_to = 0;
  auto appended = append_locked(records, written_up_to);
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

Result<void> ChainedAuditLog::append_locked(std::vector<Record>& records, std::uint64_t& written_up_to) {
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return failure_at(folder_, app_error_from_io(error));
  auto folder_lock = FolderLock::take(folder_);
  if (!folder_lock) return fail(std::move(folder_lock).error());
  auto head = establish_head(folder_);
  if (!head) return fail(std::move(head).error());
  if (!retention_done_.exchange(true)) {
    if (auto swept = sweep_retention(*head); !swept) return fail(std::move(swept).error());
  }
  const std::uint64_t before = head->seq;
  seal_records(records, *head);
  reserve_for(*head, records);
  auto appended = write_sealed_records(folder_, records, *head);
  if (head->seq > before) written_ = *head;
  // A month file that failed after another was written; a head.json that
  // failed fails every record of the group, as it fails a single one.
  if (!appended && head->seq > before && head->seq < records.back().seq) written_up_to = head->seq;
  return appended;
}

Result<void> ChainedAuditLog::sweep_retention(Head& head) {
  const AuditSettings settings = settings_.read();
  const std::uint32_t days = std::clamp(settings.retention_days, kMinRetentionDays, kMaxRetentionDays);
  const auto current_time = now();
  const auto cutoff = current_time - days * kSecondsPerDay;
  const std::string current_month = audit_month_of(audit_timestamp(current_time));
  auto files = list_audit_files(folder_);
  if (!files) return fail(std::move(files).error());
  for (const fs::path& file : *files) {
    const std::string month = file.stem().string();
    if (month == current_month || !(end_of_month(month) < cutoff)) continue;
    auto last = last_audit_record(file);
    std::error_code error;
    fs::remove(file, error);
    if (error) return failure_at(file, app_error_from_io(error));
    std::string detail = fmt::format("removed {}.jsonl by retention ({} days)", month, days);
    if (last && last->has_value()) {
      detail += fmt::format(": records up to seq {}, last hash {}", (*last)->seq, (*last)->hash.value_or(""));
    }
    AuditEvent event = new_audit_event(AuditActor::gui(), std::string(kRetentionAction), AuditClass::audit);
    event.detail = detail;
    Record record =
        build_audit_record(event, current_time, 0, AuditOutcome::ok, std::nullopt, std::nullopt, options_.masking);
    // The log's own text, unmasked: verification matches its seq and hash
    // against the first record left, and masking would hide the hash.
    record.detail = std::move(detail);
    if (auto appended = append_to_chain(folder_, record, head, options_.keep_head); !appended) return appended;
  }
  return {};
}

}  // namespace pelmar::audit
