/*
 * Pins the bytes of the audit log's text format and the digests over them. One settings-change
 * record, built by a helper, runs through most tests: its text and hash are compared with fixed
 * values computed outside the program, and variations of it are sealed, altered and parsed. The
 * two routes to a sealed line, and the two ways of reading a head, are held to the same answers. A
 * change to field order, escaping or defaults therefore shows up here as a changed text or digest,
 * which records already on disk would no longer match.
 */
#include "audit/audit_chain.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "audit/audit_reader.hpp"

namespace pelmar::audit {
namespace {

using namespace std::chrono;

const std::string kZeros(kChainStartHash);

// The first record of a new log: a settings change, before its hash is known.
Record settings_change_record() {
  // Members not set here keep their defaults, and kSettingsChangeText spells those out: v is 1,
  // durationMs is 0, and the optional ones are null. Tests that seal must set v to kSealedVersion
  // themselves.
  Record record;
  record.seq = 1;
  record.ts = "2024-05-17T08:30:00.123Z";
  record.actor = "gui";
  record.action = "audit_settings";
  record.audit_class = AuditClass::audit;
  record.outcome = AuditOutcome::ok;
  // The arrows are escapes here and plain characters in kSettingsChangeText. Both are the same
  // UTF-8 bytes, so the comparison also shows that text outside ASCII is written unescaped.
  record.detail =
      "enabled true\u2192false, includeReads false\u2192false, includeAgentReads true\u2192true, retentionDays "
      "365\u2192365";
  record.prev = kZeros;
  return record;
}

// There is no "hash" key, since the record has no hash yet. These exact bytes go into
// kSettingsChangeHash, so an edit here needs that digest computed again.
constexpr std::string_view kSettingsChangeText =
    R"({"v":1,"seq":1,"ts":"2024-05-17T08:30:00.123Z","actor":"gui","connectionId":null,"name":null,)"
    R"("isProduction":false,"engine":null,"action":"audit_settings","class":"audit","sql":null,"rows":null,)"
    R"("durationMs":0,"outcome":"ok","error":null,"detail":"enabled true→false, includeReads false→false, )"
    R"(includeAgentReads true→true, retentionDays 365→365","prev":")"
    "0000000000000000000000000000000000000000000000000000000000000000\"}";
// SHA-256 of 64 zeros, a line feed and kSettingsChangeText (computed with sha256sum).
constexpr std::string_view kSettingsChangeHash = "03f40c4caa092cd066fd62cde78ffd80db26b71d32ac928d0514fd2a09bb6a52";

TEST(AuditChain, FixedRecordHasItsCanonicalTextAndHash) {
  Record record = settings_change_record();
  EXPECT_EQ(serialize_audit_record(record), kSettingsChangeText);
  EXPECT_EQ(audit_record_hash(record), kSettingsChangeHash);

  record.hash = std::string(kSettingsChangeHash);
  std::string line(kSettingsChangeText);
  // Position size - 1 is the closing brace, so the hash goes in just before it as the last member.
  line.insert(line.size() - 1, ",\"hash\":\"" + std::string(kSettingsChangeHash) + "\"");
  EXPECT_EQ(serialize_audit_record(record), line);
  EXPECT_EQ(audit_record_hash(record), kSettingsChangeHash) << "the stored hash is not hashed";
}

// The settings change as version 2 under the key 00 01 … 1f, and the same
// with seq 2 (computed with `openssl dgst -sha256 -mac HMAC`).
constexpr std::string_view kSealedSeq1 = "106370628a88a68fb0043835703e8adc06b53a7b51b8e54cb018eb28982cffaa";
constexpr std::string_view kSealedSeq2 = "679758c50d79788bda1628e4edf4218f9a7c0529a7d1a740a73ff0e51ccc0751";

TEST(AuditChain, SealsAreHmacSha256UnderTheKeyOneByOneAndKeyedOnce) {
  AuditKey key{};
  // Bytes 0 to 31 in order, the key the two fixed seals were computed with.
  for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index);
  Record first = settings_change_record();
  first.v = kSealedVersion;
  Record second = first;
  second.seq = 2;
  EXPECT_EQ(audit_record_seal(first, key), kSealedSeq1);
  EXPECT_EQ(audit_record_seal(second, key), kSealedSeq2);
  // Each seal starts from the keyed state, whatever was sealed before it.
  const AuditSealer sealer(key);
  // The first seal copies the keyed context and later ones reset that copy. Going first, second,
  // first, first covers a reset after a different record and after the same one; bytes left over
  // from an earlier seal would change the result.
  for (const auto& [record, seal] : {std::pair{&first, kSealedSeq1}, std::pair{&second, kSealedSeq2},
                                     std::pair{&first, kSealedSeq1}, std::pair{&first, kSealedSeq1}}) {
    EXPECT_EQ(sealer.seal(*record), seal) << record->seq;
  }
  AuditKey other = key;
  other[0] = 0xff;
  EXPECT_NE(AuditSealer(other).seal(first), kSealedSeq1);
}

