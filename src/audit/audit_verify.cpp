#include "audit/audit_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_reader.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

struct Previous {
  std::uint64_t seq = 0;
  std::string hash;
};

class ChainWalk {
 public:
  ChainWalk(VerifyReport& report, std::optional<std::uint64_t> watched_seq)
      : report_(report), watched_seq_(watched_seq) {}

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
    if (audit_record_hash(*record) != stored_hash) {
      problem(fmt::format("{}: record {} was changed after it was written (hash mismatch)", location, record->seq));
    }
    if (!previous_) {
      check_first(location, *record);
    } else {
      check_link(location, *record);
    }
    if (record->seq == watched_seq_) watched_hash_ = stored_hash;
    if (record->action == kRetentionAction && record->detail) retention_details_.push_back(*record->detail);
    if (!report_.first_seq) {
      report_.first_seq = record->seq;
      first_ = First{std::string(location), record->seq, record->prev};
    }
    report_.last_seq = record->seq;
    ++report_.records;
    previous_ = Previous{record->seq, stored_hash};
  }

  const std::optional<Previous>& last() const { return previous_; }
  // The stored hash of the record whose seq was watched, when it was read.
  const std::optional<std::string>& watched_hash() const { return watched_hash_; }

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

 private:
  void check_first(std::string_view location, const Record& record) {
    if (record.seq > 1) {
      report_.starts_after_retention = true;
    } else if (record.seq != 1 || record.prev != kChainStartHash) {
      problem(fmt::format("{}: the first record doesn't start the chain", location));
    }
  }

  void check_link(std::string_view location, const Record& record) {
    const std::uint64_t previous_seq = previous_->seq;
    if (record.seq != previous_seq + 1) {
      const std::uint64_t last_missing = record.seq == 0 ? 0 : record.seq - 1;
      problem(fmt::format("{}: records {}\u2013{} are missing (seq jumps from {} to {})", location, previous_seq + 1,
                          last_missing, previous_seq, record.seq));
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
  std::optional<std::uint64_t> watched_seq_;
  std::optional<std::string> watched_hash_;
  std::vector<std::string> retention_details_;
};

void compare_head(ChainWalk& walk, const std::optional<Previous>& last, const std::optional<Head>& head) {
  if (!last) {
    if (head && head->seq != 0)
      walk.problem(fmt::format("the log is empty but the head says {} records were written", head->seq));
    return;
  }
  if (!head) {
    walk.problem("the chain head (head.json) is missing");
  } else if (head->seq > last->seq) {
    walk.problem(fmt::format("records {}\u2013{} were removed from the end of the log", last->seq + 1, head->seq));
  } else if (head->seq == last->seq && head->hash != last->hash) {
    walk.problem(fmt::format("the last record ({}) isn't the one the head recorded", last->seq));
  }
}

// The head kept in the Secret Service names the last record the program
// wrote; "head.json" beside the log can be rewritten with it.
void compare_kept_head(ChainWalk& walk, const std::optional<Head>& kept, const std::optional<Head>& head) {
  if (!kept || kept->seq == 0) return;
  const auto& last = walk.last();
  if (walk.watched_hash() && *walk.watched_hash() != kept->hash) {
    walk.problem(fmt::format("record {} isn't the one the program wrote (the head kept in the Secret Service differs)",
                             kept->seq));
  }
  if (last && last->seq > kept->seq) {
    walk.problem(
        fmt::format("records {}\u2013{} were added after the last record the program wrote ({}, as kept "
                    "in the Secret Service)",
                    kept->seq + 1, last->seq, kept->seq));
  } else if ((!last || last->seq < kept->seq) && (!head || head->seq < kept->seq)) {
    walk.problem(fmt::format("records {}\u2013{} were removed from the end of the log (the Secret Service keeps {})",
                             last ? last->seq + 1 : 1, kept->seq, kept->seq));
  }
}

std::optional<Head> read_head(const fs::path& folder) {
  auto text = atomic_file::detail::read_utf8_file(folder / kHeadFileName);
  if (!text || !text->has_value()) return std::nullopt;
  return deserialize_audit_head(**text);
}

}  // namespace

Result<VerifyReport> verify_audit_chain(const fs::path& folder, const std::optional<Head>& kept) {
  auto files = list_audit_files(folder);
  if (!files) return fail(std::move(files).error());
  VerifyReport report;
  ChainWalk walk(report, kept ? std::optional<std::uint64_t>(kept->seq) : std::nullopt);
  for (const fs::path& file : *files) {
    const std::string name = file.filename().string();
    report.files.push_back(name);
    // Bytes that aren't UTF-8 are judged line by line, so the report names the line.
    auto text = atomic_file::detail::read_file_bytes(file);
    if (!text) return fail(AppError::internal(name + ": " + text.error().message));
    if (!text->has_value()) continue;  // removed since the listing
    std::string_view rest = **text;
    for (std::size_t number = 1; !rest.empty() || number == 1; ++number) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (!line.empty()) walk.check_line(fmt::format("{}:{}", name, number), line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  walk.check_start_removed_by_retention();
  const std::optional<Head> head = read_head(folder);
  compare_head(walk, walk.last(), head);
  compare_kept_head(walk, kept, head);
  report.ok = report.problems.empty();
  return report;
}

}  // namespace pelmar::audit
