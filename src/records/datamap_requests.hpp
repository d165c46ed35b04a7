// What the data-map and story-map commands exchange with the front end:
// following a row, declared links, join paths, impact, measures, touches, the
// personal-data scan, and the story-map replies; plus the key matchers of
// records that other readers take apart key by key.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/expected.hpp"
#include "records/data_map.hpp"
#include "records/field_keys.hpp"
#include "records/record_fields.hpp"
#include "records/request_options.hpp"
#include "records/story_map.hpp"

namespace pelmar {

// -------------------------------------------------------- following a row --

// How far a follow goes. The reader keeps what was given within the follow's
// range (0 counts as 1; depth at most 4, rows per table at most 50); absent
// values take the follow's defaults through the effective_* accessors.
struct FollowOptions {
  static constexpr std::uint8_t kDefaultDepth = 2;
  static constexpr std::uint8_t kMaxDepth = 4;
  static constexpr std::uint16_t kDefaultPerTable = 20;
  static constexpr std::uint16_t kMaxPerTable = 50;

  std::optional<std::uint8_t> depth;
  std::optional<bool> include_observed;  // follow links that are only observed
  std::optional<std::uint16_t> per_table;

  static constexpr std::string_view kRecordName = "FollowOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("depth", &FollowOptions::depth),
                      record::optional("includeObserved", &FollowOptions::include_observed),
                      record::optional("perTable", &FollowOptions::per_table)};
  }
  std::optional<std::string> after_read() {
    if (depth) depth = std::clamp<std::uint8_t>(*depth, 1, kMaxDepth);
    if (per_table) per_table = std::clamp<std::uint16_t>(*per_table, 1, kMaxPerTable);
    return std::nullopt;
  }
  std::uint8_t effective_depth() const { return depth.value_or(kDefaultDepth); }
  bool effective_include_observed() const { return include_observed.value_or(false); }
  std::uint16_t effective_per_table() const { return per_table.value_or(kDefaultPerTable); }
  bool operator==(const FollowOptions&) const = default;
};

// The `options` argument; absent (pass null) or null gives no values.
Expected<FollowOptions, std::string> read_follow_options(const nlohmann::json& value);

// A row to start from: its table's node id and [column, value] key pairs.
struct FollowStart {
  std::string table;
  std::vector<std::pair<std::string, nlohmann::json>> key;

  static constexpr std::string_view kRecordName = "FollowStart";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &FollowStart::table), record::required("key", &FollowStart::key)};
  }
  // Defaulted in the codec unit: comparing the JSON values needs the full JSON type, which this header only
  // forward-declares.
  bool operator==(const FollowStart&) const;
};

// A SELECT for the rows shown; each param is [name, value].
struct FollowQuery {
  std::string sql;
  std::vector<std::pair<std::string, std::string>> params;

  static constexpr std::string_view kRecordName = "FollowQuery";
  static constexpr auto record_fields() {
    return std::tuple{record::required("sql", &FollowQuery::sql), record::required("params", &FollowQuery::params)};
  }
  bool operator==(const FollowQuery&) const = default;
};

struct FollowedTable {
  std::string node;
  std::uint8_t hop = 0;  // links between the start row and this table
  std::string via;
  std::string direction;             // "start", "parent" or "child"
  std::vector<std::string> columns;  // hidden columns left out
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::int64_t> total;  // none when the count passed 100,000
  bool more = false;
  std::vector<std::string> masked;
  std::optional<FollowQuery> query;

  static constexpr std::string_view kRecordName = "FollowedTable";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("node", &FollowedTable::node),       record::required("hop", &FollowedTable::hop),
        record::required("via", &FollowedTable::via),         record::required("direction", &FollowedTable::direction),
        record::required("columns", &FollowedTable::columns), record::required("rows", &FollowedTable::rows),
        record::optional("total", &FollowedTable::total),     record::required("more", &FollowedTable::more),
        record::required("masked", &FollowedTable::masked),   record::optional("query", &FollowedTable::query)};
  }
  bool operator==(const FollowedTable&) const = default;
};

