#include "audit/audit_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_reader.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

// A head is two short values; more is not a head.
constexpr std::size_t kMaxHeadBytes = 4096;

struct Previous {
  std::uint64_t seq = 0;
  std::string hash;
};

class ChainWalk {
 public:
  ChainWalk(VerifyReport& report, std::vector<std::uint64_t> watched_seqs, const VerifyKey& key)
      : report_(report), watched_seqs_(std::move(watched_seqs)), key_(key) {}

  void check_line(std::string_view location, std::string_view line) {
    if (!is_valid_utf8(line)) {
      problem(fmt::format("{}: unreadable line (not UTF-8 text)", location));
      return;
    }
    auto record = parse_audit_line(line);
    if (!record) {
      problem(fmt::format("{}: unreadable line (torn by a crash or edited)", location));
      return;
    }
    const std::string stored_hash = record->hash.value_or("");
    check_digest(location, *record, stored_hash);
    if (!previous_) {
      check_first(location, *record);
    } else {
      check_link(location, *record);
    }
    if (std::ranges::find(watched_seqs_, record->seq) != watched_seqs_.end())
      watched_hashes_[record->seq] = stored_hash;
    if (record->action == kRetentionAction && record->detail) retention_details_.push_back(*record->detail);
    // The writer found the log behind the kept head and said so in the chain.
    if (record->action == kRollbackAction && record->audit_class == AuditClass::audit && record->detail) {
      problem(fmt::format("{}: {}; the log went on from there with record {}", location, *record->detail, record->seq));
    }
    // Actions that ran, and whose records the writer couldn't write.
    if (record->action == kRecordsLostAction && record->audit_class == AuditClass::audit && record->detail) {
      problem(fmt::format("{}: {} (said by record {})", location, *record->detail, record->seq));
    }
    note_start_or_outcome(location, *record);
    if (!report_.first_seq) {
      report_.first_seq = record->seq;
      first_ = First{std::string(location), record->seq, record->prev};
    }
    report_.last_seq = record->seq;
    ++report_.records;
    previous_ = Previous{record->seq, stored_hash};
  }

  const std::optional<Previous>& last() const { return previous_; }
  // The last record read that isn't sealed, and the first of the run of
  // unsealed records it ends.
  std::optional<std::uint64_t> last_unsealed() const { return last_unsealed_; }
  std::uint64_t unsealed_run_from() const { return unsealed_run_from_; }
  // The stored hash of a record whose seq was watched, when it was read.
  std::optional<std::string> watched_hash(std::uint64_t seq) const {
    const auto found = watched_hashes_.find(seq);
    if (found == watched_hashes_.end()) return std::nullopt;
    return found->second;
  }

  // A log that starts after seq 1 lost its start to retention only when a
  // retention record says which records it removed, up to the one before.
  void check_start_removed_by_retention() {
    if (!first_ || first_->seq <= 1) return;
    const std::string claim = fmt::format("records up to seq {}, last hash {}", first_->seq - 1, first_->prev);
    const bool accounted = std::ranges::any_of(
        retention_details_, [&](const std::string& detail) { return detail.ends_with(": " + claim); });
    if (accounted) return;
    problem(
        fmt::format("{}: records 1\u2013{} are missing from the start of the log, and no retention record "
                    "removed them",
                    first_->location, first_->seq - 1));
  }

  void problem(std::string text) { report_.problems.push_back(std::move(text)); }

  // Each "started" record that no outcome record named.
  void check_unfinished() {
    for (const auto& [seq, start] : open_starts_) {
      problem(
          fmt::format("{}: {} did not finish: record {} says it started at {}, and no record tells its outcome "
                      "(the program stopped while it ran, or it is still running)",
                      start.location, start.what, seq, start.ts));
      report_.unfinished.push_back(seq);
    }
  }

 private:
  struct Start {
    std::string location;
    std::string what;
    std::string ts;
  };

  void note_start_or_outcome(std::string_view location, const Record& record) {
    if (record.outcome == AuditOutcome::started) {
      const std::string what = record.name ? fmt::format("{} on {}", record.action, *record.name) : record.action;
      open_starts_[record.seq] = Start{std::string(location), what, record.ts};
      return;
    }
    if (const auto start = started_seq_named(record.detail)) open_starts_.erase(*start);
  }