// A writer takes the chain's end from the last line only when the line is
// a record sealed under its key; every other line sends it to the reader.
TEST(AuditChain, OnlyALineSealedUnderTheKeyNamesItsHead) {
  AuditKey key{};
  for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index);
  const AuditSealer sealer(key);
  Record record = settings_change_record();
  record.v = kSealedVersion;
  record.seq = 41;
  // This holds a decoy "prev" key. The canonical text escapes its quotes, and sealed_line_head
  // finds the real key by counting back from the line's end, so the decoy must not be picked up.
  record.sql = "a \"quoted\" \u00e9 text, \"prev\":\"x\"";
  // The line is read at fixed offsets, so prev must be 64 lower-case hex digits for it to be
  // accepted.
  record.prev = std::string(64, 'c');
  record.hash = sealer.seal(record);
  const std::string line = serialize_audit_record(record);
  EXPECT_EQ(sealer.sealed_line_head(line), (Head{41, *record.hash}));

  Record plain = record;
  // Version 1 makes the line start differently, so it is refused before a seal is computed.
  plain.v = 1;
  plain.hash.reset();
  plain.hash = audit_record_hash(plain);
  AuditKey other_key = key;
  other_key[3] ^= 1;
  Record edited = record;
  // The line keeps its shape and its digits, so the seal comparison is what has to refuse it.
  edited.rows = 7;  // the old seal kept
  std::string upper_hash = line;
  // The line ends in 64 digits, a quote and a brace: size - 66 is the first digit and size - 2 is
  // one past the last.
  for (std::size_t at = line.size() - 66; at < line.size() - 2; ++at)
    upper_hash[at] = static_cast<char>(std::toupper(upper_hash[at]));
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a plain hash", serialize_audit_record(plain)},
      {"an edited field", serialize_audit_record(edited)},
      {"a carriage return", line + "\r"},
      {"white space", " " + line},
      {"torn", line.substr(0, line.size() - 10)},
      {"an upper-case hash", upper_hash},
      {"empty", ""},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(sealer.sealed_line_head(text)) << name;
  EXPECT_FALSE(AuditSealer(other_key).sealed_line_head(line)) << "another key";
}

