// The chained audit log of one context: leave to run before an audited
// operation, and the record of its outcome appended to the chain after it.
//
// Appends are synchronous file work. Within one log they are committed in
// groups: the first caller that finds no write under way writes the records
// of every caller waiting, with one write and one flush, and each caller
// returns once its record is on disk. Across logs and processes on the same
// folder the groups are serialized by an exclusive lock on the folder's
// ".lock" file, waited for without a time limit. The head is read afresh
// from the folder by every group, so writers need no other coordination.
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
#include "audit/audit_records.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_text.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

using AuditClock = std::function<std::chrono::system_clock::time_point()>;

// Keeps the chain's head outside the folder (the Secret Service), so that a
// tail rewritten together with "head.json" still shows. Always called under
// the folder lock, so the last value kept is the one the folder agrees with
// whichever process kept it. Before a group's lines are written it hears of
// the group's last record as pending and of a horizon kHeadHorizon records
// past it; groups that stay within the horizon and follow this log's own
// last record aren't kept again. Once appends pause, and when the log
// closes, it hears of the exact head (closing: without a horizon). Answers
// whether the value was kept; a failure is the keeper's own to report.
using HeadKeeper = std::function<bool(const KeptHead& head)>;

// Records reserved ahead of the last one written, and the pause after which
// the exact head is confirmed.
inline constexpr std::uint64_t kHeadHorizon = 64;
inline constexpr std::chrono::milliseconds kHeadConfirmPause{30};

struct AuditLogOptions {
  AuditClock clock;  // the system clock when empty; tests set the time
  AuditMasking masking;
  HeadKeeper keep_head;  // none keeps the head in "head.json" only
  std::chrono::milliseconds confirm_pause = kHeadConfirmPause;
};

// The credential-store key under which the head of the log in `folder` is kept.
std::string audit_head_secret_key(const std::filesystem::path& folder);

class ChainedAuditLog final : public AuditLog, public std::enable_shared_from_this<ChainedAuditLog> {
 public:
  // Touches no file. Hold it in a shared_ptr: guards keep the log alive.
  ChainedAuditLog(std::filesystem::path folder, AuditLogOptions options);
  // Joins the confirming thread, then keeps the exact head without a
  // horizon, unless another writer went on.
  ~ChainedAuditLog() override;
  ChainedAuditLog(const ChainedAuditLog&) = delete;
  ChainedAuditLog& operator=(const ChainedAuditLog&) = delete;

  // Refused when the folder, ".lock" or the current month file can't be
  // opened for writing; null when the settings record no such action.
  Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) override;

  // Appends with the records waiting at the same time, under the folder
  // lock, after the retention sweep once per log; returns once the record is
  // flushed, with its seq.
  Result<std::uint64_t> append_audit_record(Record record);
  // Makes the record of an event (ts now) and appends it; a failure is one
  // "AUDIT RECORD LOST" line on standard error.
  void write_audit_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                          std::optional<std::uint64_t> rows, std::optional<std::string> error_text);
  Record build_record(const AuditEvent& event, std::uint64_t duration_ms, AuditOutcome outcome,
                      std::optional<std::uint64_t> rows, std::optional<std::string> error_text) const;

  // The next append sweeps expired month files again (a shorter retention).
  void clear_retention_done() { retention_done_.store(false); }
  const std::filesystem::path& folder() const { return folder_; }
  std::chrono::system_clock::time_point now() const;

 private:
  struct WaitingRecord {
    Record record;
    std::optional<Result<std::uint64_t>> result;  // set by the writer, under queue_mutex_
  };
  std::vector<Result<std::uint64_t>> append_group(std::vector<Record>& records);
  // `written_up_to`: on a failure, the last seq that is on disk all the same.
  Result<void> append_locked(std::vector<Record>& records, std::uint64_t& written_up_to);
  Result<void> sweep_retention(Head& head);
  // Keeps the group's pending head and a new horizon unless this log's own
  // horizon still covers it.
  void reserve_for(const Head& head, std::span<const Record> records);
  void confirm_written(bool with_horizon);
  void note_written();
  void confirm_after_pauses();

  // Constant after construction.
  const std::filesystem::path folder_;
  const AuditLogOptions options_;
  KeptAuditSettings settings_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<WaitingRecord*> queue_;         // guarded by queue_mutex_
  bool writing_ = false;                     // guarded by queue_mutex_; one group or confirmation at a time
  std::atomic<bool> retention_done_{false};  // swapped by the one writing
  // Owned by the one writing: the head this log last wrote, and the horizon
  // it kept, which hold only while the folder's head is that one.
  std::optional<Head> written_;
  std::optional<std::uint64_t> horizon_;
  // Guarded by queue_mutex_: the confirming thread, started with the first
  // record written under a keeper and joined when the log closes.
  bool unconfirmed_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point last_written_at_;
  std::thread confirmer_;
};

// The log of the folder "audit" in the data directory.
std::shared_ptr<ChainedAuditLog> open_audit_log(const std::filesystem::path& data_dir, AuditLogOptions options = {});

// Sets seq, prev and hash of records that follow `head`.
void seal_records(std::span<Record> records, const Head& head);
// Writes sealed records, one write and one flush per month file they fall
// in, then stores "head.json"; advances `head` past what was written, also
// on a failure.
Result<void> write_sealed_records(const std::filesystem::path& folder, std::span<const Record> records, Head& head);
// Seals and writes; `keep` hears of the last record as pending before the
// lines are written and, with `confirm`, of the new head once they are flushed.
Result<void> append_records_to_chain(const std::filesystem::path& folder, std::span<Record> records, Head& head,
                                     const HeadKeeper& keep = {}, bool confirm = true);
Result<void> append_to_chain(const std::filesystem::path& folder, Record& record, Head& head,
                             const HeadKeeper& keep = {});

// The beginnings of the details that tie an outcome record, and a step's
// record, to the "started" record of their action.
std::string audit_outcome_mark(std::uint64_t start_seq);
std::string audit_step_mark(std::uint64_t start_seq);

// The refusal of an operation whose record couldn't be written.
AppError audit_refusal(std::string_view error_text, const std::filesystem::path& folder);

// The "Some(\"name\")" / "None" form of a connection name in the lost-record line.
std::string debug_name(const std::optional<std::string>& name);

}  // namespace pelmar::audit