  // The seq an outcome record's detail names as its start.
  static std::optional<std::uint64_t> started_seq_named(const std::optional<std::string>& detail) {
    constexpr std::string_view kMark = "outcome of record ";
    if (!detail || !detail->starts_with(kMark)) return std::nullopt;
    const std::string_view rest = std::string_view(*detail).substr(kMark.size());
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    return std::stoull(std::string(digits));
  }

  // A sealed record checks only under the key; once sealing began, every
  // record must be sealed: an unsealed one needs no key to make.
  void check_digest(std::string_view location, const Record& record, const std::string& stored_hash) {
    if (record.v != kSealedVersion) {
      if (audit_record_hash(record) != stored_hash)
        problem(fmt::format("{}: record {} was changed after it was written (hash mismatch)", location, record.seq));
      if (sealed_from_) {
        problem(fmt::format("{}: record {} isn't sealed, though the records from {} on are: Pelmar didn't write it",
                            location, record.seq, *sealed_from_));
      }
      if (!last_unsealed_ || previous_sealed_) unsealed_run_from_ = record.seq;
      last_unsealed_ = record.seq;
      previous_sealed_ = false;
      return;
    }
    previous_sealed_ = true;
    if (!sealed_from_) sealed_from_ = record.seq;
    if (!key_.key) {
      if (!unchecked_reported_) {
        problem(
            fmt::format("{}: the records from {} on are sealed with the audit key, and their seals weren't "
                        "checked: {}",
                        location, record.seq, key_.no_key));
      }
      unchecked_reported_ = true;
      return;
    }
    if (audit_record_seal(record, *key_.key) != stored_hash) {
      problem(
          fmt::format("{}: record {} was changed after it was written, or Pelmar didn't write it (its seal "
                      "doesn't match the audit key)",
                      location, record.seq));
    }
  }

  void check_first(std::string_view location, const Record& record) {
    if (record.seq > 1) {
      report_.starts_after_retention = true;
    } else if (record.seq != 1 || record.prev != kChainStartHash) {
      problem(fmt::format("{}: the first record doesn't start the chain", location));
    }
  }

  void check_link(std::string_view location, const Record& record) {
    const std::uint64_t previous_seq = previous_->seq;
    if (record.seq <= previous_seq) {
      problem(
          fmt::format("{}: record {} is out of order (it comes after record {})", location, record.seq, previous_seq));
    } else if (record.seq != previous_seq + 1) {
      problem(fmt::format("{}: records {}\u2013{} are missing (seq jumps from {} to {})", location, previous_seq + 1,
                          record.seq - 1, previous_seq, record.seq));
    }
    if (record.prev != previous_->hash) {
      problem(fmt::format("{}: record {} doesn't follow record {} (broken link)", location, record.seq, previous_seq));
    }
  }

  struct First {
    std::string location;
    std::uint64_t seq = 0;
    std::string prev;
  };

  VerifyReport& report_;
  std::optional<Previous> previous_;
  std::optional<First> first_;
  std::vector<std::uint64_t> watched_seqs_;
  std::map<std::uint64_t, std::string> watched_hashes_;
  std::vector<std::string> retention_details_;
  std::map<std::uint64_t, Start> open_starts_;
  const VerifyKey& key_;
  std::optional<std::uint64_t> sealed_from_;
  std::optional<std::uint64_t> last_unsealed_;
  std::uint64_t unsealed_run_from_ = 0;  // the first of the last unsealed records in a row
  bool previous_sealed_ = false;         // and its seal checks
  bool unchecked_reported_ = false;
};

// A head.json that is there but can't be read, or doesn't hold a head.
struct StoredHead {
  std::optional<Head> head;
  bool damaged = false;
};

StoredHead read_head(const fs::path& folder) {
  auto text = atomic_file::detail::read_utf8_file(folder / kHeadFileName, kMaxHeadBytes);
  if (text && !text->has_value()) return {};
  if (!text) return {std::nullopt, true};
  auto head = deserialize_audit_head(**text);
  return {head, !head};
}

// Whether the kept head names the last record, as written or as pending
// (earlier versions wrote the first head.json after the first line).
bool kept_covers(const std::optional<KeptHead>& kept, const std::optional<Previous>& last) {
  if (!kept || !last) return false;
  if (kept->seq == last->seq) return kept->hash == last->hash;
  return kept->pending_seq == last->seq && kept->pending_hash == last->hash;
}