// The writer's line is built from the text the seal covered; it must be the
// record's own text, whatever the fields hold.
TEST(AuditChain, ASealedLineIsTheRecordsOwnText) {
  AuditKey key{};
  for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7);
  const AuditSealer sealer(key);
  // Gives a fresh version 2 record with one change applied, as sealed_line_head takes no other
  // version.
  const auto with = [](auto change) {
    Record record = settings_change_record();
    record.v = kSealedVersion;
    change(record);
    return record;
  };
  // The stale hash must leave no trace in the sealed text, because seal_into_line drops it before
  // writing that text.
  const std::vector<std::pair<const char*, Record>> cases = {
      {"the settings change", with([](Record&) {})},
      {"every optional member set", with([](Record& r) {
         r.connection_id = "c-1";
         r.name = "prod \"eu\"";
         r.is_production = true;
         r.engine = Engine::postgres;
         r.audit_class = AuditClass::read;
         // Ends like a finished line, to show that the hash is added at the real closing brace.
         r.sql = "SELECT '?' FROM t WHERE a = ? -- \"hash\":\"x\"}";
         r.rows = 0;
         r.duration_ms = 18446744073709551615ULL;
         r.outcome = AuditOutcome::error;
         r.error = "line\nbreak\ttab\x01 and \\";
       })},
      {"no detail and a long seq", with([](Record& r) {
         r.detail.reset();
         // This is 2^53 + 1, which a double can't hold; passing through one would give a seq
         // ending in 992.
         r.seq = 9007199254740993ULL;
       })},
      {"text ending in a brace and quote", with([](Record& r) { r.detail = "}\""; })},
      {"a hash already set", with([](Record& r) { r.hash = "stale"; })},
  };
  for (const auto& [name, original] : cases) {
    // A copy, because seal_into_line sets the hash in the record it is given.
    Record sealed = original;
    const std::string line = sealer.seal_into_line(sealed);
    Record expected = original;
    expected.hash = sealer.seal(original);
    EXPECT_EQ(sealed, expected) << name;
    EXPECT_EQ(line, serialize_audit_record(expected)) << name;
    EXPECT_EQ(sealer.sealed_line_head(line), (Head{expected.seq, *expected.hash})) << name;
  }
}

TEST(AuditChain, TextsEscapeOnlyQuotesBackslashesAndControls) {
  Record record = settings_change_record();
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "e" would join it as \x1e.
  record.sql =
      "a\"b\\c\td\x01"
      "e\u00e9/\x7f\b\f\n\r";
  const std::string text = serialize_audit_record(record);
  EXPECT_NE(text.find(R"("sql":"a\"b\\c\td\u0001e)"
                      "\u00e9/\x7f"
                      R"(\b\f\n\r")"),
            std::string::npos)
      << text;
}

TEST(AuditChain, EveryFieldButTheHashChangesTheHash) {
  const Record base = settings_change_record();
  const std::string base_hash = audit_record_hash(base);
  // One copy for each change below; the vector's size must match the indices used.
  std::vector<Record> changed(8, base);
  changed[0].sql = "select 1";
  changed[1].ts = "2024-05-17T08:30:00.124Z";
  // prev goes into the digest twice, ahead of the text and as a field within it.
  changed[2].prev[0] = '1';
  changed[3].seq = 2;
  changed[4].is_production = true;
  changed[5].engine = Engine::sqlite;
  // Zero rows is a different text from null rows, so it must give a different hash.
  changed[6].rows = 0;
  changed[7].outcome = AuditOutcome::abandoned;
  for (std::size_t index = 0; index < changed.size(); ++index)
    EXPECT_NE(audit_record_hash(changed[index]), base_hash) << index;
  Record with_hash = base;
  with_hash.hash = "ff";
  EXPECT_EQ(audit_record_hash(with_hash), base_hash);
}

TEST(AuditChain, ParsedLineRoundTripsAndKeepsItsHash) {
  Record record = settings_change_record();
  record.connection_id = "c1";
  record.name = "Orders";
  record.engine = Engine::postgres;
  record.rows = 12;
  // Set last, once the other fields are final, since the hash covers them.
  record.hash = audit_record_hash(record);
  const auto parsed = parse_audit_line(serialize_audit_record(record));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, record);
  EXPECT_EQ(audit_record_hash(*parsed), *record.hash);
}

TEST(AuditChain, MonthFileComesFromTheFirstSevenBytes) {
  // "2024-12" is exactly seven bytes and enough, while "2024-1" has six and falls back to the zero
  // month.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-17T08:30:00.123Z", "2024-05.jsonl"},
      {"2024-12", "2024-12.jsonl"},
      {"2024-1", "0000-00.jsonl"},
      {"", "0000-00.jsonl"},
      {"2024-0\u00e9x", "0000-00.jsonl"},  // byte 7 would cut the é in two
  };
  for (const auto& [ts, name] : cases) EXPECT_EQ(audit_month_file("/a", ts), std::filesystem::path("/a") / name) << ts;
}

