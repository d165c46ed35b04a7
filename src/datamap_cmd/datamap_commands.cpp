/*
 * Implements the data map's commands as free functions, which datamap_commands binds to command
 * names and arguments. A typical handler gets a map frame for the calling window, checks its
 * target against that map, then works through the managed MapStore or the frame's driver, and
 * returns the error of a failed step. Several handlers that read rows load a column gate from the
 * frame first and pass it to the reads. Stored links and cached maps are shared state: a changed
 * link has to be followed by invalidating the connection's maps, and a changed domain by an event
 * to the windows.
 */
#include "datamap_cmd/datamap_commands.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "datamap/ids.hpp"
#include "datamap/map_store.hpp"
#include "datamap/vfk.hpp"
#include "datamap_cmd/deletion_plan.hpp"
#include "datamap_cmd/domains.hpp"
#include "datamap_cmd/impact.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/pii_scan.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "datamap_cmd/subject.hpp"
#include "datamap_cmd/suggest.hpp"
#include "datamap_cmd/touches.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "library/library_state.hpp"
#include "records/datamap_requests.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Row = std::map<std::string, nlohmann::json>;

constexpr std::string_view kNoteTarget = "Notes go on a table, view or column of this database.";

// The kept map itself: a copy for the reply would hold a wide catalog's map twice.
Result<SharedDataMap> datamap_graph(std::string id, std::optional<bool> refresh, CallingWindow window, AppHandle& app) {
  // A missing refresh argument counts as false, the value that the other handlers here pass
  // outright.
  auto frame = map_for_command(window, app, id, refresh.value_or(false));
  if (!frame) return fail(std::move(frame).error());
  return std::move(frame->map);
}

// The structure read on the blocking pool, given up at the limit.
Result<std::vector<MapColumnInfo>> datamap_columns(std::string id, std::string node, CallingWindow window,
                                                   AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The node is checked against the map before the driver is asked for anything, so an id that
  // names no table of this map ends here.
  auto table = find_table_node(*frame->map, node);
  if (!table) return fail(std::move(table).error());
  // A table without an entry in the map's column lists gets an empty list, and the filter below
  // then leaves no column in the reply.
  const auto listed = frame->map->columns.find(node);
  const std::vector<std::string> known =
      listed == frame->map->columns.end() ? std::vector<std::string>{} : listed->second;
  auto structure = structure_within(app.runtime(), frame->connection.driver, std::move(*table), kMapReadLimit,
                                    "reading the table's columns timed out");
  if (!structure) return fail(std::move(structure).error());
  std::vector<MapColumnInfo> columns;
  for (const StructColumn& column : structure->columns) {
    // A column is returned when both the fresh structure and the map's list have it, in the
    // structure's order. With id and name in the map and id, name and total in the structure, the
    // reply holds id and name.
    if (std::ranges::find(known, column.name) == known.end()) continue;
    columns.push_back(
        {column.name, column.data_type, column.nullable, column.is_pk, column.foreign_key, column.comment});
  }
  return columns;
}

Result<SampleResult> datamap_sample(std::string id, std::string node, CallingWindow window, AppHandle& app) {
  auto frame = map_for_read(window, app, id);
  if (!frame) return fail(std::move(frame).error());
  return sample_in_one_read(app, *frame, node, kMapReadLimit);
}

// Notes come from the store alone, so listing them needs neither a map nor the calling window.
Result<std::vector<ObjectNote>> datamap_notes(std::string id, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  return load_notes(store->get(), id);
}

// Column notes need the column in its table's list; other notes any node of the map.
bool note_target_in_map(const DataMap& map, std::string_view node) {
  auto parsed = parse_node_id(node);
  if (!parsed) return false;
  // A column's id is turned into the id of its table, because the map keeps columns as name lists
  // under table ids. The column must then be in that list; finding the table alone is not enough.
  if (parsed->letter == 'c') {
    if (!parsed->column) return false;
    const auto listed = map.columns.find(node_id(NodeKind::table, parsed->schema, parsed->name));
    return listed != map.columns.end() && std::ranges::find(listed->second, *parsed->column) != listed->second.end();
  }
  // Other ids are compared whole with the ids of the map's nodes, so an id that parses but has no
  // node is refused.
  return std::ranges::find(map.nodes, node, &MapNode::id) != map.nodes.end();
}

