/*
 * Compares the database objects of a source with those of a target and plans the statements that
 * bring the target to the source, with the way back where it can be built. diff_objects pairs
 * objects by object_key and compares their normalized definitions; an object in the source alone
 * is created, one in the target alone is dropped, and a changed one is altered. Statements come
 * from the create, drop, type and sequence helpers, and where one can't be built a note for manual
 * work takes its place. Risks are added at the end, after every item is finished.
 */
#include "diff/object_diff.hpp"

#include <optional>
#include <utility>

#include "ddl/guard/guard.hpp"
#include "diff/plan.hpp"
#include "diff/type_changes.hpp"
#include "drivers/mod/object_labels.hpp"
#include "script/manual_review.hpp"
#include "script/object_script_check.hpp"
#include "script/object_scripts.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// `word` goes into the texts people read, `key` into object_key and so into plan item ids, and
// `rank` orders the statements by kind.
struct KindInfo {
  std::string_view word;
  std::string_view key;
  std::uint64_t rank = 0;
};

// Answers nothing for tables and synonyms, which both loops of diff_objects skip for that reason.
// The ranks put types and sequences before the routines and views that may use them, and triggers
// and events last.
std::optional<KindInfo> kind_info(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::type: return KindInfo{"type", "Type", 0};
    case ObjectKind::sequence: return KindInfo{"sequence", "Sequence", 1};
    case ObjectKind::function: return KindInfo{"function", "Function", 2};
    case ObjectKind::procedure: return KindInfo{"procedure", "Procedure", 3};
    case ObjectKind::view: return KindInfo{"view", "View", 4};
    case ObjectKind::materializedView: return KindInfo{"materialized view", "MaterializedView", 5};
    case ObjectKind::trigger: return KindInfo{"trigger", "Trigger", 6};
    case ObjectKind::event: return KindInfo{"event", "Event", 7};
    case ObjectKind::table:
    case ObjectKind::synonym: break;
  }
  return std::nullopt;
}

std::uint64_t create_rank(const KindInfo& info) { return info.rank; }
// Turns the create order round: a type goes from 0 to 10, a trigger from 6 to 4, so what is
// created first is dropped last. The value is unsigned, so a rank above 10 would wrap to a huge
// number.
std::uint64_t drop_rank(const KindInfo& info) { return 10 - info.rank; }

// Reads kind_info without a check, so the kind must be one that has an entry; diff_objects skips
// the others before it calls this.
std::string named(const ObjectSnap& object) {
  return std::string(kind_info(object.object.kind)->word) + " " + object_label(object.object);
}

std::string manual_text(const ObjectSnap& object, std::string_view reason) {
  return manual_review_text(named(object), reason, object.definition.value_or(""));
}

// A definition with its leading comments removed (SQL Server).
std::string_view without_leading_comments(std::string_view text) {
  while (true) {
    text = trim_unicode_white_space_start(text);
    if (text.starts_with("--")) {
      const std::size_t end = text.find('\n');
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    } else if (text.starts_with("/*")) {
      const std::size_t end = text.find("*/");
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    } else {
      return text;
    }
  }
}

// The first step the guard refuses makes the whole change one the user
// makes by hand: none of it runs.
std::optional<std::string> refused_step(const TypeChange& change, SqlEngine engine) {
  for (const std::string& statement : change.up) {
    if (auto reason = check_single_statement(with_final_semicolon(statement), engine)) return reason;
  }
  return std::nullopt;
}

// The statements run in the objects phase, in order; a step that can't be
// undone leaves a note in the down script instead.
void push_type_change(PlanItem& item, const TypeChange& change, SqlEngine engine, std::uint64_t rank) {
  // All the steps share one rank, so their place in the list is what keeps their order.
  for (const std::string& statement : change.up)
    push_up_statement(item, engine, MigrationPhase::objects, rank, statement);
  // One step without a way back replaces the whole down side with the note; `change.down` isn't
  // used then.
  if (change.no_down) {
    push_raw(item.down, MigrationPhase::objects, rank,
             manual_review_comment("revert " + item.summary, *change.no_down));
    return;
  }
  for (const std::string& statement : change.down)
    push_down_statement(item, engine, MigrationPhase::objects, rank, statement);
}

