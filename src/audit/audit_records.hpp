// The records of the audit log: one log entry (Record), the chain head
// (Head), the settings, the query filter, a page of records and the
// verification report. Declarations only; their codec is compiled in
// audit_records_codec.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/connection_config.hpp"
#include "records/record_fields.hpp"
#include "records/request_options.hpp"

namespace pelmar::audit {

// One entry of the log, its fields in the order in which they are written.
// `hash` last: absent (or empty) while the record is being hashed.
struct Record {
  std::uint32_t v = 1;
  std::uint64_t seq = 0;
  std::string ts;
  std::string actor;
  std::optional<std::string> connection_id;
  std::optional<std::string> name;
  bool is_production = false;
  std::optional<Engine> engine;
  std::string action;
  AuditClass audit_class = AuditClass::read;
  std::optional<std::string> sql;
  std::optional<std::uint64_t> rows;
  std::uint64_t duration_ms = 0;
  AuditOutcome outcome = AuditOutcome::ok;
  std::optional<std::string> error;
  std::optional<std::string> detail;
  std::string prev;
  std::optional<std::string> hash;

  static constexpr std::string_view kRecordName = "Record";
  static constexpr auto record_fields() {
    return std::tuple{record::required("v", &Record::v),
                      record::required("seq", &Record::seq),
                      record::required("ts", &Record::ts),
                      record::required("actor", &Record::actor),
                      record::optional("connectionId", &Record::connection_id),
                      record::optional("name", &Record::name),
                      record::required("isProduction", &Record::is_production),
                      record::optional("engine", &Record::engine),
                      record::required("action", &Record::action),
                      record::required("class", &Record::audit_class),
                      record::optional("sql", &Record::sql),
                      record::optional("rows", &Record::rows),
                      record::required("durationMs", &Record::duration_ms),
                      record::required("outcome", &Record::outcome),
                      record::optional("error", &Record::error),
                      record::optional("detail", &Record::detail),
                      record::required("prev", &Record::prev),
                      record::omitted("hash", &Record::hash)};
  }
  bool operator==(const Record&) const = default;
};

// The seq and hash of the last record written ("head.json").
struct Head {
  std::uint64_t seq = 0;
  std::string hash;

  static constexpr std::string_view kRecordName = "Head";
  static constexpr auto record_fields() {
    return std::tuple{record::required("seq", &Head::seq), record::required("hash", &Head::hash)};
  }
  bool operator==(const Head&) const = default;
};

// The head kept outside the folder (HeadKeeper): the last record the log
// wrote when its appends paused. Earlier versions also kept the record about
// to be written as pending, and a horizon of records that might follow; the
// pending record is still read, the horizon no longer admits anything: only
// sealed records may follow the kept head.
struct KeptHead {
  std::uint64_t seq = 0;
  std::string hash;
  std::optional<std::uint64_t> pending_seq;
  std::optional<std::string> pending_hash;
  std::optional<std::uint64_t> horizon_seq;

  static constexpr std::string_view kRecordName = "KeptHead";
  static constexpr auto record_fields() {
    return std::tuple{record::required("seq", &KeptHead::seq), record::required("hash", &KeptHead::hash),
                      record::omitted("pendingSeq", &KeptHead::pending_seq),
                      record::omitted("pendingHash", &KeptHead::pending_hash),
                      record::omitted("horizonSeq", &KeptHead::horizon_seq)};
  }
  bool operator==(const KeptHead&) const = default;
};

// "settings.json" of the audit folder; each key absent keeps its default.
struct AuditSettings {
  bool enabled = true;
  bool include_reads = false;       // reads of the desktop user and the command line
  bool include_agent_reads = true;  // reads of the assistant and outside agents
  std::uint32_t retention_days = 365;

  static constexpr std::string_view kRecordName = "AuditSettings";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("enabled", &AuditSettings::enabled),
                      record::defaulted("includeReads", &AuditSettings::include_reads),
                      record::defaulted("includeAgentReads", &AuditSettings::include_agent_reads),
                      record::defaulted("retentionDays", &AuditSettings::retention_days)};
  }
  bool operator==(const AuditSettings&) const = default;
};

// What audit_query and audit_export_csv ask for; unset fields accept all.
// Only read: `omitted` lets the positional form leave trailing fields out.
struct Filter {
  std::optional<std::string> connection_id;
  std::optional<std::string> actor;
  std::optional<AuditClass> audit_class;
  std::optional<AuditOutcome> outcome;
  std::optional<std::string> text;
  std::optional<std::string> from;  // inclusive, compared with ts byte by byte
  std::optional<std::string> to;    // exclusive
  bool production_only = false;

  static constexpr std::string_view kRecordName = "Filter";
  static constexpr auto record_fields() {
    return std::tuple{record::omitted("connectionId", &Filter::connection_id),
                      record::omitted("actor", &Filter::actor),
                      record::omitted("class", &Filter::audit_class),
                      record::omitted("outcome", &Filter::outcome),
                      record::omitted("text", &Filter::text),
                      record::omitted("from", &Filter::from),
                      record::omitted("to", &Filter::to),
                      record::defaulted("productionOnly", &Filter::production_only)};
  }
};

struct AuditPage {
  std::vector<Record> records;  // newest first
  std::uint64_t total = 0;      // over all pages

  static constexpr std::string_view kRecordName = "AuditPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("records", &AuditPage::records), record::required("total", &AuditPage::total)};
  }
};

struct VerifyReport {
  bool ok = true;
  std::uint64_t records = 0;
  std::optional<std::uint64_t> first_seq;
  std::optional<std::uint64_t> last_seq;
  std::vector<std::string> files;
  bool starts_after_retention = false;
  std::vector<std::string> problems;
  // Seqs of "started" records without an outcome record; each is a problem too.
  std::vector<std::uint64_t> unfinished;

  static constexpr std::string_view kRecordName = "VerifyReport";
  static constexpr auto record_fields() {
    return std::tuple{record::required("ok", &VerifyReport::ok),
                      record::required("records", &VerifyReport::records),
                      record::optional("firstSeq", &VerifyReport::first_seq),
                      record::optional("lastSeq", &VerifyReport::last_seq),
                      record::required("files", &VerifyReport::files),
                      record::required("startsAfterRetention", &VerifyReport::starts_after_retention),
                      record::required("problems", &VerifyReport::problems),
                      record::required("unfinished", &VerifyReport::unfinished)};
  }
};

}  // namespace pelmar::audit
