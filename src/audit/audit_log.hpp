// The chained audit log of one context: leave to run before an audited
// operation, and the record of its outcome appended to the chain after it.
//
// Records are sealed with the folder's key from the keyring (audit_key.hpp),
// so only this program can make a record that verifies; without the key the
// log refuses. Appends are synchronous file work. Within one log they are
// committed in groups: the first caller that finds no write under way writes
// the records of every caller waiting, with one write and one flush, and
// each caller returns once its record is on disk. Across logs and processes
// on the same folder the groups are serialized by an exclusive lock on the
// folder's ".lock" file, waited for without a time limit; a group's flush
// may be another writer's (audit_flush.hpp). The log keeps its
// files open and the head in memory; a group that finds the month file or
// "head.json" changed by another writer takes the head from the month
// file's last line when the key sealed it, else from the folder again.
// Readers (audit_reader.hpp, audit_verify.hpp) take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_event.hpp"
#include "audit/audit_key.hpp"
#include "audit/audit_records.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_text.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

using AuditClock = std::function<std::chrono::system_clock::time_point()>;

// Keeps the chain's head outside the folder (the Secret Service), so that
// records removed from the end together with "head.json" still show. Called
// under the folder lock, once appends pause and when the log closes, with
// the exact head, and only while the folder's head is the one this log
// wrote. Answers whether the value was kept; a failure is the keeper's own
// to report.
using HeadKeeper = std::function<bool(const KeptHead& head)>;
// The head kept there; none when nothing is kept or it can't be read.
using KeptHeadReader = std::function<std::optional<KeptHead>()>;

// The pause after which the exact head is kept, and a head whose store
// found the folder locked is written to "head.json".
inline constexpr std::chrono::milliseconds kHeadConfirmPause{30};

struct AuditLogOptions {
  AuditClock clock;  // the system clock when empty; tests set the time
  AuditMasking masking;
  HeadKeeper keep_head;  // none keeps the head in "head.json" only
  std::chrono::milliseconds confirm_pause = kHeadConfirmPause;
  AuditKeySource key = {};  // none: every audited action is refused
  // Asked when a writer reads the chain's end from the folder: a log behind
  // the kept head is not continued as if whole. None compares nothing.
  KeptHeadReader read_kept_head = {};
};

class ChainedAuditLog final : public AuditLog, public std::enable_shared_from_this<ChainedAuditLog> {
 public:
  // Touches no file. Hold it in a shared_ptr: guards keep the log alive.
  ChainedAuditLog(std::filesystem::path folder, AuditLogOptions options);
  // As close() does.
  ~ChainedAuditLog() override;
  ChainedAuditLog(const ChainedAuditLog&) = delete;
  ChainedAuditLog& operator=(const ChainedAuditLog&) = delete;

