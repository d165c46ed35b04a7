// What long operations and a few parsing commands hand back to the front end:
// database export, data comparison, bulk load, parsed connection texts and the
// hosts of the user's SSH configuration. These records are only written.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/connection_config.hpp"
#include "records/connection_settings.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

// The counters start at zero and the lists empty, so a default-constructed value already describes
// an export that covered nothing.
struct DumpResult {
  std::uint64_t tables = 0;
  std::uint64_t rows = 0;
  std::vector<std::string> order;   // foreign-key order of the data
  // Not exclusive with `order`: a table can be named in both lists, as in the tests, where "a"
  // stands in each.
  std::vector<std::string> cycles;  // tables loaded before their foreign keys are added
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "DumpResult";
  // Pairs each JSON key with the member that holds its value. The tuple's order is the key order
  // of the streamed text, so moving an entry changes that text, while the JSON value form sorts
  // its keys by name and stays the same.
  static constexpr auto record_fields() {
    return std::tuple{record::required("tables", &DumpResult::tables), record::required("rows", &DumpResult::rows),
                      record::required("order", &DumpResult::order), record::required("cycles", &DumpResult::cycles),
                      record::required("warnings", &DumpResult::warnings)};
  }
  // Memberwise, so a field added above joins the comparison without an edit here; `record_fields`
  // has no such link and must be extended by hand.
  bool operator==(const DumpResult&) const = default;
};

// Rows are the cell values the comparison produced, unchanged.
struct RowDiff {
  // This header includes only the forward declaration of nlohmann::json itself. A std::vector may
  // be declared over an incomplete element type, but code that fills, compares or destroys these
  // rows needs the full <nlohmann/json.hpp>.
  std::vector<nlohmann::json> source;
  std::vector<nlohmann::json> target;
  // Counted from zero, as indexes into both `source` and `target`. With source [1,"a",2.5,true]
  // and target [1,"b",2.5,false] the list is [1,3].
  std::vector<std::uint64_t> columns;  // positions whose values differ

  static constexpr std::string_view kRecordName = "RowDiff";
  static constexpr auto record_fields() {
    return std::tuple{record::required("source", &RowDiff::source), record::required("target", &RowDiff::target),
                      record::required("columns", &RowDiff::columns)};
  }
  bool operator==(const RowDiff&) const = default;
};

// The JSON of a DataCompareResult takes these members in at its own top level, so a key declared
// here must not repeat one of that record's own keys. The streamed text would then hold the key
// twice, and the value form would keep just the outer one.
struct CompareCounts {
  std::uint64_t chunks = 0;
  std::uint64_t chunks_matched = 0;
  std::uint64_t source_read = 0;
  std::uint64_t target_read = 0;
  // Take totals from these numbers and not from the sizes of the row lists below: the lists are
  // samples that may stop at a limit, which `truncated` reports.
  std::uint64_t only_in_source = 0;
  std::uint64_t only_in_target = 0;
  std::uint64_t different = 0;
  std::vector<std::vector<nlohmann::json>> only_in_source_rows;
  std::vector<std::vector<nlohmann::json>> only_in_target_rows;
  std::vector<RowDiff> different_rows;
  bool truncated = false;  // the sample lists stopped at their limit

  static constexpr std::string_view kRecordName = "CompareCounts";
  // These entries also fix the middle part of the compare result's text, from "chunks" to
  // "truncated". A field added here appears there too, with no change to the hand-written codec.
  static constexpr auto record_fields() {
    return std::tuple{record::required("chunks", &CompareCounts::chunks),
                      record::required("chunksMatched", &CompareCounts::chunks_matched),
                      record::required("sourceRead", &CompareCounts::source_read),
                      record::required("targetRead", &CompareCounts::target_read),
                      record::required("onlyInSource", &CompareCounts::only_in_source),
                      record::required("onlyInTarget", &CompareCounts::only_in_target),
                      record::required("different", &CompareCounts::different),
                      record::required("onlyInSourceRows", &CompareCounts::only_in_source_rows),
                      record::required("onlyInTargetRows", &CompareCounts::only_in_target_rows),
                      record::required("differentRows", &CompareCounts::different_rows),
                      record::required("truncated", &CompareCounts::truncated)};
  }
  bool operator==(const CompareCounts&) const = default;
};