// MySQL stores the sql_mode in force at creation with each routine, trigger and event and runs the
// body under it, so the same text can behave differently under another mode. Views aren't in this
// group.
bool mode_bound(const ObjectSnap& object, SqlEngine engine) {
  const ObjectKind kind = object.object.kind;
  return engine == SqlEngine::mysql && (kind == ObjectKind::function || kind == ObjectKind::procedure ||
                                        kind == ObjectKind::trigger || kind == ObjectKind::event);
}

// The object's create statement; on MySQL run under the object's own
// sql_mode, the session's put back after it.
void push_create(std::vector<PlanStatement>& list, const ObjectSnap& object, SqlEngine engine, std::uint64_t rank,
                 std::string statement) {
  // Call this only after object_create_sql has succeeded for the same object: that is where a
  // missing sql_mode is refused, and the mode is read below without a check.
  if (!mode_bound(object, engine)) {
    push_raw(list, MigrationPhase::objects, rank, std::move(statement), true);
    return;
  }
  push_raw(list, MigrationPhase::objects, rank, std::string(kSaveSqlMode), false);
  push_raw(list, MigrationPhase::objects, rank, set_sql_mode_statement(*object.sql_mode), false);
  push_raw(list, MigrationPhase::objects, rank, std::move(statement), true);
  push_raw(list, MigrationPhase::objects, rank, std::string(kRestoreSqlMode), false);
}

constexpr std::string_view kOwnedBy = " OWNED BY ";

// A plain search of the definition, case and spaces included; an object without a definition
// counts as not owned.
bool owned_by_column(const ObjectSnap& object) {
  return object.definition && object.definition->find(kOwnedBy) != std::string::npos;
}

// PostgreSQL writes a sequence's definition as CREATE SEQUENCE with every
// option spelled out and the column it belongs to, each of which ALTER
// SEQUENCE takes as it is; the current value is left where it is. A
// sequence that belongs to no column while `other` does is set free.
std::optional<std::string> sequence_alter_sql(const ObjectSnap& object, const ObjectSnap& other, SqlEngine engine) {
  constexpr std::string_view kCreate = "CREATE SEQUENCE ";
  // Any other engine or shape of text gets no statement, and diff_objects then leaves the sequence
  // to be changed by hand. The final semicolon is required because the insertion below counts on
  // it.
  if (engine != SqlEngine::postgres || !object.definition || !object.definition->starts_with(kCreate) ||
      !object.definition->ends_with(";"))
    return std::nullopt;
  std::string options = object.definition->substr(kCreate.size());
  // Inserts before the last character, the semicolon: "s.q INCREMENT BY 1;" becomes "s.q INCREMENT
  // BY 1 OWNED BY NONE;". Without it, ALTER SEQUENCE would leave the present owner in place.
  if (!owned_by_column(object) && owned_by_column(other)) options.insert(options.size() - 1, " OWNED BY NONE");
  return "ALTER SEQUENCE " + options;
}

}  // namespace

// Builds "key|schema|name|signature", the identity by which source and target objects are paired.
// The signature is part of it, so overloads of a function stay apart; its white space is evened
// out and it is lower-cased in either mode, while schema and name keep their case if
// `case_sensitive` is set. "Add" in "public" with signature "a  INT" gives "Function|public|Add|a
// int". A missing schema equals an empty one.
std::string object_key(const ObjectSnap& object, bool case_sensitive) {
  const auto info = kind_info(object.object.kind);
  const std::string schema = object.object.schema.value_or("");
  std::string signature;
  if (object.object.signature) {
    for (const auto word : white_space_words(*object.object.signature)) {
      if (!signature.empty()) signature += ' ';
      signature += word;
    }
    signature = unicode_lower(signature);
  }
  const auto cased = [&](const std::string& text) { return case_sensitive ? text : unicode_lower(text); };
  return std::string(info ? info->key : "") + "|" + cased(schema) + "|" + cased(object.object.name) + "|" + signature;
}