// A follow's answer: the tables read in order, the links used, why it stopped.
struct FollowResult {
  std::string start;
  std::vector<FollowedTable> tables;
  std::vector<std::string> edges;
  std::vector<std::string> stopped;

  static constexpr std::string_view kRecordName = "FollowResult";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("start", &FollowResult::start), record::required("tables", &FollowResult::tables),
        record::required("edges", &FollowResult::edges), record::required("stopped", &FollowResult::stopped)};
  }
  bool operator==(const FollowResult&) const = default;
};

// Where one person's data lives.
struct SubjectResult {
  FollowStart subject;
  std::vector<ImpactStep> tables;
  std::vector<std::string> not_checked;
  std::string generated_at;

  static constexpr std::string_view kRecordName = "SubjectResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("subject", &SubjectResult::subject),
                      record::required("tables", &SubjectResult::tables),
                      record::required("notChecked", &SubjectResult::not_checked),
                      record::required("generatedAt", &SubjectResult::generated_at)};
  }
  bool operator==(const SubjectResult&) const = default;
};

struct MapColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool primary_key = false;
  std::optional<std::string> foreign_key;
  std::optional<std::string> comment;

  static constexpr std::string_view kRecordName = "MapColumnInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &MapColumnInfo::name),
                      record::required("dataType", &MapColumnInfo::data_type),
                      record::required("nullable", &MapColumnInfo::nullable),
                      record::required("primaryKey", &MapColumnInfo::primary_key),
                      record::optional("foreignKey", &MapColumnInfo::foreign_key),
                      record::optional("comment", &MapColumnInfo::comment)};
  }
  bool operator==(const MapColumnInfo&) const = default;
};

// ---------------------------------------------------------- declared links --

// A link the user declares; `id` and `createdAt` are set by the store.
struct VirtualFk {
  std::string id;
  std::string child;
  std::vector<std::string> child_columns;
  std::string parent;
  std::vector<std::string> parent_columns;  // paired with child_columns by position
  std::optional<std::string> note;
  std::string created_at;

  static constexpr std::string_view kRecordName = "VirtualFk";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("id", &VirtualFk::id),
                      record::required("child", &VirtualFk::child),
                      record::required("childColumns", &VirtualFk::child_columns),
                      record::required("parent", &VirtualFk::parent),
                      record::required("parentColumns", &VirtualFk::parent_columns),
                      record::defaulted("note", &VirtualFk::note),
                      record::defaulted("createdAt", &VirtualFk::created_at)};
  }
  bool operator==(const VirtualFk&) const = default;
};

std::string serialize_virtual_fk(const VirtualFk& link);
// The declared-links file's form.
std::string serialize_virtual_fk_pretty(const VirtualFk& link);

// Whether a declared link still fits the map, tagged by `status`.
struct LinkStatus {
  struct Ok {
    static constexpr std::string_view kRecordName = "Ok";
    static constexpr std::string_view kTag = "ok";
    static constexpr auto record_fields() { return std::tuple{}; }
    bool operator==(const Ok&) const = default;
  };
  struct Missing {
    std::string what;  // the declared-link check's message
    static constexpr std::string_view kRecordName = "Missing";
    static constexpr std::string_view kTag = "missing";
    static constexpr auto record_fields() { return std::tuple{record::required("what", &Missing::what)}; }
    bool operator==(const Missing&) const = default;
  };

  std::variant<Ok, Missing> value;
  static constexpr std::string_view kUnionName = "LinkStatus";
  static constexpr std::string_view kTagKey = "status";
  bool operator==(const LinkStatus&) const = default;
};

// One element of the `datamap_vfks` reply.
using VfkWithStatus = std::pair<VirtualFk, LinkStatus>;

struct VfkReference {
  VirtualFk vfk;
  std::optional<std::string> schema;
  std::string table;
  std::uint64_t count = 0;  // reads at most 1,001 rows
  bool capped = false;      // the count stopped at its limit

