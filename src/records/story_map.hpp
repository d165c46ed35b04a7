// A story map ("table map"): tables in lanes, the routines that touch them,
// links, findings and the steps a user plays; and the stored file that keeps
// the current version with up to four earlier ones. Reading checks no
// reference between elements: the drawing tool resolves them first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/data_map.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

// Values run from 0 in this order, and the strings below stand in the same order: legacy is 2 and
// its string is at index 2. A state inserted in the middle needs its string at the same place.
enum class Status { in_use, empty, legacy, issue };
// The parameter has no name because only its type matters: it selects this overload over the one
// for Severity. The strings are the stored spelling and case counts, so renaming one makes files
// with the old spelling unreadable.
constexpr auto enum_names(Status) { return std::array<std::string_view, 4>{"in_use", "empty", "legacy", "issue"}; }

enum class Severity { info, warn };
constexpr auto enum_names(Severity) { return std::array<std::string_view, 2>{"info", "warn"}; }

// Aggregate initialisers such as {"sales", "Sales", "cart"} fill the members by position. All
// three are strings, so swapping two members would still compile and silently exchange their
// values.
struct Lane {
  std::string id;
  std::string label;
  std::string icon;

  static constexpr std::string_view kRecordName = "Lane";
  // The order of this tuple is part of the JSON form: it sets the order of written keys and the
  // places of the array form, so ["id", "label", "icon"] fills id, label and icon. Moving an entry
  // changes the meaning of existing array input. The records below follow the same rule.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &Lane::id), record::required("label", &Lane::label),
                      record::required("icon", &Lane::icon)};
  }
  bool operator==(const Lane&) const = default;
};

struct MapTable {
  std::string node;
  std::string name;
  std::optional<std::string> schema;
  std::string lane;  // the id of the lane that holds it
  std::string icon;
  std::string note;
  Status status = Status::in_use;
  // Signed 64-bit: -5 reads as it stands, while 12.5 and 9223372036854775808, one above the
  // largest value, are refused. None means no estimate and is distinct from 0.
  std::optional<std::int64_t> rows;  // the data map's row estimate

  static constexpr std::string_view kRecordName = "MapTable";
  static constexpr auto record_fields() {
    // An optional field reads as none when its key is missing or null, yet is always written, with
    // null for none. A required field must be present. Only the two optional members can therefore
    // be left out of an object.
    return std::tuple{record::required("node", &MapTable::node),     record::required("name", &MapTable::name),
                      record::optional("schema", &MapTable::schema), record::required("lane", &MapTable::lane),
                      record::required("icon", &MapTable::icon),     record::required("note", &MapTable::note),
                      record::required("status", &MapTable::status), record::optional("rows", &MapTable::rows)};
  }
  bool operator==(const MapTable&) const = default;
};

struct MapRoutine {
  std::string node;
  std::string name;
  std::string note;
  std::vector<std::string> reads;   // table node ids
  std::vector<std::string> writes;  // table node ids

  static constexpr std::string_view kRecordName = "MapRoutine";
  static constexpr auto record_fields() {
    return std::tuple{record::required("node", &MapRoutine::node), record::required("name", &MapRoutine::name),
                      record::required("note", &MapRoutine::note), record::required("reads", &MapRoutine::reads),
                      record::required("writes", &MapRoutine::writes)};
  }
  bool operator==(const MapRoutine&) const = default;
};

// A link without a backing data-map link has no edge, strength or evidence
// and is drawn as a guess.
struct MapLink {
  std::string id;
  std::string from;
  std::string to;
  std::string label;
  std::optional<std::string> edge;
  std::optional<LinkStrength> strength;
  std::vector<Evidence> evidence;

  static constexpr std::string_view kRecordName = "MapLink";
  // A missing evidence key, or a missing last array place, gives an empty list, but null is
  // refused. edge and strength accept null or a missing key, yet keep their array places: ["l",
  // "a", "b", "c", null, null] reads, and with one null fewer it fails at length 5.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &MapLink::id),
                      record::required("from", &MapLink::from),
                      record::required("to", &MapLink::to),
                      record::required("label", &MapLink::label),
                      record::optional("edge", &MapLink::edge),
                      record::optional("strength", &MapLink::strength),
                      record::defaulted("evidence", &MapLink::evidence)};
  }
  bool operator==(const MapLink&) const = default;
};

struct Finding {
  Severity severity = Severity::info;
  std::string text;
  std::vector<std::string> tables;