// Its JSON object holds the members of `counts` inline between `keyCount` and
// `script`, which field declarations cannot say: its own writer is in
// operation_results_codec.cpp.
struct DataCompareResult {
  std::uint64_t source_rows = 0;
  std::uint64_t target_rows = 0;
  // With columns {"id", "name"} and a `key_count` of 1, "id" is the key and "name" a compared
  // column. Reordering this list without regard to `key_count` would change which columns count as
  // the key.
  std::vector<std::string> columns;  // the first `key_count` form the key
  std::uint64_t key_count = 0;
  // Nested in C++ but flat in JSON: code reads `counts.different`, while the front end finds
  // "different" beside "sourceRows".
  CompareCounts counts;
  // Without a script the key is still written, with null as its value, unlike `reject_file` of the
  // bulk load below.
  std::optional<std::string> script;
  std::uint64_t statements = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> warnings;

  // `elapsed_ms` takes part as well, so two comparisons with the same findings but different run
  // times are unequal.
  bool operator==(const DataCompareResult&) const = default;
};

struct BulkImportResult {
  std::uint64_t inserted = 0;
  std::uint64_t rejected = 0;
  std::optional<std::string> reject_file;  // key left out when there is none
  std::vector<std::string> sequences_fixed;
  std::string method;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "BulkImportResult";
  // "rejectFile" is the one `omitted` entry: without a file the text goes straight from "rejected"
  // to "sequencesFixed". Changing it to `optional` would put a null there instead.
  static constexpr auto record_fields() {
    return std::tuple{record::required("inserted", &BulkImportResult::inserted),
                      record::required("rejected", &BulkImportResult::rejected),
                      record::omitted("rejectFile", &BulkImportResult::reject_file),
                      record::required("sequencesFixed", &BulkImportResult::sequences_fixed),
                      record::required("method", &BulkImportResult::method),
                      record::required("elapsedMs", &BulkImportResult::elapsed_ms),
                      record::required("warnings", &BulkImportResult::warnings)};
  }
  bool operator==(const BulkImportResult&) const = default;
};

// A connection read from a URL or an environment file, for the connection form.
struct ParsedConnection {
  Engine engine = Engine::postgres;
  std::optional<std::string> host;
  // The type bounds a port to 0 through 65535. No port is nullopt, which stays distinct from port
  // 0 and is written as null.
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> database;
  std::string name;
  std::optional<TlsConfig> tls;
  std::optional<std::string> password;
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "ParsedConnection";
  // The `optional` entries keep their key when the member is empty and write null, so the form
  // finds the same nine keys whatever the source text held.
  static constexpr auto record_fields() {
    return std::tuple{record::required("engine", &ParsedConnection::engine),
                      record::optional("host", &ParsedConnection::host),
                      record::optional("port", &ParsedConnection::port),
                      record::optional("username", &ParsedConnection::username),
                      record::optional("database", &ParsedConnection::database),
                      record::required("name", &ParsedConnection::name),
                      record::optional("tls", &ParsedConnection::tls),
                      record::optional("password", &ParsedConnection::password),
                      record::required("warnings", &ParsedConnection::warnings)};
  }
  bool operator==(const ParsedConnection&) const = default;
};

// Only the alias must be there. A host entry with nothing else set is written with null for the
// other five keys.
struct SshHostEntry {
  std::string alias;
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;

  static constexpr std::string_view kRecordName = "SshHostEntry";
  static constexpr auto record_fields() {
    return std::tuple{record::required("alias", &SshHostEntry::alias),
                      record::optional("hostName", &SshHostEntry::host_name),
                      record::optional("user", &SshHostEntry::user),
                      record::optional("port", &SshHostEntry::port),
                      record::optional("identityFile", &SshHostEntry::identity_file),
                      record::optional("proxyJump", &SshHostEntry::proxy_jump)};
  }
  bool operator==(const SshHostEntry&) const = default;
};

}  // namespace pelmar