  static constexpr std::string_view kRecordName = "VfkReference";
  static constexpr auto record_fields() {
    return std::tuple{record::required("vfk", &VfkReference::vfk), record::optional("schema", &VfkReference::schema),
                      record::required("table", &VfkReference::table), record::required("count", &VfkReference::count),
                      record::required("capped", &VfkReference::capped)};
  }
  bool operator==(const VfkReference&) const = default;
};

// --------------------------------------------------------- paths, impact --

struct PathHop {
  std::string edge;
  std::string from;
  std::string to;
  bool forward = false;  // in the link's own direction
  LinkStrength strength = LinkStrength::assumed;
  std::optional<std::string> cardinality;

  static constexpr std::string_view kRecordName = "PathHop";
  static constexpr auto record_fields() {
    return std::tuple{record::required("edge", &PathHop::edge),
                      record::required("from", &PathHop::from),
                      record::required("to", &PathHop::to),
                      record::required("forward", &PathHop::forward),
                      record::required("strength", &PathHop::strength),
                      record::optional("cardinality", &PathHop::cardinality)};
  }
  bool operator==(const PathHop&) const = default;
};

struct JoinPath {
  std::vector<PathHop> hops;
  double cost = 0;  // written as null when not finite
  LinkStrength weakest = LinkStrength::assumed;
  std::vector<std::string> warnings;
  std::string sql;
  std::string explanation;

  static constexpr std::string_view kRecordName = "JoinPath";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("hops", &JoinPath::hops),       record::required("cost", &JoinPath::cost),
        record::required("weakest", &JoinPath::weakest), record::required("warnings", &JoinPath::warnings),
        record::required("sql", &JoinPath::sql),         record::required("explanation", &JoinPath::explanation)};
  }
  bool operator==(const JoinPath&) const = default;
};

struct Neighbor {
  std::string node;
  NodeKind kind = NodeKind::table;
  std::string name;
  std::string via;
  LinkStrength strength = LinkStrength::assumed;

  static constexpr std::string_view kRecordName = "Neighbor";
  static constexpr auto record_fields() {
    return std::tuple{record::required("node", &Neighbor::node), record::required("kind", &Neighbor::kind),
                      record::required("name", &Neighbor::name), record::required("via", &Neighbor::via),
                      record::required("strength", &Neighbor::strength)};
  }
  bool operator==(const Neighbor&) const = default;
};

struct ObjectImpact {
  std::string node;
  std::vector<Neighbor> objects;
  std::vector<std::string> saved_queries;
  std::uint64_t history_count = 0;
  std::vector<std::string> history_recent;

  static constexpr std::string_view kRecordName = "ObjectImpact";
  static constexpr auto record_fields() {
    return std::tuple{record::required("node", &ObjectImpact::node),
                      record::required("objects", &ObjectImpact::objects),
                      record::required("savedQueries", &ObjectImpact::saved_queries),
                      record::required("historyCount", &ObjectImpact::history_count),
                      record::required("historyRecent", &ObjectImpact::history_recent)};
  }
  bool operator==(const ObjectImpact&) const = default;
};

struct LinkMeasure {
  std::string edge;
  std::string shape;  // "1:1", "1:N" or "N:M (via {junction})"
  std::int64_t parents = 0;
  std::int64_t children_checked = 0;
  std::int64_t min = 0;
  double avg = 0;  // written as null when not finite
  std::int64_t max = 0;
  double childless = 0;                 // share of parents without a child row
  std::optional<std::int64_t> orphans;  // none when the database enforces the link
  bool sampled = false;                 // a count stopped at 100,000 rows
  bool fan_out = false;

  static constexpr std::string_view kRecordName = "LinkMeasure";
  static constexpr auto record_fields() {
    return std::tuple{record::required("edge", &LinkMeasure::edge),
                      record::required("shape", &LinkMeasure::shape),
                      record::required("parents", &LinkMeasure::parents),
                      record::required("childrenChecked", &LinkMeasure::children_checked),
                      record::required("min", &LinkMeasure::min),
                      record::required("avg", &LinkMeasure::avg),
                      record::required("max", &LinkMeasure::max),
                      record::required("childless", &LinkMeasure::childless),
                      record::optional("orphans", &LinkMeasure::orphans),
                      record::required("sampled", &LinkMeasure::sampled),
                      record::required("fanOut", &LinkMeasure::fan_out)};
  }
  bool operator==(const LinkMeasure&) const = default;
};