  static constexpr std::string_view kRecordName = "Finding";
  static constexpr auto record_fields() {
    // tables has no default here, so a finding that names no table still needs an empty list.
    // FindingIn is more lenient and fills in both severity and tables.
    return std::tuple{record::required("severity", &Finding::severity), record::required("text", &Finding::text),
                      record::required("tables", &Finding::tables)};
  }
  bool operator==(const Finding&) const = default;
};

// The stored form refers to links by id and needs all six fields. StepIn is the input form, where
// links are lists of names and only title and text are required.
struct Step {
  std::string title;
  std::string text;
  std::vector<std::string> tables;
  std::vector<std::string> links;  // link ids of the map
  std::vector<std::string> routines;
  bool warn = false;  // a step about a problem

  static constexpr std::string_view kRecordName = "Step";
  static constexpr auto record_fields() {
    return std::tuple{record::required("title", &Step::title),       record::required("text", &Step::text),
                      record::required("tables", &Step::tables),     record::required("links", &Step::links),
                      record::required("routines", &Step::routines), record::required("warn", &Step::warn)};
  }
  bool operator==(const Step&) const = default;
};

// One version of a story map.
struct StoryMap {
  std::string title;
  std::string question;
  std::string summary;
  std::vector<Lane> lanes;
  std::vector<MapTable> tables;
  std::vector<MapRoutine> routines;
  std::vector<MapLink> links;
  std::vector<Finding> findings;
  std::vector<Step> steps;
  std::optional<std::string> follow;  // where "Follow a real record" starts
  std::string created_at;             // YYYY-MM-DDTHH:MM:SSZ, set by the store

  static constexpr std::string_view kRecordName = "StoryMap";
  // follow is the only field that may be missing; the lists must be present even when empty. A
  // member left out of this tuple would be neither written nor read, so a stored map would lose it
  // without an error.
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("title", &StoryMap::title),         record::required("question", &StoryMap::question),
        record::required("summary", &StoryMap::summary),     record::required("lanes", &StoryMap::lanes),
        record::required("tables", &StoryMap::tables),       record::required("routines", &StoryMap::routines),
        record::required("links", &StoryMap::links),         record::required("findings", &StoryMap::findings),
        record::required("steps", &StoryMap::steps),         record::optional("follow", &StoryMap::follow),
        record::required("createdAt", &StoryMap::created_at)};
  }
  bool operator==(const StoryMap&) const = default;
};

// A stored story map with its earlier versions (newest first, at most four).
// `format` and `version` are kept as read, never compared.
struct StoryFile {
  static constexpr std::string_view kFormat = "pelmar-storymap";

  std::string format;
  // Unsigned 32-bit: 4294967295 is the largest value that reads, while -1, 4294967296 and 1.5 are
  // refused.
  std::uint32_t version = 0;
  std::string id;
  std::string connection_id;
  std::optional<std::string> chat;  // the chat that drew it; none: never replaced
  StoryMap current;
  // The vector itself sets no bound and no order. Code that adds a version has to put it at the
  // front and drop what exceeds four.
  std::vector<StoryMap> history;

  static constexpr std::string_view kRecordName = "StoryFile";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("format", &StoryFile::format),  record::required("version", &StoryFile::version),
        record::required("id", &StoryFile::id),          record::required("connectionId", &StoryFile::connection_id),
        record::optional("chat", &StoryFile::chat),      record::required("current", &StoryFile::current),
        record::required("history", &StoryFile::history)};
  }
  bool operator==(const StoryFile&) const = default;
};

// One story map as the list of a connection's maps shows it.
struct StoryMapSummary {
  std::string id;
  std::string title;
  std::string question;
  std::string updated_at;  // RFC 3339
  // Counts, where StoryMap has lists under the same names: two tables and one step give 2 and 1.
  record::usize tables = 0;
  record::usize steps = 0;

  static constexpr std::string_view kRecordName = "StoryMapSummary";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &StoryMapSummary::id),
                      record::required("title", &StoryMapSummary::title),
                      record::required("question", &StoryMapSummary::question),
                      record::required("updatedAt", &StoryMapSummary::updated_at),
                      record::required("tables", &StoryMapSummary::tables),
                      record::required("steps", &StoryMapSummary::steps)};
  }
  bool operator==(const StoryMapSummary&) const = default;
};

// ------------------------------------------------ the drawing tool's input --
// What the assistant's `create_table_map` call names, before any name is
// resolved. Absent optional values (and their array places) give none;
// defaulted ones take their default but refuse null.

struct LaneIn {
  std::string id;
  std::string label;
  std::string icon;

  static constexpr std::string_view kRecordName = "LaneIn";
  static constexpr auto record_fields() {
    // A defaulted field that is missing keeps the member's initial value, here the empty string.
    // As icon stands last, the array may also stop early: ["a", "b"] reads as id a, label b and an
    // empty icon.
    return std::tuple{record::required("id", &LaneIn::id), record::required("label", &LaneIn::label),
                      record::defaulted("icon", &LaneIn::icon)};
  }
  bool operator==(const LaneIn&) const = default;
};

