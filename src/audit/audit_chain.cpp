#include "audit/audit_chain.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <span>
#include <system_error>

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

struct AuditSealer::Keyed {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* context = nullptr;  // keyed, never updated: the working one is copied from it
  // A copy made once and set back to the keyed state before each seal, so a
  // seal allocates nothing; one seal at a time uses it.
  std::mutex working_mutex;
  EVP_MAC_CTX* working = nullptr;
  ~Keyed() {
    EVP_MAC_CTX_free(working);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
  }
  // The MAC of the input under the key, or false when the library refused.
  // The input in pieces, fed in turn rather than copied together.
  bool mac_of(std::span<const std::string_view> input, std::span<std::uint8_t> digest, std::size_t& length) {
    const std::lock_guard lock(working_mutex);
    // Without a key, init keeps the one set and starts the MAC afresh.
    if (working != nullptr && EVP_MAC_init(working, nullptr, 0, nullptr) != 1) {
      EVP_MAC_CTX_free(working);
      working = nullptr;
    }
    if (working == nullptr) working = EVP_MAC_CTX_dup(context);
    if (working == nullptr) return false;
    for (const std::string_view piece : input) {
      if (EVP_MAC_update(working, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) != 1)
        return false;
    }
    return EVP_MAC_final(working, digest.data(), &length, digest.size()) == 1;
  }
};

AuditSealer::AuditSealer(const AuditKey& key) : key_(key) {
  auto keyed = std::make_unique<Keyed>();
  keyed->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (keyed->mac != nullptr) keyed->context = EVP_MAC_CTX_new(keyed->mac);
  if (keyed->context == nullptr) return;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(keyed->context, key_.data(), key_.size(), params) == 1) keyed_ = std::move(keyed);
}

AuditSealer::~AuditSealer() = default;

std::string AuditSealer::seal(const Record& record) const {
  Record unhashed = record;
  unhashed.hash.reset();
  return seal_bytes(record.prev, compact_text(unhashed));
}

std::string AuditSealer::seal_into_line(Record& record) const {
  record.hash.reset();
  std::string line = compact_text(record);
  record.hash = seal_bytes(record.prev, line);
  if (line.empty()) return line;  // as serialize_audit_record answers then
  // The hash is the text's last member and a digest needs no escaping, so
  // the line is the sealed text with it added before the closing brace.
  line.pop_back();
  line += R"(,"hash":")";
  line += *record.hash;
  line += R"("})";
  return line;
}

std::string AuditSealer::seal_bytes(std::string_view prev, std::string_view unhashed_text,
                                    std::string_view text_end) const {
  const std::array<std::string_view, 4> input{prev, "\n", unhashed_text, text_end};
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  std::size_t length = 0;
  if (!keyed_ || !keyed_->mac_of(input, digest, length)) {
    // Only where the library refused a kept MAC: the pieces joined once.
    std::string joined;
    for (const std::string_view piece : input) joined += piece;
    unsigned int plain_length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data(), &plain_length);
    length = plain_length;
  }
  return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

namespace {

constexpr std::size_t kDigestHexLength = 64;

bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decimal digits as the canonical text writes a number: no sign, no leading zero.
std::optional<std::uint64_t> canonical_number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Head> AuditSealer::sealed_line_head(std::string_view line) const {
  static const std::string kStart = "{\"v\":" + std::to_string(kSealedVersion) + ",\"seq\":";
  constexpr std::string_view kPrevKey = "\"prev\":\"";
  constexpr std::string_view kHashKey = ",\"hash\":\"";
  constexpr std::string_view kEnd = "\"}";
  // {"v":2,"seq":N, ... ,"prev":"<64>","hash":"<64>"}
  if (!line.starts_with(kStart) || !line.ends_with(kEnd) ||
      line.size() < kStart.size() + kPrevKey.size() + 2 * kDigestHexLength + kHashKey.size() + kEnd.size() + 1)
    return std::nullopt;
  const std::size_t hash_key_at = line.size() - kEnd.size() - kDigestHexLength - kHashKey.size();
  if (line.substr(hash_key_at, kHashKey.size()) != kHashKey) return std::nullopt;
  const std::string_view hash = line.substr(hash_key_at + kHashKey.size(), kDigestHexLength);
  const std::string_view unhashed = line.substr(0, hash_key_at);  // less its closing brace
  const std::size_t prev_at = unhashed.size() - 1 - kDigestHexLength;
  if (unhashed.back() != '"' || unhashed.substr(prev_at - kPrevKey.size(), kPrevKey.size()) != kPrevKey)
    return std::nullopt;
  const std::string_view prev = unhashed.substr(prev_at, kDigestHexLength);
  const std::size_t seq_end = line.find(',', kStart.size());
  if (seq_end == std::string_view::npos || seq_end >= prev_at) return std::nullopt;
  const auto seq = canonical_number(line.substr(kStart.size(), seq_end - kStart.size()));
  if (!seq || !is_lower_hex(hash) || !is_lower_hex(prev)) return std::nullopt;
  if (seal_bytes(prev, unhashed, "}") != hash) return std::nullopt;
  return Head{*seq, std::string(hash)};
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
  const int year_number = static_cast<int>(date.year());
  if (year_number >= 0 && year_number <= 9999) {
    // Written in place: formatting it through fmt cost more than the rest of a record's text.
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&text](std::size_t end, std::uint64_t value) {
      for (std::size_t at = end; value != 0; value /= 10) text[--at] = static_cast<char>('0' + value % 10);
    };
    put(4, static_cast<std::uint64_t>(year_number));
    put(7, static_cast<unsigned>(date.month()));
    put(10, static_cast<unsigned>(date.day()));
    put(13, static_cast<std::uint64_t>(clock.hours().count()));
    put(16, static_cast<std::uint64_t>(clock.minutes().count()));
    put(19, static_cast<std::uint64_t>(clock.seconds().count()));
    put(23, static_cast<std::uint64_t>(clock.subseconds().count()));
    return text;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string serialize_audit_head(const Head& head) { return compact_or_empty(head); }

std::optional<Head> deserialize_audit_head(std::string_view bytes) {
  // The writers' own compact text is read without the JSON reader: every
  // append of another process's makes the next writer read it.
  constexpr std::string_view kSeqKey = "{\"seq\":";
  constexpr std::string_view kHashKey = ",\"hash\":\"";
  constexpr std::string_view kEnd = "\"}";
  if (bytes.starts_with(kSeqKey) && bytes.ends_with(kEnd) &&
      bytes.size() > kSeqKey.size() + kHashKey.size() + kDigestHexLength + kEnd.size()) {
    const std::size_t hash_key_at = bytes.size() - kEnd.size() - kDigestHexLength - kHashKey.size();
    const std::string_view hash = bytes.substr(hash_key_at + kHashKey.size(), kDigestHexLength);
    const auto seq = canonical_number(bytes.substr(kSeqKey.size(), hash_key_at - kSeqKey.size()));
    if (seq && bytes.substr(hash_key_at, kHashKey.size()) == kHashKey && is_lower_hex(hash))
      return Head{*seq, std::string(hash)};
  }
  return read_or_none<Head>(bytes);
}

std::string serialize_kept_head(const KeptHead& head) { return compact_or_empty(head); }
std::optional<KeptHead> deserialize_kept_head(std::string_view bytes) { return read_or_none<KeptHead>(bytes); }

}  // namespace pelmar::audit
