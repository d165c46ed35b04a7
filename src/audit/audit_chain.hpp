// The canonical text of a record, its hash, the chain head and the month
// file a record belongs in. The text that is hashed is the text written to
// the month file, less the record's own "hash" field.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit_records.hpp"

namespace pelmar::audit {

inline constexpr std::string_view kAuditFolderName = "audit";
inline constexpr std::string_view kHeadFileName = "head.json";
inline constexpr std::string_view kLockFileName = ".lock";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// The action of the record a retention sweep leaves for each month file it removes.
inline constexpr std::string_view kRetentionAction = "audit_retention";
inline constexpr std::string_view kMonthFileExtension = ".jsonl";
// The `prev` of the first record, and the hash of an empty log's head.
inline constexpr std::string_view kChainStartHash = "0000000000000000000000000000000000000000000000000000000000000000";

// The key that seals records: 32 bytes kept in the keyring beside the log.
using AuditKey = std::array<std::uint8_t, 32>;
// The format version of a record sealed with the key. A record of version 1
// carries a plain hash; the first sealed record marks where sealing began,
// and every record after it must be sealed too.
inline constexpr std::uint32_t kSealedVersion = 2;
// The action of the record a writer puts before its first sealed record
// when the log already holds unsealed ones.
inline constexpr std::string_view kSealingStartAction = "audit_sealing";
inline constexpr std::string_view kSealingStartDetail =
    "the records from here on are sealed with the audit key kept in the keyring";
// The action of the record a writer puts first when the log it found is
// behind the head kept outside the folder; its detail says what is missing,
// so that verification goes on saying it after the kept head moved on.
inline constexpr std::string_view kRollbackAction = "audit_rollback";
// The action of the record a writer puts first after records it couldn't
// write; its detail begins "records lost: " and names them.
inline constexpr std::string_view kRecordsLostAction = "audit_records_lost";

// Compact JSON in field order, no line end; an empty or absent hash leaves its key out.
std::string serialize_audit_record(const Record& record);
// SHA-256 of prev, a line feed and the canonical text without the hash, as 64 lower-case hex digits.
std::string audit_record_hash(const Record& record);
// HMAC-SHA-256 under the key of the same bytes, as 64 lower-case hex digits:
// only a holder of the key can make a record that checks.
std::string audit_record_seal(const Record& record, const AuditKey& key);

// Seals like audit_record_seal with the HMAC keyed once: fetching and
// keying it again for every record cost more than hashing the record.
class AuditSealer {
 public:
  explicit AuditSealer(const AuditKey& key);
  ~AuditSealer();
  AuditSealer(const AuditSealer&) = delete;
  AuditSealer& operator=(const AuditSealer&) = delete;

  std::string seal(const Record& record) const;
  // Seals the record (its hash set) and gives its line, the canonical text
  // with the hash, written from the same text the seal covers.
  std::string seal_into_line(Record& record) const;
  // The seq and hash of a line that is the canonical text of a record sealed
  // under this key (its seal checks over the line's own bytes); none for any
  // other line. Such a line was written by this program and reads as a
  // record, so a writer learns the chain's end from it without parsing it.
  std::optional<Head> sealed_line_head(std::string_view line) const;
  const AuditKey& key() const { return key_; }

 private:
  struct Keyed;
  // `text_end` follows the text: a line's closing brace, read in place.
  std::string seal_bytes(std::string_view prev, std::string_view unhashed_text, std::string_view text_end = {}) const;
  AuditKey key_;
  std::unique_ptr<Keyed> keyed_;  // none when the library refused: each seal keys its own
};
// The hash or seal the record's version calls for; version 2 needs the key.
std::string audit_record_digest(const Record& record, const AuditKey& key);

// "2024-05" of a ts; "0000-00" when it has fewer than seven bytes or they cut a character.
std::string audit_month_of(std::string_view ts);
std::filesystem::path audit_month_file(const std::filesystem::path& folder, std::string_view ts);

// RFC 3339 in UTC with milliseconds and "Z": 2024-05-17T08:30:00.123Z.
std::string audit_timestamp(std::chrono::system_clock::time_point time);

std::string serialize_audit_head(const Head& head);
// None when the bytes don't hold a Head.
std::optional<Head> deserialize_audit_head(std::string_view bytes);
// The kept head's text; a plain Head reads as one with nothing pending.
std::string serialize_kept_head(const KeptHead& head);
std::optional<KeptHead> deserialize_kept_head(std::string_view bytes);

}  // namespace pelmar::audit
