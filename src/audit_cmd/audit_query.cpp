/*
 * Decides which audit records a view shows, cuts them into pages and writes them out as CSV.
 * filter_matches judges one record and uses the helpers above it for the actor and free-text
 * tests. audit_page and export_audit_csv take their list as given and neither filter nor sort it.
 * Nothing is kept between calls.
 */
#include "audit_cmd/audit_query.hpp"

#include <algorithm>

#include "impexp/csv_cell.hpp"
#include "records/record_fields.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace {

// A wanted actor matches itself or a longer name that goes on with a colon: ai matches ai and
// ai:bob but not aide. The size test must come before the index.
bool actor_matches(std::string_view wanted, std::string_view actor) {
  return actor == wanted || (actor.starts_with(wanted) && actor.size() > wanted.size() && actor[wanted.size()] == ':');
}

// Name, action, statement, detail, error and actor, lower-cased, one a line.
std::string searchable_text(const Record& record) {
  std::string text;
  auto add = [&text](const std::optional<std::string>& field) {
    if (!field) return;
    // The line feed keeps a search word, which holds no white space, from matching across two
    // fields.
    if (!text.empty()) text += '\n';
    text += *field;
  };
  add(record.name);
  add(record.action);
  add(record.sql);
  add(record.detail);
  add(record.error);
  add(record.actor);
  return unicode_lower(text);
}

// Every word must occur, in any order and field, even inside a longer word.
bool text_matches(std::string_view wanted, const Record& record) {
  const std::string words_text = unicode_lower(wanted);
  const std::string haystack = searchable_text(record);
  return std::ranges::all_of(white_space_words(words_text),
                             [&haystack](std::string_view word) { return haystack.find(word) != std::string::npos; });
}

std::string number_cell(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

bool filter_matches(const Filter& filter, const Record& record) {
  if (filter.connection_id && record.connection_id != filter.connection_id) return false;
  if (filter.actor && !filter.actor->empty() && !actor_matches(*filter.actor, record.actor)) return false;
  if (filter.audit_class && record.audit_class != *filter.audit_class) return false;
  if (filter.outcome && record.outcome != *filter.outcome) return false;
  if (filter.production_only && !record.is_production) return false;
  // from is included and to excluded, so adjoining ranges don't share a record.
  if (filter.from && !filter.from->empty() && record.ts < *filter.from) return false;
  if (filter.to && !filter.to->empty() && !(record.ts < *filter.to)) return false;
  if (filter.text && !is_blank(*filter.text) && !text_matches(*filter.text, record)) return false;
  return true;
}

AuditPage audit_page(std::vector<Record> records, std::optional<std::uint64_t> offset,
                     std::optional<std::uint64_t> limit) {
  const std::uint64_t take = std::clamp<std::uint64_t>(limit.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  // Holding the offset to the list's size keeps the iterators in range: of 450 records, offset 400
  // with limit 200 gives the last 50, and offset 900 an empty page whose total is still 450.
  const std::uint64_t skip = std::min<std::uint64_t>(offset.value_or(0), records.size());
  AuditPage page;
  page.total = records.size();
  const auto first = records.begin() + static_cast<std::ptrdiff_t>(skip);
  const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(take, records.size() - skip));
  page.records.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  return page;
}

std::string export_audit_csv(const std::vector<Record>& records) {
  std::string csv =
      "seq,time,actor,connection,production,engine,action,class,outcome,rows,duration_ms,sql,detail,"
      "error,hash\r\n";
  for (const Record& record : records) {
    // The order must follow the header line. An absent value gives an empty cell, so a missing row
    // count differs from 0.
    const std::string cells[] = {
        std::to_string(record.seq),
        record.ts,
        record.actor,
        record.name.value_or(""),
        record.is_production ? "true" : "false",
        record.engine ? std::string(record::enum_name(*record.engine)) : std::string(),
        record.action,
        std::string(record::enum_name(record.audit_class)),
        std::string(record::enum_name(record.outcome)),
        number_cell(record.rows),
        std::to_string(record.duration_ms),
        record.sql.value_or(""),
        record.detail.value_or(""),
        record.error.value_or(""),
        record.hash.value_or(""),
    };
    bool first = true;
    for (const std::string& cell : cells) {
      if (!first) csv += ',';
      first = false;
      csv += csv_escape_cell(cell);
    }
    csv += "\r\n";
  }
  return csv;
}

}  // namespace pelmar::audit