Result<ObjectNote> datamap_note_save(std::string id, ObjectNote note, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The target is checked before the store is fetched, so a refused note leaves nothing behind.
  if (!note_target_in_map(*frame->map, note.node)) return fail(AppError::query(std::string(kNoteTarget)));
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  return upsert_note(store->get(), id, std::move(note));
}

Result<void> datamap_note_delete(std::string id, std::string note, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  return delete_note(store->get(), id, note);
}

Result<std::vector<VfkWithStatus>> datamap_vfks(std::string id, CallingWindow window, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  auto links = load_vfks(store->get(), id);
  if (!links) return fail(std::move(links).error());
  std::vector<VfkWithStatus> listed;
  // Without stored links the answer is an empty list straight away, and no map has to be obtained
  // for it.
  if (links->empty()) return listed;
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  for (VirtualFk& link : *links) {
    // An empty result from the check means that the link fits the current map. A link that doesn't
    // fit stays in the list with the reason as its status, so it can still be seen and deleted.
    // The check has to come before the link is moved into the list.
    std::optional<std::string> missing = check_virtual_fk(link, *frame->map);
    LinkStatus status = missing ? LinkStatus{LinkStatus::Missing{std::move(*missing)}} : LinkStatus{LinkStatus::Ok{}};
    listed.emplace_back(std::move(link), std::move(status));
  }
  return listed;
}

Result<VirtualFk> datamap_vfk_save(std::string id, VirtualFk vfk, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The check that gives a listed link its status decides here whether the link may be saved, and
  // its text becomes the error.
  if (auto broken = check_virtual_fk(vfk, *frame->map)) return fail(AppError::query(std::move(*broken)));
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  // The link is stored before the cached maps are dropped. In the reverse order, a map built in
  // between would be cached without the new link and stay in use.
  auto saved = upsert_vfk(store->get(), id, std::move(vfk));
  if (!saved) return fail(std::move(saved).error());
  // Declared links are edges of every built map.
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  return saved;
}

Result<void> datamap_vfk_delete(std::string id, std::string vfk, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  // A failed delete returns before the cache is touched. After a successful one the connection's
  // maps are invalidated, since they may still hold the link as an edge; an app without a MapCache
  // has nothing to drop.
  auto deleted = delete_vfk(store->get(), id, vfk);
  if (!deleted) return deleted;
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  return {};
}

Result<std::vector<VfkReference>> datamap_vfk_referencing(std::string id, TableInfo table, Row row,
                                                          CallingWindow window, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  auto links = load_vfks(store->get(), id);
  if (!links) return fail(std::move(links).error());
  // A connection without stored links is answered before a map or a gate is loaded.
  if (links->empty()) return std::vector<VfkReference>{};
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  // Links are matched by the parent's full node id, built from the schema and name of the given
  // table. The schema is part of the comparison, so the same name under another schema doesn't
  // match.
  const std::string parent = node_id(NodeKind::table, table.schema, table.name);
  std::erase_if(*links, [&](const VirtualFk& link) { return link.parent != parent; });
  // The row's map of column names to values becomes a JSON object, from which the queries take the
  // key values.
  const nlohmann::json values(row);
  const Engine engine = frame->connection.config.engine;
  const std::vector<ReferencingQuery> queries = referencing_queries(*links, *frame->map, *gate, engine, table, values);
  // When no link yields a query, the answer is an empty list and no rows are read. Otherwise the
  // gate used to build the queries also goes to the counting reads.
  if (queries.empty()) return std::vector<VfkReference>{};
  return count_vfk_references(map_reads(app, *frame, *gate), *gate, queries);
}

Result<std::vector<Domain>> datamap_domains(std::string id, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  return load_domains(store->get(), id);
}

// Every window reloads the connection's domains when it holds them.
void announce_domains(AppHandle& app, std::string_view id) {
  app.shell().emit_all(kDomainsEvent, nlohmann::json{{"connectionId", id}});
}