// Removes differences that don't count as a change: outer white space, leading comments on SQL
// Server, DEFINER clauses on MySQL, final semicolons, runs of white space and the opening verb.
// "ALTER VIEW v AS SELECT 1;" and "create view v  AS SELECT 1" both become "CREATE VIEW v AS
// SELECT 1".
std::string normalize_definition(std::string_view definition, SqlEngine engine) {
  std::string text(engine == SqlEngine::mssql ? without_leading_comments(definition)
                                              : trim_unicode_white_space(definition));
  if (engine == SqlEngine::mysql) {
    while (true) {
      // The search runs on a lowered copy while the erase works on `text`; the offset fits both
      // because ASCII lowering keeps every byte in its place. Each turn removes at least
      // "definer=" itself, so the loop ends.
      const std::string lower = ascii_lowered(text);
      const std::size_t at = lower.find("definer=");
      if (at == std::string::npos) break;
      std::size_t end = at;
      while (end < text.size() && !is_unicode_white_space(decode_utf8_at(text, end).scalar))
        end += decode_utf8_at(text, end).length;
      text.erase(at, end - at);
    }
  }
  std::string_view trimmed = trim_unicode_white_space(text);
  while (trimmed.ends_with(';')) trimmed.remove_suffix(1);
  std::string out;
  for (const auto word : white_space_words(trimmed)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Six is the length of "alter ", the shortest prefix below, so a shorter text can't match any of
  // them.
  if (out.size() < 6) return out;
  // The longer prefixes must come before "create ", or "create or replace view v" would become
  // "CREATE or replace view v" and differ from a plain CREATE.
  for (const std::string_view prefix : {"create or replace ", "create or alter ", "alter ", "create "}) {
    if (starts_with_ignoring_ascii_case(out, prefix)) return "CREATE " + out.substr(prefix.size());
  }
  return out;
}

// Answers a create script that has passed check_object_script, or the reason why there is none.
// The reasons are worded to follow the object's name, as in "view v: its definition couldn't be
// read", because diff_objects joins them that way.
Expected<std::string, std::string> object_create_sql(const ObjectSnap& object, SqlEngine engine, bool create_or_alter) {
  if (!object.definition) return Unexpected<std::string>("its definition couldn't be read");
  // push_create builds a SET statement from this mode, so one that is missing or not plain stops
  // the object here.
  if (mode_bound(object, engine) && (!object.sql_mode || !is_plain_sql_mode(*object.sql_mode)))
    return Unexpected<std::string>("its sql_mode couldn't be read, and what it computes depends on it");
  const Engine dialect = dialect_for(engine).engine;
  auto statement = object_edit_script(*object.definition, object.object, dialect, create_or_alter);
  if (!statement) return Unexpected<std::string>(statement.error().message);
  // Checks the script after object_edit_script has rewritten it, so the text checked is the text
  // that goes into the plan.
  if (auto checked = check_object_script(*statement, dialect); !checked)
    return Unexpected<std::string>(checked.error().message);
  return std::move(*statement);
}

// The DROP comes ready with the snapshot and is only checked here; callers turn the error into a
// note for manual work.
Expected<std::string, std::string> object_drop_sql(const ObjectSnap& object, SqlEngine engine) {
  if (!object.drop_sql) return Unexpected<std::string>("its DROP statement couldn't be built");
  if (auto checked = check_object_script(*object.drop_sql, dialect_for(engine).engine); !checked)
    return Unexpected<std::string>(checked.error().message);
  return *object.drop_sql;
}

// The source is the wanted state and the target is what gets changed. The first loop creates and
// alters, the second drops, and the last adds risks. `include_drops` decides whether drops start
// out selected, not whether they are listed.
std::vector<PlanItem> diff_objects(const std::vector<ObjectSnap>& source, const std::vector<ObjectSnap>& target,
                                   SqlEngine engine, bool include_drops, bool create_or_alter) {
  PlanBuilder builder;
  builder.engine = engine;
  const bool case_sensitive = engine == SqlEngine::postgres;
  std::vector<std::string> target_keys;
  target_keys.reserve(target.size());
  // Runs parallel to `target`, index for index. Tables and synonyms get a key here too, with an
  // empty kind, which is why the searches below test kind_info besides comparing keys.
  for (const auto& object : target) target_keys.push_back(object_key(object, case_sensitive));
  const auto same_definition = [&](const ObjectSnap& a, const ObjectSnap& b) {
    // Two unreadable definitions count as equal and give no item; if just one is unreadable, the
    // object counts as changed.
    if (!a.definition || !b.definition) return !a.definition && !b.definition;
    // On MySQL a different sql_mode is a change even under the same text, but only when both modes
    // are known.
    if (mode_bound(a, engine) && a.sql_mode && b.sql_mode && *a.sql_mode != *b.sql_mode) return false;
    return normalize_definition(*a.definition, engine) == normalize_definition(*b.definition, engine);
  };
  const auto table_of = [](const ObjectSnap& object) {
    // A trigger carries its table's name as its signature, so its item is filed under that table;
    // other objects are filed under their own name.
    if (object.object.kind == ObjectKind::trigger && object.object.signature) return *object.object.signature;
    return object.object.name;
  };
  const auto code = [](std::vector<PlanStatement>& list, MigrationPhase phase, std::uint64_t rank, std::string text) {
    push_raw(list, phase, rank, std::move(text), true);
  };

  for (const auto& object : source) {
    const auto info = kind_info(object.object.kind);
    if (!info) continue;
    const std::string key = object_key(object, case_sensitive);
    std::optional<std::size_t> match;
    // The first target with the same key is taken, so a later duplicate is not compared.
    for (std::size_t index = 0; index < target.size(); ++index) {
      if (kind_info(target[index].object.kind) && target_keys[index] == key) {
        match = index;
        break;
      }
    }
    const std::string what = named(object);
    const bool sequence = object.object.kind == ObjectKind::sequence;
    if (!match) {
      PlanItem& item = new_plan_item(builder, "object:" + key, table_of(object), "object", "create", "+ " + what);
      // A sequence found in the source alone is not created: the up side gets a note with its
      // definition, and there is no down side.
      if (sequence) {
        code(item.up, MigrationPhase::objects, create_rank(*info),
             manual_text(object, "sequences aren't applied by the diff — create it by hand"));
        item.warnings.push_back("sequence " + object_label(object.object) + ": sequences aren't applied by the diff");
      } else if (auto create = object_create_sql(object, engine, create_or_alter); !create) {
        item.warnings.push_back(what + ": " + create.error() + " — not emitted");
        code(item.up, MigrationPhase::objects, create_rank(*info), manual_text(object, create.error()));
      } else {
        push_create(item.up, object, engine, create_rank(*info), std::move(*create));
        auto drop = object_drop_sql(object, engine);
        // The way back from a create is a drop, so it takes the drop phase and the drop rank. If
        // no DROP can be built, the create stays in the plan and the down side holds a comment.
        code(item.down, MigrationPhase::dropObjects, drop_rank(*info),
             drop ? std::move(*drop) : manual_review_comment("revert " + what, drop.error()));
      }
      finish_plan_item(item, engine);
      continue;
    }
    const ObjectSnap& current = target[*match];
    if (same_definition(object, current)) continue;
    PlanItem& item = new_plan_item(builder, "object:" + key, table_of(object), "object", "alter",
                                   "~ " + what + " (definition changed)");
    // Has three states: empty when this isn't a PostgreSQL type or pg_type_change has no answer,
    // an error when the type must be changed by hand, or the steps to run. An empty one falls
    // through to object_create_sql below.
    auto type_change = object.object.kind == ObjectKind::type && engine == SqlEngine::postgres
                           ? pg_type_change(object, current)
                           : std::nullopt;
    if (type_change && *type_change) {
      // A refusal by the guard turns the steps into an error, so the branch for manual changes
      // takes the item.
      if (auto refused = refused_step(**type_change, engine)) type_change = Unexpected<std::string>(*refused);
    }
    const std::optional<std::string> alter = sequence ? sequence_alter_sql(object, current, engine) : std::nullopt;
    // The same call with the two sides swapped: it restores the target's present options. Both
    // directions must be available, or the sequence is left to be changed by hand.
    const std::optional<std::string> revert = sequence ? sequence_alter_sql(current, object, engine) : std::nullopt;
    if (alter && revert) {
      // Not a code object's definition: it runs as any other DDL statement.
      push_raw(item.up, MigrationPhase::objects, create_rank(*info), *alter);
      push_raw(item.down, MigrationPhase::objects, create_rank(*info), *revert);
    } else if (sequence) {
      code(item.up, MigrationPhase::objects, create_rank(*info),
           manual_text(object, "sequence options differ — change them with ALTER SEQUENCE by hand"));
    } else if (type_change && !*type_change) {
      item.warnings.push_back(what + ": " + type_change->error() + " — not emitted");
      code(item.up, MigrationPhase::objects, create_rank(*info), manual_text(object, type_change->error()));
    } else if (type_change) {
      push_type_change(item, **type_change, engine, create_rank(*info));
    } else if (auto create = object_create_sql(object, engine, create_or_alter); !create) {
      item.warnings.push_back(what + ": " + create.error() + " — not emitted");
      code(item.up, MigrationPhase::objects, create_rank(*info), manual_text(object, create.error()));
    } else {
      push_create(item.up, object, engine, create_rank(*info), std::move(*create));
      // Going back means running the target's present definition again, under its own sql_mode. If
      // that can't be built, the change still goes ahead with a comment as its down side.
      auto revert = object_create_sql(current, engine, create_or_alter);
      if (revert)
        push_create(item.down, current, engine, create_rank(*info), std::move(*revert));
      else
        code(item.down, MigrationPhase::objects, create_rank(*info),
             manual_review_comment("revert " + named(current), revert.error()));
      if (object.object.kind == ObjectKind::materializedView) {
        item.warnings.push_back("materialized view " + object_label(object.object) +
                                ": re-created with its data; indexes and grants on it must be re-created");
      }
    }
    finish_plan_item(item, engine);
  }

  // Looks for target objects whose key no source object has; those the first loop matched are
  // found again here and skipped.
  for (std::size_t index = 0; index < target.size(); ++index) {
    const ObjectSnap& object = target[index];
    const auto info = kind_info(object.object.kind);
    if (!info) continue;
    bool keyed = false;
    for (const auto& wanted : source) {
      if (kind_info(wanted.object.kind) && object_key(wanted, case_sensitive) == target_keys[index]) {
        keyed = true;
        break;
      }
    }
    if (keyed) continue;
    const std::string what = named(object);
    PlanItem& item =
        new_plan_item(builder, "object:" + target_keys[index], table_of(object), "object", "drop", "- " + what);
    // The drop is listed in either case, so it can still be chosen when drops aren't included.
    item.selected = include_drops;
    // A sequence is not dropped even if the item is selected: its up side is a comment.
    if (object.object.kind == ObjectKind::sequence) {
      code(item.up, MigrationPhase::dropObjects, drop_rank(*info),
           manual_review_comment("sequence " + object_label(object.object), "sequences aren't dropped by the diff"));
    } else if (auto drop = object_drop_sql(object, engine); !drop) {
      item.warnings.push_back(what + ": " + drop.error() + " — not emitted");
      code(item.up, MigrationPhase::dropObjects, drop_rank(*info), manual_review_comment(what, drop.error()));
    } else {
      // The drop's way back is a create, so it goes into the objects phase with the create rank.
      // For a materialized view the item also records what is lost.
      code(item.up, MigrationPhase::dropObjects, drop_rank(*info), std::move(*drop));
      auto create = object_create_sql(object, engine, create_or_alter);
      if (create)
        push_create(item.down, object, engine, create_rank(*info), std::move(*create));
      else
        code(item.down, MigrationPhase::objects, create_rank(*info),
             manual_review_comment("revert " + what, create.error()));
      if (object.object.kind == ObjectKind::materializedView)
        item.lossy = "materialized view " + object_label(object.object) + " comes back and must be refreshed";
    }
    finish_plan_item(item, engine);
  }

  // Runs after finish_plan_item and passes over items marked manual. The materialized view is
  // recognised by the words in its summary, which come from kind_info, so a new wording there must
  // be matched here. Drops are tested first because the summary of a dropped materialized view has
  // those words too.
  for (auto& item : builder.items) {
    if (item.manual) continue;
    if (item.action == "drop")
      add_risk(item, "Drops the object; anything that calls or reads it fails until it is back.");
    else if (item.summary.find("materialized view") != std::string::npos)
      add_risk(item,
               "Drops and re-creates the materialized view with its data (indexes and grants on it must be "
               "re-created); dependent views block the DROP.");
    else
      add_risk(item,
               "Replaces the definition; views, routines or applications that depend on its columns or signature "
               "may need changing.");
  }
  return std::move(builder.items);
}

}  // namespace pelmar
