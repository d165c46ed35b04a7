// Principals, grants and the grant-script request of the role commands, and
// the statement-statistics and object-dependency replies. The replies of the
// Redis key browser are in records/redis_values.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

// ------------------------------------------------------- roles, grants --

// One user, role or group; kind is "user", "role", "group" or "builtin".
struct Principal {
  // The record has no optional members, so a value that is not set goes out as an empty string,
  // false or `[]`, never as null.
  std::string name;
  std::string kind;
  // Starts as false, like `superuser`, so a principal has neither right until the code that fills
  // the record says so.
  bool can_login = false;
  bool superuser = false;
  std::vector<std::string> member_of;
  std::vector<std::string> attributes;

  static constexpr std::string_view kRecordName = "Principal";
  // `canLogin` and `memberOf` are the JSON spellings; renaming a member leaves the text unchanged
  // as long as these strings stay.
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("name", &Principal::name),          record::required("kind", &Principal::kind),
        record::required("canLogin", &Principal::can_login), record::required("superuser", &Principal::superuser),
        record::required("memberOf", &Principal::member_of), record::required("attributes", &Principal::attributes)};
  }
  bool operator==(const Principal&) const = default;
};

// One privilege on one object for one principal. The same privilege can appear in several rows
// with a different `via`, as nothing here removes duplicates.
struct GrantRow {
  std::string principal;
  std::string privilege;
  std::string object;
  std::string via;  // why it is held
  bool grantable = false;
  // A denied row sits in the same list as the granted ones, so check this flag before counting a
  // row as a privilege held.
  bool denied = false;  // an explicit DENY

  static constexpr std::string_view kRecordName = "GrantRow";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("principal", &GrantRow::principal), record::required("privilege", &GrantRow::privilege),
        record::required("object", &GrantRow::object),       record::required("via", &GrantRow::via),
        record::required("grantable", &GrantRow::grantable), record::required("denied", &GrantRow::denied)};
  }
  bool operator==(const GrantRow&) const = default;
};

// Who holds which privilege on one table, and why.
struct ObjectGrantsReply {
  // A single string, so a dot inside a name cannot be told apart from the separator. Use a
  // TableInfo where the parts are needed.
  std::string table;  // "schema.name", or the name alone
  std::vector<GrantRow> rows;
  std::vector<std::string> notes;

  static constexpr std::string_view kRecordName = "ObjectGrantsReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &ObjectGrantsReply::table),
                      record::required("rows", &ObjectGrantsReply::rows),
                      record::required("notes", &ObjectGrantsReply::notes)};
  }
  bool operator==(const ObjectGrantsReply&) const = default;
};

// Everything one role or user holds.
struct PrincipalGrantsReply {
  // The whole principal record is nested here, not just its name, so its flags and memberships
  // travel with the grants.
  Principal principal;
  std::vector<GrantRow> rows;
  // Stays in the reply as `[]` when there are no such lines, so the key is there for other engines
  // too.
  std::vector<std::string> statements;  // MySQL: the lines of SHOW GRANTS
  std::vector<std::string> notes;

  static constexpr std::string_view kRecordName = "PrincipalGrantsReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("principal", &PrincipalGrantsReply::principal),
                      record::required("rows", &PrincipalGrantsReply::rows),
                      record::required("statements", &PrincipalGrantsReply::statements),
                      record::required("notes", &PrincipalGrantsReply::notes)};
  }
  bool operator==(const PrincipalGrantsReply&) const = default;
};

// `action` is kept as written: the script builder, not the reader, refuses
// anything but "grant" and "revoke".
struct ScriptRequest {
  std::string action;
  // An empty list satisfies the field list, which asks for the key and for strings; the names
  // themselves are not checked in this record.
  std::vector<std::string> privileges;
  // Schema, name and kind as separate values, unlike the joined `table` string of
  // ObjectGrantsReply.
  TableInfo table;
  std::string principal;

  static constexpr std::string_view kRecordName = "ScriptRequest";
  // All four fields are required, so a request that lacks one is refused when read, while an
  // unknown action word gets past the reader.
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("action", &ScriptRequest::action), record::required("privileges", &ScriptRequest::privileges),
        record::required("table", &ScriptRequest::table), record::required("principal", &ScriptRequest::principal)};
  }
  bool operator==(const ScriptRequest&) const = default;
};

// ------------------------------------------------------- other replies --

struct TopQueriesReply {
  std::string source;
  // Starts as false, so a reply that is not filled in says "not available". It also separates that
  // case from statistics that exist but list no queries, since `queries` is `[]` in both.
  bool available = false;
  std::optional<std::string> note;
  // Elements are the TopQuery records of server_info.hpp, so their null rule for non-finite times
  // applies inside this reply.
  std::vector<TopQuery> queries;

  static constexpr std::string_view kRecordName = "TopQueriesReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("source", &TopQueriesReply::source),
                      record::required("available", &TopQueriesReply::available),
                      record::optional("note", &TopQueriesReply::note),
                      record::required("queries", &TopQueriesReply::queries)};
  }
  bool operator==(const TopQueriesReply&) const = default;
};

struct ObjectDependencies {
  // The two lists are the two directions of the same relation: what the object needs, and what
  // needs the object. Swapping them would still compile, because they have the same type.
  std::vector<DependencyRef> depends_on;
  std::vector<DependencyRef> referenced_by;
  std::optional<std::string> note;

  static constexpr std::string_view kRecordName = "ObjectDependencies";
  // Both lists are written even when empty; only `note` can be null.
  static constexpr auto record_fields() {
    return std::tuple{record::required("dependsOn", &ObjectDependencies::depends_on),
                      record::required("referencedBy", &ObjectDependencies::referenced_by),
                      record::optional("note", &ObjectDependencies::note)};
  }
  bool operator==(const ObjectDependencies&) const = default;
};

}  // namespace pelmar