// A missing head.json is no problem when the kept head covers the log: a
// crash after the first record's line leaves none.
void compare_head(ChainWalk& walk, const std::optional<Previous>& last, const StoredHead& stored, bool covered) {
  const std::optional<Head>& head = stored.head;
  if (!last) {
    if (head && head->seq != 0)
      walk.problem(fmt::format("the log is empty but the head says {} records were written", head->seq));
    return;
  }
  if (stored.damaged) {
    walk.problem("the chain head (head.json) is damaged: it doesn't hold the seq and hash of a record");
  } else if (!head && !covered) {
    walk.problem("the chain head (head.json) is missing");
  } else if (head->seq > last->seq) {
    walk.problem(fmt::format("records {}\u2013{} were removed from the end of the log", last->seq + 1, head->seq));
  } else if (head->seq == last->seq && head->hash != last->hash) {
    walk.problem(fmt::format("the last record ({}) isn't the one the head recorded", last->seq));
  }
}

void check_kept_record(ChainWalk& walk, std::uint64_t seq, const std::string& hash) {
  const auto stored = walk.watched_hash(seq);
  if (stored && *stored != hash) {
    walk.problem(
        fmt::format("record {} isn't the one the program wrote (the head kept in the Secret Service differs)", seq));
  }
}

// The head kept in the Secret Service names a record the program wrote;
// "head.json" beside the log can be rewritten with it. A record kept as
// pending (by earlier versions) was being written: a crash before its
// confirmation leaves it in the log (it is the program's when its hash is
// the one kept) or not. Past that, only sealed records can be the
// program's: a crash may leave any number of them, and their seals tell
// them from records made by anyone else.
void compare_kept_head(ChainWalk& walk, const std::optional<KeptHead>& kept, const std::optional<Head>& head) {
  if (!kept) return;
  const auto& last = walk.last();
  // Pending may name the last of several records written together.
  const bool pending = kept->pending_seq && kept->pending_hash && *kept->pending_seq > kept->seq;
  if (kept->seq != 0) check_kept_record(walk, kept->seq, kept->hash);
  if (pending) check_kept_record(walk, *kept->pending_seq, *kept->pending_hash);
  const std::uint64_t written = pending ? *kept->pending_seq : kept->seq;
  const auto unsealed = walk.last_unsealed();
  if (unsealed && *unsealed > written) {
    walk.problem(fmt::format(
        "records {}\u2013{} were added after the last record the program wrote ({}, as kept in the Secret Service)",
        std::max(written + 1, walk.unsealed_run_from()), *unsealed, written));
  } else if (kept->seq != 0 && (!last || last->seq < kept->seq) && (!head || head->seq < kept->seq)) {
    walk.problem(fmt::format("records {}\u2013{} were removed from the end of the log (the Secret Service keeps {})",
                             last ? last->seq + 1 : 1, kept->seq, kept->seq));
  } else if (pending && (last ? last->seq : 0) == kept->seq) {
    walk.problem(fmt::format(
        "record {} isn't in the log: the program stopped or failed while writing it, unless it was removed since",
        kept->seq + 1));
  }
}

}  // namespace

Result<VerifyReport> verify_audit_chain(const fs::path& folder, const std::optional<KeptHead>& kept,
                                        const VerifyKey& key) {
  auto files = list_audit_files(folder);
  if (!files) return fail(std::move(files).error());
  VerifyReport report;
  std::vector<std::uint64_t> watched;
  if (kept) watched = {kept->seq, kept->pending_seq.value_or(kept->seq + 1)};
  ChainWalk walk(report, std::move(watched), key);
  for (const fs::path& file : *files) {
    const std::string name = file.filename().string();
    report.files.push_back(name);
    // Bytes that aren't UTF-8 are judged line by line, so the report names the line.
    auto text = atomic_file::detail::read_file_bytes(file);
    if (!text) return fail(AppError::internal(name + ": " + text.error().message));
    if (!text->has_value()) continue;  // removed since the listing
    std::string_view rest = std::string_view(**text).substr(0, audit_records_end(**text));
    for (std::size_t number = 1; !rest.empty() || number == 1; ++number) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = without_room(rest.substr(0, end));
      if (!line.empty()) walk.check_line(fmt::format("{}:{}", name, number), line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  walk.check_start_removed_by_retention();
  walk.check_unfinished();
  const StoredHead head = read_head(folder);
  compare_head(walk, walk.last(), head, kept_covers(kept, walk.last()));
  compare_kept_head(walk, kept, head.head);
  report.ok = report.problems.empty();
  return report;
}

}  // namespace pelmar::audit