Result<Domain> datamap_domain_save(std::string id, Domain domain, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The check takes the domain over and hands one back; that returned domain is what gets saved,
  // not the argument as it came in.
  auto checked = check_domain(std::move(domain), frame->map->nodes);
  if (!checked) return fail(std::move(checked).error());
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  auto saved = upsert_domain(store->get(), id, std::move(*checked), current_user_name());
  if (!saved) return fail(std::move(saved).error());
  // The event goes out after the store has accepted the change, so a window that reloads on it
  // finds the new state. A failed save returns earlier and announces nothing.
  announce_domains(app, id);
  return saved;
}

Result<void> datamap_domain_delete(std::string id, std::string domain, AppHandle& app) {
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  // As with saving, a failed delete returns its error without an event, and the windows keep what
  // they show.
  auto deleted = delete_domain(store->get(), id, domain);
  if (!deleted) return deleted;
  announce_domains(app, id);
  return {};
}

Result<std::vector<Domain>> datamap_domain_suggest(std::string id, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The stored domains are read through the listing command's own function and given to the
  // suggestion together with the map.
  auto domains = datamap_domains(id, app);
  if (!domains) return fail(std::move(domains).error());
  return suggest_domains(*frame->map, *domains);
}

Result<std::vector<ContractLink>> datamap_contracts(std::string id, std::optional<std::string> domain,
                                                    CallingWindow window, AppHandle& app) {
  auto domains = datamap_domains(id, app);
  if (!domains) return fail(std::move(domains).error());
  // A contract joins two domains, so with none or one stored the answer is empty and the map isn't
  // needed. This counts stored domains, whether accepted or not; acceptance is left to
  // find_contracts.
  if (domains->size() < 2) return std::vector<ContractLink>{};
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  std::vector<ContractLink> contracts = find_contracts(*frame->map, *domains);
  // The filter keeps a contract when either side has the given name, ignoring ASCII case: "sales"
  // keeps Sales to Customers as well as Customers to Sales. Without the argument the list stays
  // whole, and a name that matches no side leaves it empty.
  if (domain) {
    std::erase_if(contracts, [&](const ContractLink& contract) {
      return !equals_ignoring_ascii_case(contract.from_domain, *domain) &&
             !equals_ignoring_ascii_case(contract.to_domain, *domain);
    });
  }
  return contracts;
}

Result<ObjectImpact> datamap_impact(std::string id, std::string node, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  return object_impact(app, *frame, node);
}

Result<std::vector<PiiFinding>> datamap_pii_scan(std::string id, std::optional<std::vector<std::string>> tables,
                                                 CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The model as the catalog is now, not as the map build saw it.
  frame->catalog_slot = kept_policy_cache(app, frame->connection.config, frame->connection.driver, kMapReadLimit);
  // The slot has to be replaced before the gate is loaded, because load_column_gate works from the
  // frame.
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  // The optional table list is passed on as it came, so a missing list stays distinct from an
  // empty one.
  return scan_pii(app.runtime(), tables, *frame->connection.driver, *gate, *frame->map, frame->connection.config.engine,
                  map_reads(app, *frame, *gate).stays_inside);
}

Result<TouchesResult> datamap_touches(std::string id, std::string node, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The Library is looked up as a pointer and passed on as it is, whereas a missing MapStore is an
  // error in the handlers that need one.
  return touches_report(app.runtime(), *frame->connection.driver, recent_history_for_map(app, id), *frame->map, node,
                        app.states().find<Library>(), frame->connection.config.engine);
}

// The report of where the subject's data lives, with the personal-data columns of its tables.
Result<SubjectReport> subject_scan(const MapFrame& frame, AppHandle& app, const FollowStart& start) {
  auto gate = load_column_gate(app, frame);
  if (!gate) return fail(std::move(gate).error());
  const Engine engine = frame.connection.config.engine;
  const ReadGate stays_inside = map_reads(app, frame, *gate).stays_inside;
  auto report =
      subject_report(app.runtime(), frame.connection.driver, *gate, *frame.map, start, engine, false, stays_inside);
  if (!report) return fail(std::move(report).error());
  // The personal-data scan is limited to the tables that the report found, not the whole map.
  std::vector<std::string> nodes;
  for (const ImpactStep& step : report->tables) nodes.push_back(step.node);
  auto findings = scan_pii(app.runtime(), nodes, *frame.connection.driver, *gate, *frame.map, engine, stays_inside);
  // A failed scan doesn't fail the report. The tables already found are kept, and the gap is
  // written into not_checked so that the reader can tell "not scanned" from "nothing found".
  if (findings)
    merge_pii_columns(*report, *findings);
  else
    report->not_checked.emplace_back("personal-data columns: the scan couldn't run");
  return report;
}