TEST(AuditChain, TimestampsAreUtcWithMilliseconds) {
  // The 999 microseconds are cut off, not rounded up, so the text says .123 and not .124.
  const auto time = sys_days(2024y / May / 17) + 8h + 30min + 123ms + 999us;
  EXPECT_EQ(audit_timestamp(time), "2024-05-17T08:30:00.123Z");
  EXPECT_EQ(audit_timestamp(sys_days(1999y / December / 31) + 23h + 59min + 59s), "1999-12-31T23:59:59.000Z");
  // Single-digit parts check the padding: 7 ms writes one digit over the last zero of "000".
  EXPECT_EQ(audit_timestamp(sys_days(2001y / February / 3) + 4h + 5min + 6s + 7ms), "2001-02-03T04:05:06.007Z");
  EXPECT_EQ(audit_timestamp(sys_days(1970y / January / 1)), "1970-01-01T00:00:00.000Z");
}

TEST(AuditChain, HeadIsCompactAndReadLeniently) {
  EXPECT_EQ(serialize_audit_head(Head{1, std::string(kSettingsChangeHash)}),
            "{\"seq\":1,\"hash\":\"" + std::string(kSettingsChangeHash) + "\"}");
  const Head expected{7, "ab"};
  // These texts are too short for the direct path, which needs a 64-digit hash, so the JSON reader
  // decides them. It skips unknown keys and takes the array form, but refuses a repeated key, a
  // negative seq and trailing text.
  const std::vector<std::pair<std::string, std::optional<Head>>> cases = {
      {R"({"seq":7,"hash":"ab"})", expected},
      {" \r\n\t{\"seq\":7,\"hash\":\"ab\"}\n ", expected},
      {R"({"seq":7,"extra":[1,{}],"hash":"ab"})", expected},
      {R"([7,"ab"])", expected},
      {R"({"seq":7})", std::nullopt},
      {R"({"seq":7,"hash":"ab","seq":8})", std::nullopt},
      {R"({"seq":-1,"hash":"ab"})", std::nullopt},
      {R"({"seq":7,"hash":null})", std::nullopt},
      {R"({"seq":7,"hash":"ab"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, head] : cases) EXPECT_EQ(deserialize_audit_head(text), head) << text;

  // A writer's own text, seq and a 64-digit hash, read the same as by the JSON reader.
  const std::string hash(kSettingsChangeHash);
  // Still 64 digits but not lower-case, so the direct path passes it on to the JSON reader, which
  // takes the hash as it stands.
  const std::string upper = "ABCDEF" + hash.substr(6);
  const std::string end = "\"}";
  // 18446744073709551615 is the largest 64-bit seq and is read; one more overflows and gives none.
  // With an extra or repeated key, the stretch between "seq" and the last "hash" is no plain
  // number, so the JSON reader has the final say.
  const std::vector<std::pair<std::string, std::optional<Head>>> written = {
      {R"({"seq":7,"hash":")" + hash + end, Head{7, hash}},
      {R"({"seq":0,"hash":")" + hash + end, Head{0, hash}},
      {R"({"seq":18446744073709551615,"hash":")" + hash + end, Head{18446744073709551615u, hash}},
      {R"({"seq":"7","hash":")" + hash + end, std::nullopt},
      {R"({"seq":18446744073709551616,"hash":")" + hash + end, std::nullopt},
      {R"({"seq":07,"hash":")" + hash + end, std::nullopt},
      {R"({"seq":7,"hash":")" + upper + end, Head{7, upper}},
      {R"({"seq":7,"x":1,"hash":")" + hash + end, Head{7, hash}},
      {R"({"seq":7,"hash":"ab","hash":")" + hash + end, std::nullopt},
  };
  for (const auto& [text, head] : written) EXPECT_EQ(deserialize_audit_head(text), head) << text;
}

}  // namespace
}  // namespace pelmar::audit