  // Refused when the folder, ".lock" or the current month file can't be
  // opened for writing, or the month file has no room for the record: room
  // reserved after its records and not promised to another action, or room
  // reserved now (the spare room appends reserve, else the record's bytes
  // alone). Null when the settings record no such action.
  Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) override;

  // Joins the confirming thread; says records lost since the last record
  // written; then stores a head left unstored, keeps the exact head unless
  // another writer went on, and cuts the room reserved in the month file.
  // Appends after it still work, without the confirming thread.
  void close();

  // Appends with the records waiting at the same time, under the folder
  // lock, after the retention sweep once per log; returns once the record is
  // flushed, with its seq.
  Result<std::uint64_t> append_audit_record(Record record);
  // Makes the record of an event (ts now) and appends it; a failure is one
  // "AUDIT RECORD LOST" line on standard error, and the next record written
  // says it in the chain ("records lost: ").
  void write_audit_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                          std::optional<std::uint64_t> rows, std::optional<std::string> error_text);
  Record build_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                      std::optional<std::uint64_t> rows, std::optional<std::string> error_text) const;

  // Room promised to the record of an action about to run in `month`;
  // released once that record is written or lost.
  Result<void> claim_room(std::string_view month, std::size_t bytes);
  void release_room(std::size_t bytes);

  // The next append sweeps expired month files again (a shorter retention).
  void clear_retention_done() { retention_done_.store(false); }
  const std::filesystem::path& folder() const { return folder_; }
  std::chrono::system_clock::time_point now() const;
  // The flushes its groups made themselves, not covered by another writer's.
  std::uint64_t own_flushes() const;
  // The records waiting for the group under way to end.
  std::size_t records_waiting() const;

 private:
  struct WaitingRecord {
    Record record;
    std::optional<Result<std::uint64_t>> result;  // set by the writer, under queue_mutex_
  };
  struct Files;
  struct LostRecord {
    std::string actor;
    std::string what;  // "action on name at ts"
    std::string error;
  };
  Result<void> reserve_room_now(std::string_view month, std::size_t bytes);
  void begin_writing();
  void end_writing();
  // The record saying the records lost so far, with them; none when no record was lost.
  struct LostMark {
    Record record;
    std::vector<LostRecord> lost;
  };
  std::optional<LostMark> take_lost_mark();
  // A mark that couldn't be written: its records are said by the next one.
  void put_back_lost(std::vector<LostRecord> lost);
  std::vector<Result<std::uint64_t>> append_group(std::vector<Record>& records);
  // `written_up_to`: on a failure, the last seq that is on disk all the same.
  Result<void> append_locked(std::vector<Record>& records, std::uint64_t& written_up_to);
  Result<void> sweep_retention(Head& head, const AuditKey& key);
  // A record of the log's own (retention, the start of sealing), its detail unmasked.
  Record log_record(std::string action, std::string detail, std::chrono::system_clock::time_point time) const;
  // The key, asked of the source once it answers; `folder_locked` when the
  // caller holds the folder lock already.
  Result<AuditKey> sealing_key(bool folder_locked);
  void confirm_written(bool closing = false);
  void note_written();
  void confirm_after_pauses();

  // Whether the log's last group went well into the month file of `month`,
  // through files it keeps open; that file's path.
  bool written_through(std::string_view month);
  std::filesystem::path written_month_file();

  // Constant after construction.
  const std::filesystem::path folder_;
  const std::filesystem::path lock_path_;
  const AuditLogOptions options_;
  KeptAuditSettings settings_;

  std::mutex key_mutex_;
  std::optional<AuditKey> key_;  // guarded by key_mutex_, never held across the source's call

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;    // for the records waiting
  std::condition_variable confirm_changed_;  // for the confirming thread
  std::deque<WaitingRecord*> queue_;         // guarded by queue_mutex_
  bool writing_ = false;                     // guarded by queue_mutex_; one group or confirmation at a time
  std::atomic<bool> retention_done_{false};  // swapped by the one writing
  // Owned by the one writing: the open files and the head this log last
  // wrote, which holds only while the folder's head is that one.
  std::unique_ptr<Files> files_;
  std::optional<Head> written_;
  std::mutex written_month_mutex_;
  std::string written_month_;                 // guarded by written_month_mutex_; empty after a group that failed
  std::filesystem::path written_month_file_;  // guarded by written_month_mutex_
  // Guarded by written_month_mutex_: the room after the records of the
  // written month's file as this log left it, and what of it is promised.
  std::uint64_t room_free_ = 0;
  std::uint64_t room_claimed_ = 0;
  std::mutex lost_mutex_;
  std::vector<LostRecord> lost_;  // guarded by lost_mutex_, oldest first
  // Guarded by queue_mutex_: the confirming thread, started with the first
  // record written under a keeper or left unstored, joined when the log closes.
  bool unconfirmed_ = false;
  bool closing_ = false;
  bool confirmer_awaits_group_ = false;
  std::chrono::steady_clock::time_point last_written_at_;
  std::thread confirmer_;
};

// The log of the folder "audit" in the data directory.
std::shared_ptr<ChainedAuditLog> open_audit_log(const std::filesystem::path& data_dir, AuditLogOptions options = {});

// Sets seq, prev and hash of records that follow `head`; with a sealer they
// are sealed (version 2), without one they keep their version and get the
// plain hash.
void seal_records(std::span<Record> records, const Head& head, const AuditSealer* sealer);
// Writes sealed records, one write and one flush per month file they fall
// in, then stores "head.json"; advances `head` past what was written, also
// on a failure. Opens its files each time: the log's own groups keep theirs.
Result<void> write_sealed_records(const std::filesystem::path& folder, std::span<const Record> records, Head& head);
// Seals and writes.
Result<void> append_records_to_chain(const std::filesystem::path& folder, std::span<Record> records, Head& head,
                                     const AuditKey* key);
Result<void> append_to_chain(const std::filesystem::path& folder, Record& record, Head& head,
                             const AuditKey* key = nullptr);

// The beginnings of the details that tie an outcome record, and a step's
// record, to the "started" record of their action.
std::string audit_outcome_mark(std::uint64_t start_seq);
std::string audit_step_mark(std::uint64_t start_seq);

// The refusal of an operation whose record couldn't be written.
AppError audit_refusal(std::string_view error_text, const std::filesystem::path& folder);

// The "Some(\"name\")" / "None" form of a connection name in the lost-record line.
std::string debug_name(const std::optional<std::string>& name);

}  // namespace pelmar::audit