Result<SubjectReport> datamap_subject(std::string id, FollowStart start, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto report = subject_scan(*frame, app, start);
  if (!report) return fail(std::move(report).error());
  // The scan leaves held_back to this caller, which works it out from the finished report and the
  // map.
  report->held_back = held_back_tables(*frame->map, *report);
  return report;
}

// The script is only handed out: the user reviews and runs it.
Result<std::string> datamap_deletion_plan(std::string id, FollowStart start, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // The subject is scanned anew for the plan; an earlier datamap_subject reply isn't reused, so
  // the script follows the data as this call finds it.
  auto report = subject_scan(*frame, app, start);
  if (!report) return fail(std::move(report).error());
  return deletion_plan(frame->connection.config.engine, *frame->map, *report);
}

}  // namespace

// Binds each command name to its handler. The entries after the handler follow its parameter
// order: arg for a required value, opt for a std::optional one, then window() and app() where the
// handler takes them. The quoted argument names are what callers send, so renaming one changes the
// command's interface even though the C++ parameter is unaffected.
std::vector<CommandSpec> datamap_commands() {
  using namespace command;
  return {
      task("datamap_graph", &datamap_graph, arg<std::string>("id"), opt<bool>("refresh"), window(), app()),
      task("datamap_columns", &datamap_columns, arg<std::string>("id"), arg<std::string>("node"), window(), app()),
      task("datamap_sample", &datamap_sample, arg<std::string>("id"), arg<std::string>("node"), window(), app()),
      task("datamap_notes", &datamap_notes, arg<std::string>("id"), app()),
      task("datamap_note_save", &datamap_note_save, arg<std::string>("id"), arg<ObjectNote>("note"), window(), app()),
      task("datamap_note_delete", &datamap_note_delete, arg<std::string>("id"), arg<std::string>("note"), app()),
      task("datamap_vfks", &datamap_vfks, arg<std::string>("id"), window(), app()),
      task("datamap_vfk_save", &datamap_vfk_save, arg<std::string>("id"), arg<VirtualFk>("vfk"), window(), app()),
      task("datamap_vfk_delete", &datamap_vfk_delete, arg<std::string>("id"), arg<std::string>("vfk"), app()),
      task("datamap_vfk_referencing", &datamap_vfk_referencing, arg<std::string>("id"), arg<TableInfo>("table"),
           arg<Row>("row"), window(), app()),
      task("datamap_domains", &datamap_domains, arg<std::string>("id"), app()),
      task("datamap_domain_save", &datamap_domain_save, arg<std::string>("id"), arg<Domain>("domain"), window(), app()),
      task("datamap_domain_delete", &datamap_domain_delete, arg<std::string>("id"), arg<std::string>("domain"), app()),
      task("datamap_domain_suggest", &datamap_domain_suggest, arg<std::string>("id"), window(), app()),
      task("datamap_contracts", &datamap_contracts, arg<std::string>("id"), opt<std::string>("domain"), window(),
           app()),
      task("datamap_impact", &datamap_impact, arg<std::string>("id"), arg<std::string>("node"), window(), app()),
      task("datamap_pii_scan", &datamap_pii_scan, arg<std::string>("id"), opt<std::vector<std::string>>("tables"),
           window(), app()),
      task("datamap_deletion_plan", &datamap_deletion_plan, arg<std::string>("id"), arg<FollowStart>("start"), window(),
           app()),
      task("datamap_subject", &datamap_subject, arg<std::string>("id"), arg<FollowStart>("start"), window(), app()),
      task("datamap_touches", &datamap_touches, arg<std::string>("id"), arg<std::string>("node"), window(), app()),
  };
}

}  // namespace pelmar