struct TableIn {
  std::string name;
  std::string lane;
  std::string icon;
  std::string note;
  std::optional<Status> status;

  static constexpr std::string_view kRecordName = "TableIn";
  static constexpr auto record_fields() {
    // An omitted field gives none for null and for a missing key, so a call without a status stays
    // distinct from one that says in_use. MapTable has no such state and needs a definite value.
    return std::tuple{record::required("name", &TableIn::name), record::required("lane", &TableIn::lane),
                      record::defaulted("icon", &TableIn::icon), record::defaulted("note", &TableIn::note),
                      record::omitted("status", &TableIn::status)};
  }
  bool operator==(const TableIn&) const = default;
};

struct RoutineIn {
  std::string name;
  std::string note;
  std::vector<std::string> reads;
  std::vector<std::string> writes;

  static constexpr std::string_view kRecordName = "RoutineIn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &RoutineIn::name), record::defaulted("note", &RoutineIn::note),
                      record::defaulted("reads", &RoutineIn::reads), record::defaulted("writes", &RoutineIn::writes)};
  }
  bool operator==(const RoutineIn&) const = default;
};

// Names only the two ends and a label. The id, edge, strength and evidence of a MapLink are not
// part of the input.
struct LinkIn {
  std::string from;
  std::string to;
  std::string label;

  static constexpr std::string_view kRecordName = "LinkIn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("from", &LinkIn::from), record::required("to", &LinkIn::to),
                      record::defaulted("label", &LinkIn::label)};
  }
  bool operator==(const LinkIn&) const = default;
};

struct FindingIn {
  std::optional<Severity> severity;
  std::string text;
  std::vector<std::string> tables;

  static constexpr std::string_view kRecordName = "FindingIn";
  static constexpr auto record_fields() {
    // severity may be absent but stands first, so an array has to hold its place: [null, "x"]
    // gives no severity and the text x, while ["x"] offers x as a severity.
    return std::tuple{record::omitted("severity", &FindingIn::severity), record::required("text", &FindingIn::text),
                      record::defaulted("tables", &FindingIn::tables)};
  }
  bool operator==(const FindingIn&) const = default;
};

struct StepIn {
  std::string title;
  std::string text;
  std::vector<std::string> tables;
  // Any inner length reads: [["x", "y", "z"], []] gives lists of three and zero strings. Look at
  // the size before taking the first two elements.
  std::vector<std::vector<std::string>> links;  // [from, to] pairs; the drawing judges their length
  std::vector<std::string> routines;
  bool warn = false;

  static constexpr std::string_view kRecordName = "StepIn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("title", &StepIn::title),        record::required("text", &StepIn::text),
                      record::defaulted("tables", &StepIn::tables),     record::defaulted("links", &StepIn::links),
                      record::defaulted("routines", &StepIn::routines), record::defaulted("warn", &StepIn::warn)};
  }
  bool operator==(const StepIn&) const = default;
};

struct MapIn {
  std::string title;
  std::string question;
  std::string summary;
  std::vector<LaneIn> lanes;
  std::vector<TableIn> tables;
  std::vector<RoutineIn> routines;
  std::vector<LinkIn> links;
  std::vector<FindingIn> findings;
  std::vector<StepIn> steps;
  std::optional<std::string> follow;
  // An empty string is kept as a given value and is not none; only null or a missing key gives
  // none.
  std::optional<std::string> map;  // a map of this chat that the new one replaces

  static constexpr std::string_view kRecordName = "MapIn";
  static constexpr auto record_fields() {
    // Empty lists satisfy the required fields. In the array form, a required field past the end
    // reports its own index as the length: ["t"] gives the title, question and summary take their
    // defaults at places 1 and 2, and lanes at place 3 fails with invalid length 3.
    return std::tuple{record::required("title", &MapIn::title),
                      record::defaulted("question", &MapIn::question),
                      record::defaulted("summary", &MapIn::summary),
                      record::required("lanes", &MapIn::lanes),
                      record::required("tables", &MapIn::tables),
                      record::defaulted("routines", &MapIn::routines),
                      record::defaulted("links", &MapIn::links),
                      record::defaulted("findings", &MapIn::findings),
                      record::required("steps", &MapIn::steps),
                      record::omitted("follow", &MapIn::follow),
                      record::omitted("map", &MapIn::map)};
  }
  bool operator==(const MapIn&) const = default;
};

}  // namespace pelmar