struct TouchEntry {
  std::string kind;
  std::string label;
  std::optional<std::string> node;  // when it is on the map
  std::string detail;

  static constexpr std::string_view kRecordName = "TouchEntry";
  static constexpr auto record_fields() {
    return std::tuple{record::required("kind", &TouchEntry::kind), record::required("label", &TouchEntry::label),
                      record::optional("node", &TouchEntry::node), record::required("detail", &TouchEntry::detail)};
  }
  bool operator==(const TouchEntry&) const = default;
};

// ---------------------------------------------------------- personal data --

enum class PiiCategory {
  email,
  phone,
  card_number,
  iban,
  national_id,
  ip_address,
  postal_address,
  person_name,
  date_of_birth
};
constexpr auto enum_names(PiiCategory) {
  return std::array<std::string_view, 9>{"email",      "phone",          "card_number", "iban",         "national_id",
                                         "ip_address", "postal_address", "person_name", "date_of_birth"};
}

enum class PiiConfidence { low, medium, high };
constexpr auto enum_names(PiiConfidence) { return std::array<std::string_view, 3>{"low", "medium", "high"}; }

nlohmann::json pii_category_value(PiiCategory category);
nlohmann::json pii_confidence_value(PiiConfidence confidence);

// A column that looks like it holds personal data; never any of its values.
struct PiiFinding {
  std::string table;
  std::string column;
  PiiCategory category = PiiCategory::email;
  PiiConfidence confidence = PiiConfidence::low;
  std::uint32_t matched = 0;
  std::uint32_t sampled = 0;
  std::string reason;

  static constexpr std::string_view kRecordName = "PiiFinding";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("table", &PiiFinding::table),       record::required("column", &PiiFinding::column),
        record::required("category", &PiiFinding::category), record::required("confidence", &PiiFinding::confidence),
        record::required("matched", &PiiFinding::matched),   record::required("sampled", &PiiFinding::sampled),
        record::required("reason", &PiiFinding::reason)};
  }
  bool operator==(const PiiFinding&) const = default;
};

// -------------------------------------------------------- story-map replies --

struct LinkCheckReply {
  MapLink link;  // as written back into the story map
  VerifyOutcome result;

  static constexpr std::string_view kRecordName = "LinkCheckReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("link", &LinkCheckReply::link),
                      record::required("result", &LinkCheckReply::result)};
  }
  bool operator==(const LinkCheckReply&) const = default;
};

// The story map that the calling window shows.
struct StoryWindowTarget {
  std::string id;  // the connection id
  std::string map;

  static constexpr std::string_view kRecordName = "StoryWindowTarget";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &StoryWindowTarget::id), record::required("map", &StoryWindowTarget::map)};
  }
  bool operator==(const StoryWindowTarget&) const = default;
};

// ------------------------------------------------------------ key matchers --

constexpr std::optional<std::size_t> match_object_note_field(std::string_view key) {
  return field_index<ObjectNote>(key);
}
constexpr std::optional<std::size_t> match_virtual_fk_field(std::string_view key) {
  return field_index<VirtualFk>(key);
}
constexpr std::optional<std::size_t> match_map_in_field(std::string_view key) { return field_index<MapIn>(key); }
constexpr std::optional<std::size_t> match_step_in_field(std::string_view key) { return field_index<StepIn>(key); }
constexpr std::optional<std::size_t> match_table_in_field(std::string_view key) { return field_index<TableIn>(key); }
// `expectedRows` is a second spelling of `expected_rows`.
constexpr std::optional<std::size_t> match_step_arg_field(std::string_view key) { return field_index<StepArg>(key); }

}  // namespace pelmar
