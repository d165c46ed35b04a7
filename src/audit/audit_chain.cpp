#include "audit/audit_chain.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace {

constexpr std::size_t kMonthBytes = 7;

std::string compact_text(const Record& record) {
  auto text = record::to_compact_json(record);
  // Records hold only texts, numbers and names: every value has a JSON form.
  return text ? std::move(*text) : std::string();
}

// Heads hold a number and texts: every value has a JSON form.
template <class T>
std::string compact_or_empty(const T& value) {
  auto text = record::to_compact_json(value);
  return text ? std::move(*text) : std::string();
}

template <class T>
std::optional<T> read_or_none(std::string_view bytes) {
  auto value = record::read_text<T>(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string serialize_audit_record(const Record& record) {
  if (record.hash && record.hash->empty()) {
    Record without_hash = record;
    without_hash.hash.reset();
    return compact_text(without_hash);
  }
  return compact_text(record);
}

namespace {

// prev, a line feed, and the canonical text without the hash.
std::string digest_input(const Record& record) {
  Record unhashed = record;
  unhashed.hash.reset();
  std::string input = record.prev;
  input += '\n';
  input += compact_text(unhashed);
  return input;
}

}  // namespace

std::string audit_record_hash(const Record& record) {
  const std::string input = digest_input(record);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

std::string audit_record_seal(const Record& record, const AuditKey& key) {
  const std::string input = digest_input(record);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest.data(), &length);
  return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

std::string audit_record_digest(const Record& record, const AuditKey& key) {
  return record.v == kSealedVersion ? audit_record_seal(record, key) : audit_record_hash(record);
}

std::string audit_month_of(std::string_view ts) {
  if (ts.size() < kMonthBytes) return "0000-00";
  if (ts.size() > kMonthBytes && (static_cast<unsigned char>(ts[kMonthBytes]) & 0xC0) == 0x80) return "0000-00";
  return std::string(ts.substr(0, kMonthBytes));
}

std::filesystem::path audit_month_file(const std::filesystem::path& folder, std::string_view ts) {
  return folder / (audit_month_of(ts) + std::string(kMonthFileExtension));
}

std::string audit_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto days = floor<std::chrono::days>(millis);
  const year_month_day date(days);
  const hh_mm_ss clock(millis - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string serialize_audit_head(const Head& head) { return compact_or_empty(head); }
std::optional<Head> deserialize_audit_head(std::string_view bytes) { return read_or_none<Head>(bytes); }

std::string serialize_kept_head(const KeptHead& head) { return compact_or_empty(head); }
std::optional<KeptHead> deserialize_kept_head(std::string_view bytes) { return read_or_none<KeptHead>(bytes); }

}  // namespace pelmar::audit
