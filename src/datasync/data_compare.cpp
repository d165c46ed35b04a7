/*
 * Compares two tables row by row in bounded chunks and, when all differences could be kept, writes
 * the SQL that makes the target match the source. compare_tables_chunked() drives it: it pairs up
 * the columns, counts both tables, starts one SessionSide per table and hands both to
 * match_chunks(). Each SessionSide runs its SELECT on a blocking task and passes row batches
 * through a bounded channel, and spent batches travel back to be refilled. match_chunks() takes
 * equal or aligned chunks by short cuts and otherwise parks rows without a partner in a table per
 * side. What is still parked at the end exists on one side only, and build_sync_script() turns it
 * into inserts and deletes, and the differing pairs into updates.
 */
#include "datasync/data_compare.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/cell_values.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "impexp/bulk/import_values.hpp"
#include "jobs/job_context.hpp"
#include "records/table_structure.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/geometry_text.hpp"
#include "sql_text/pg_money_columns.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Rows = std::vector<CompareRow>;

// Result events waiting per session.
constexpr std::size_t kEventsWaiting = 8;
// Spent batches kept per side for their reader: a default chunk's worth.
constexpr std::size_t kSpentBatchesKept = 64;

AppError compare_error(std::string message) { return AppError::query(std::move(message)); }

// ---------------------------------------------------------------- matching --

// A chunk as the batches it was read in, so that each batch can go back to
// its reader to be refilled once its rows are done with.
using Chunk = std::vector<Rows>;

// Counts rows, not batches: two chunks with equal rows may be split into batches quite
// differently.
std::size_t chunk_size(const Chunk& chunk) {
  std::size_t rows = 0;
  for (const Rows& batch : chunk) rows += batch.size();
  return rows;
}

// Rows are fed one by one in reading order, so the borders between batches leave no trace in the
// digest.
std::uint64_t digest_of(const Chunk& chunk) {
  ChunkDigest digest;
  for (const Rows& batch : chunk) {
    for (const CompareRow& row : batch) digest.add_row(row);
  }
  return digest.finish();
}

bool rows_identical(const CompareRow& a, const CompareRow& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (!identical_values(a[index], b[index])) return false;
  }
  return true;
}

// A chunk's rows one after another, across its batches.
class ChunkCursor {
 public:
  // Keeps a reference: the chunk must outlive the cursor and must not gain or lose batches while
  // it is walked.
  explicit ChunkCursor(Chunk& chunk) : chunk_(chunk) {}
  // Returns null at the end, and again on each later call. The pointer is to the row in its batch,
  // so a caller may move the row's cells out through it.
  CompareRow* next() {
    // A loop rather than a single test, so that empty batches are stepped over as well.
    while (batch_ < chunk_.size() && row_ == chunk_[batch_].size()) {
      ++batch_;
      row_ = 0;
    }
    return batch_ == chunk_.size() ? nullptr : &chunk_[batch_][row_++];
  }

 private:
  Chunk& chunk_;
  std::size_t batch_ = 0;
  std::size_t row_ = 0;
};

// Walks the two chunks row beside row while `same` holds; whether both ended together.
template <class Same>
bool rows_side_by_side(Chunk& a, Chunk& b, Same same) {
  ChunkCursor left(a);
  ChunkCursor right(b);
  while (true) {
    CompareRow* one = left.next();
    CompareRow* other = right.next();
    // With at least one side at its end the pointers are equal only if both are null. So 3 rows
    // beside 4 give false even when the first 3 pairs all satisfied `same`.
    if (one == nullptr || other == nullptr) return one == other;
    if (!same(*one, *other)) return false;
  }
}

// Whether the two chunks hold the same rows value for value, whatever their
// batches: then their digests are equal without being computed.
bool chunks_identical(Chunk& a, Chunk& b) { return rows_side_by_side(a, b, rows_identical); }

bool keys_identical(const CompareRow& a, const CompareRow& b, std::size_t key_count) {
  // Rows shorter than the key count as unaligned here, which also keeps the loop inside both rows;
  // match_rows() then reports them as an error.
  if (a.size() < key_count || b.size() < key_count) return false;
  for (std::size_t index = 0; index < key_count; ++index) {
    if (!identical_values(a[index], b[index])) return false;
  }
  return true;
}

// Whether every row's partner is the row beside it: the same keys, value for
// value, in the same places, and no key twice on the source side (a key the
// pending table would refuse). Then the rows need no key texts and no table:
// the common case of one engine on both sides with values changed in place.
bool keys_aligned(Chunk& source, Chunk& target, std::size_t key_count) {
  const auto same_keys = [key_count](const CompareRow& a, const CompareRow& b) {
    return keys_identical(a, b, key_count);
  };
  // This also covers chunks of unequal length, so the caller needs no row count test of its own
  // before calling.
  if (!rows_side_by_side(source, target, same_keys)) return false;
  // The source's keys are enough, since the target's were just found identical. Sorting puts equal
  // hashes side by side, so one pass over neighbours finds a repeated key without keeping the key
  // texts.
  std::vector<std::size_t> hashes;
  hashes.reserve(chunk_size(source));
  ChunkCursor rows(source);
  while (const CompareRow* row = rows.next()) hashes.push_back(std::hash<std::string>{}(row_key_text(*row, key_count)));
  std::ranges::sort(hashes);
  // Two keys of one hash may still differ: the pending table then tells them apart.
  return std::ranges::adjacent_find(hashes) == hashes.end();
}

// One table's state during the matching: rows read ahead, rows waiting for a partner, and batches
// on their way back to the reader.
struct Side {
  explicit Side(RowBatchSource& from) : source(from) {}

  RowBatchSource& source;
  // Batches read but not yet handed out in a chunk. The front one may have lost its first rows to
  // the chunk before.
  std::deque<Rows> buffer;
  // The number of rows in `buffer`, kept in step by next_chunk() so that it needn't be summed on
  // each pass.
  std::size_t buffered = 0;
  bool ended = false;
  // Rows by key text that have met no partner so far. A key waits on one side at most:
  // match_rows() looks in the other side's table before it files a row here.
  std::unordered_map<std::string, CompareRow> pending;
  // Batches done with; one goes back to the reader for every batch read, so
  // its cells are refilled in place instead of being freed here and made
  // anew there.
  std::vector<Rows> spent;

  // Returns exactly `chunk_rows` rows, or fewer once the reader has ended; an empty chunk
  // therefore means that this side is used up. Reader batches needn't fit the chunk size.
  Result<Chunk> next_chunk(std::size_t chunk_rows) {
    while (buffered < chunk_rows && !ended) {
      if (!spent.empty()) {
        source.give_back(std::move(spent.back()));
        spent.pop_back();
      }
      auto batch = source.next_batch();
      if (!batch) return fail(std::move(batch).error());
      // An absent batch is the end of the rows. It is remembered in `ended`, so the reader isn't
      // asked again.
      if (!*batch) {
        ended = true;
        break;
      }
      // An empty batch isn't the end; adding it to the buffer would gain nothing.
      if ((*batch)->empty()) continue;
      buffered += (*batch)->size();
      buffer.push_back(std::move(**batch));
    }
    Chunk chunk;
    std::size_t taken = 0;
    while (taken < chunk_rows && !buffer.empty()) {
      Rows& front = buffer.front();
      const std::size_t wanted = chunk_rows - taken;
      // A batch that fits is moved over whole, without touching its rows. With 1000 rows wanted
      // and batches of 600 and 600, the first goes this way and leaves 400 wanted for the second.
      if (front.size() <= wanted) {
        taken += front.size();
        chunk.push_back(std::move(front));
        buffer.pop_front();
        continue;
      }
      // The batch reaches past the chunk: its first rows go, the rest wait.
      const auto cut = front.begin() + static_cast<std::ptrdiff_t>(wanted);
      chunk.emplace_back(std::make_move_iterator(front.begin()), std::make_move_iterator(cut));
      // The moved rows are dropped from the front, so the next chunk starts with the first row not
      // yet handed out: in the example 200 rows stay, and `buffered` falls from 1200 to 200.
      front.erase(front.begin(), cut);
      taken += wanted;
    }
    buffered -= taken;
    return chunk;
  }

  // Called once a chunk's rows have been compared or moved into `pending`. The batches keep their
  // row objects, moved from or not, for the reader to fill again.
  void done_with(Chunk& chunk) {
    for (Rows& batch : chunk) {
      // Batches beyond the cap are freed by the clear() below, so the store can't grow with the
      // chunk size.
      if (spent.size() == kSpentBatchesKept) break;
      spent.push_back(std::move(batch));
    }
    chunk.clear();
  }
};

// Moves the rows out only when they are kept as an example.
void compare_row_pair(CompareRow& source, CompareRow& target, std::size_t key_count, std::size_t max_diffs,
                      CompareCounts& counts) {
  // Starts behind the key columns, whose match made the two rows partners. The indexes count from
  // the row's start, keys included, and build_sync_script() uses them directly on the column list.
  auto differing = differing_columns(source, target, key_count, std::min(source.size(), target.size()));
  if (differing.empty()) return;
  // Counted before the limit is tested, so the total stays right when examples are dropped: with
  // `max_diffs` 2 and three differing pairs, `different` is 3, two pairs are kept and `truncated`
  // is set.
  ++counts.different;
  if (counts.different_rows.size() < max_diffs) {
    counts.different_rows.push_back(RowDiff{std::move(source), std::move(target), std::move(differing)});
  } else {
    counts.truncated = true;
  }
}

// Takes each row's partner out of the other side's pending table, or files
// the row in its own.
Result<void> match_rows(Chunk& chunk, Side& own, Side& other, bool rows_are_source, std::size_t key_count,
                        std::size_t max_diffs, CompareCounts& counts) {
  // For source 1, 2 then 3, 4 and target 2, 3 then 4, 5: the first source chunk files 1 and 2, the
  // first target chunk takes 2 out and files 3, the second source chunk takes 3 and files 4, the
  // second target chunk takes 4 and files 5. What remains is 1, only in the source, and 5, only in
  // the target.
  for (Rows& batch : chunk) {
    for (CompareRow& row : batch) {
      if (row.size() < key_count) return fail(AppError::internal("short row"));
      // The tables are looked up by text, so a key must give the same text on both sides for its
      // rows to meet.
      std::string key = row_key_text(row, key_count);
      if (auto partner = other.pending.find(key); partner != other.pending.end()) {
        // Moved out first, because the erase destroys the entry that holds the row.
        CompareRow waiting = std::move(partner->second);
        other.pending.erase(partner);
        // compare_row_pair() must get the source row first whichever side waited: the script later
        // takes new values from the source and old ones from the target.
        if (rows_are_source) {
          compare_row_pair(row, waiting, key_count, max_diffs, counts);
        } else {
          compare_row_pair(waiting, row, key_count, max_diffs, counts);
        }
        continue;
      }
      // try_emplace() inserts nothing when the key is already there, which means that an earlier
      // row of the same side with this key is still waiting.
      if (!own.pending.try_emplace(std::move(key), std::move(row)).second) {
        return fail(compare_error(std::string("The key columns aren't unique in the ") +
                                  (rows_are_source ? "source" : "target") + " table: choose a unique key."));
      }
    }
  }
  return {};
}

// Compares each row with the one beside it (keys_aligned holds); the rows
// stay in their batches to be refilled unless kept as an example.
void compare_aligned(Chunk& source, Chunk& target, std::size_t key_count, std::size_t max_diffs,
                     CompareCounts& counts) {
  // The second cursor is followed without a null test. That holds only because keys_aligned() has
  // proved both chunks to be equally long.
  ChunkCursor sources(source);
  ChunkCursor targets(target);
  while (CompareRow* row = sources.next()) compare_row_pair(*row, *targets.next(), key_count, max_diffs, counts);
}

// The leftovers ascending by key text; at most `max_diffs` are kept.
Rows sorted_leftovers(std::unordered_map<std::string, CompareRow>& pending, std::size_t max_diffs, bool& truncated) {
  // The map has no useful order, so the entries are moved into a vector and sorted there. The
  // order is that of the key texts: "10" comes before "9".
  std::vector<std::pair<std::string, CompareRow>> entries(std::make_move_iterator(pending.begin()),
                                                          std::make_move_iterator(pending.end()));
  // The rows were moved from, so the table is emptied. A caller that needs the number of leftovers
  // must read it before this call.
  pending.clear();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The flag is only ever raised here: the caller passes the same one for both sides, and an
  // earlier cut must not be forgotten.
  if (entries.size() > max_diffs) truncated = true;
  Rows rows;
  for (std::size_t index = 0; index < entries.size() && index < max_diffs; ++index) {
    rows.push_back(std::move(entries[index].second));
  }
  return rows;
}

// ------------------------------------------------------------ side reader --

// One side's read: the read transaction, the statement and the closing
// statement run on a blocking task; its rows arrive through a bounded
// channel. Only the first result set counts.
class SessionSide final : public RowBatchSource {
 public:
  SessionSide(TaskRuntime& runtime, std::unique_ptr<SqlSession> session, SqlEngine engine, std::string sql)
      : session_(std::move(session)), channel_(make_result_channel(kEventsWaiting)) {
    // Two values the window shows alike are compared by what they are.
    session_->read_exact_values();
    // The closure shares a holder instead of owning the sender, and the task takes the sender out
    // on its first line.
    auto sender = std::make_shared<std::optional<ResultSender>>(std::move(channel_.sender));
    // A plain pointer: the session stays owned by this object, so the task must have finished
    // before the session is given away or destroyed. stop() sees to that.
    SqlSession* session_ptr = session_.get();
    const TransactionWords words = transaction_words(engine);
    outcome_ = std::make_shared<Outcome>();
    task_ = runtime.spawn_blocking([sender, session_ptr, words, sql = std::move(sql), outcome = outcome_] {
      ResultSender stream = std::move(**sender);
      // Empties the holder, so that the sender lives on only in `stream` and goes with it, also on
      // the early return below. next_batch() reads until receive() comes back empty.
      sender->reset();
      if (auto opened = run_for_effect(*session_ptr, words.begin); !opened) {
        // `closed` stays false here, so release() hands the session to a rollback although no
        // SELECT ever ran.
        outcome->opening = std::move(opened).error();
        return;
      }
      // A failed run doesn't return: the transaction was opened and the closing statement below
      // must still be tried.
      if (auto ran = session_ptr->run(sql, std::move(stream)); !ran) outcome->run = std::move(ran).error();
      outcome->closed = static_cast<bool>(run_for_effect(*session_ptr, words.end));
    });
  }
  SessionSide(const SessionSide&) = delete;
  SessionSide& operator=(const SessionSide&) = delete;
  // Waits for the task, which still uses the session through a plain pointer. It does no rollback;
  // that is up to release().
  ~SessionSide() override { stop(); }

  // Gives the next rows, or nothing at the end. Read errors surface only at the end, after the
  // rows that arrived before them, so a caller must read on until it gets nothing or an error.
  Result<std::optional<Rows>> next_batch() override {
    while (!ended_) {
      std::optional<ResultEvent> event = channel_.receiver.receive();
      if (!event) {
        ended_ = true;
        break;
      }
      if (std::holds_alternative<ResultEvent::Columns>(event->value)) {
        // A second result set ends the forwarding: its rows are not the table's.
        if (++result_sets_ == 2) {
          // Set before the cancel, because the error that a cancelled run may leave behind is of
          // this side's own making and must not be reported.
          stopped_ = true;
          stop();
          return std::optional<Rows>();
        }
        continue;
      }
      auto* rows = std::get_if<ResultEvent::Rows>(&event->value);
      // Events other than rows are passed over, as are rows that come before any columns.
      if (rows == nullptr || result_sets_ == 0) continue;
      return std::optional<Rows>(std::move(rows->rows));
    }
    // `outcome_` is written by the task without a lock, so it may be read only after the task has
    // been joined.
    wait();
    if (outcome_->opening) return fail(*outcome_->opening);
    // The error is copied, not moved out, so a further call after the end reports it again.
    if (!stopped_ && outcome_->run) return fail(*outcome_->run);
    // An empty table passes: its columns still arrive and count as a result set. This catches a
    // statement that gave no result set at all.
    if (!stopped_ && result_sets_ == 0) return fail(compare_error("the table returned no rows to compare"));
    return std::optional<Rows>();
  }

  void give_back(Rows rows) override { channel_.receiver.give_back(std::move(rows)); }

  // Stops the read and gives the session back, or to a background rollback
  // when its transaction could not be ended cleanly.
  void release(TaskRuntime& runtime) {
    // Must come first: it joins the task, after which nobody else uses the session and `closed`
    // has its final value.
    stop();
    if (!session_) return;
    if (!outcome_->closed) spawn_rollback(runtime, std::move(session_), std::nullopt);
    session_.reset();
  }

 private:
  // What the task leaves for the reading side. The closure and this object share it; the task
  // writes it and the reader looks at it after wait().
  struct Outcome {
    // Also takes the error of a task that couldn't be run, see wait().
    std::optional<AppError> opening;
    std::optional<AppError> run;
    // True only when the transaction's closing statement succeeded.
    bool closed = false;
  };

  void wait() {
    // get() uses the future up, so wait() and stop() may be called repeatedly, as happens when
    // release() is followed by the destructor.
    if (!task_.valid()) return;
    // A more exact error that the task stored itself is kept over the general one.
    if (auto spawned = task_.get(); !spawned && !outcome_->opening) outcome_->opening = std::move(spawned).error();
  }
  void stop() {
    // Cancels before waiting. The channel is bounded, so a task with rows left to deliver could
    // otherwise wait for room that nobody makes.
    channel_.receiver.cancel();
    wait();
  }

  std::unique_ptr<SqlSession> session_;
  ResultChannel channel_;
  std::shared_ptr<Outcome> outcome_;
  std::future<Result<void>> task_;
  // Counts the column headers seen: 0 before the first result set, 1 while its rows are forwarded,
  // 2 when the read is cut off.
  int result_sets_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
};

// ------------------------------------------------------------- columns --

const StructColumn* find_column(const TableStructure& structure, std::string_view name) {
  // An exact match wins over one that differs in case, hence two passes: with columns ID and id, a
  // search for "id" finds the second although ID comes first.
  for (const StructColumn& column : structure.columns) {
    if (column.name == name) return &column;
  }
  for (const StructColumn& column : structure.columns) {
    if (equals_ignoring_ascii_case(column.name, name)) return &column;
  }
  return nullptr;
}

bool listed_ignoring_case(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names,
                             [name](const std::string& listed) { return equals_ignoring_ascii_case(listed, name); });
}

// The columns to read from each side. `source` and `target` run in parallel: entry i of one is
// compared with entry i of the other, under each table's own spelling. The first `key_count`
// entries are the key.
struct ColumnLists {
  std::vector<std::string> source;
  std::vector<std::string> target;
  std::size_t key_count = 0;
  std::vector<std::string> notes;
};

// The key comes from the options, or from the source's primary key if none is given. A key column
// must exist on both sides, while another column that the target lacks only earns a note.
Result<ColumnLists> choose_columns(SqlDriver& source, const TableInfo& source_table, const TableStructure& source_shape,
                                   const TableStructure& target_shape, const CompareOptions& options) {
  ColumnLists lists;
  std::vector<std::string> keys = options.key_columns.value_or(std::vector<std::string>{});
  if (keys.empty()) {
    auto primary = source.primary_key(source_table);
    if (!primary) return fail(std::move(primary).error());
    keys = std::move(*primary);
  }
  if (keys.empty()) {
    return fail(compare_error(source_table.name + " has no primary key: choose the key columns to match rows on"));
  }
  for (const std::string& key : keys) {
    const StructColumn* in_source = find_column(source_shape, key);
    if (in_source == nullptr) return fail(compare_error("the source has no column " + key));
    const StructColumn* in_target = find_column(target_shape, key);
    if (in_target == nullptr) return fail(compare_error("the target has no key column " + key));
    // Takes the table's own spelling rather than the caller's, since these names are quoted in the
    // SELECT later.
    lists.source.push_back(in_source->name);
    lists.target.push_back(in_target->name);
  }
  // Fixed before other columns are added, which puts the key at the front of every row read.
  lists.key_count = lists.source.size();
  std::vector<std::string> candidates;
  if (options.columns && !options.columns->empty()) {
    candidates = *options.columns;
  } else {
    for (const StructColumn& column : source_shape.columns) candidates.push_back(column.name);
  }
  for (const std::string& candidate : candidates) {
    // Skips the key columns, which the list of all columns contains again, and names that were
    // given twice.
    if (listed_ignoring_case(lists.source, candidate)) continue;
    const StructColumn* in_source = find_column(source_shape, candidate);
    if (in_source == nullptr) return fail(compare_error("the source has no column " + candidate));
    const StructColumn* in_target = find_column(target_shape, candidate);
    if (in_target == nullptr) {
      lists.notes.push_back(in_source->name + " is only in the source: not compared");
    } else if (in_target->is_computed) {
      // A computed column can't be assigned by an insert or update, so a difference in it could
      // not be synced.
      lists.notes.push_back(in_target->name + " is computed in the target: not compared");
    } else {
      lists.source.push_back(in_source->name);
      lists.target.push_back(in_target->name);
    }
  }
  if (!options.columns) {
    for (const StructColumn& column : target_shape.columns) {
      if (!listed_ignoring_case(lists.target, column.name)) {
        lists.notes.push_back(column.name + " is only in the target: not compared");
      }
    }
  }
  return lists;
}

// Reads a count that may come as a number or as text. Negative numbers, and text that isn't digits
// only after an optional plus sign, give 0: "+12" is 12, "-5" is 0.
std::uint64_t count_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  if (!value.is_string()) return 0;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text can't be a count that fits. Text with
  // 20 digits may still overflow, which the loop checks.
  if (text.empty() || text.size() > 20 || !std::ranges::all_of(text, is_ascii_digit)) return 0;
  std::uint64_t count = 0;
  for (const char digit : text) {
    const auto next = count * 10 + static_cast<std::uint64_t>(digit - '0');
    // If the multiplication wrapped, dividing by 10 no longer gives `count` back.
    // 18446744073709551615 passes, since its last step divides back to 1844674407370955161; with a
    // final 6 the sum wraps to 0 and the result is 0.
    if (count > (UINT64_MAX - 9) / 10 && next / 10 != count) return 0;
    count = next;
  }
  return count;
}

// Uses a session of its own, apart from the ones that read the rows. The count and the rows read
// may therefore differ when the table is being written to.
Result<std::uint64_t> count_rows(SqlDriver& driver, const TableInfo& table) {
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  const std::string sql = "SELECT COUNT(*) FROM " + qualify_name(table, dialect_for(driver.engine()).quote_ident);
  auto page = collect_results(**session, sql);
  if (!page) return fail(std::move(page).error());
  if (page->rows.empty() || page->rows.front().empty()) return std::uint64_t{0};
  return count_value(page->rows.front().front());
}

std::vector<std::string> json_column_names(const TableStructure& shape) {
  std::vector<std::string> names;
  for (const StructColumn& column : shape.columns) {
    // Looks for the word anywhere in the type name, so jsonb is found as well as json.
    if (ascii_lowered(column.data_type).find("json") != std::string::npos) names.push_back(column.name);
  }
  return names;
}

std::vector<std::string> binary_column_names(const TableStructure& shape) {
  std::vector<std::string> names;
  for (const StructColumn& column : shape.columns) {
    if (classify_type_name(column.data_type) == ColumnKind::Bytes) names.push_back(column.name);
  }
  return names;
}

// MariaDB's shape columns, whose values the compare reads as WKT.
std::vector<std::string> shape_column_names(const TableStructure& shape, SqlEngine engine) {
  std::vector<std::string> names;
  if (engine != SqlEngine::mysql) return names;
  for (const StructColumn& column : shape.columns) {
    if (is_geometry_type(column.data_type)) names.push_back(column.name);
  }
  return names;
}

// PostgreSQL's composite columns of the table, as its catalog types them.
// The names of a PostgreSQL table's columns that `condition` (on pg_attribute a and its pg_type t) holds; none on other
// engines.
Result<std::vector<std::string>> pg_column_names_where(SqlDriver& driver, const TableInfo& table,
                                                       std::string_view condition) {
  // `condition` goes into the statement as it stands, so callers must pass fixed SQL and no
  // outside text. The table name is first quoted as an identifier and then as a string, because
  // to_regclass() parses it as an identifier again. System columns have attnum below 1, and
  // dropped columns keep a catalog row, so both are filtered out.
  std::vector<std::string> names;
  if (driver.engine() != SqlEngine::postgres) return names;
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  const std::string sql =
      "SELECT a.attname FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid WHERE a.attrelid = to_regclass(" +
      quote_sql_string(qualify_name(table, &quote_ident_double), SqlEngine::postgres) +
      ") AND a.attnum > 0 AND NOT a.attisdropped AND " + std::string(condition);
  auto page = collect_results(**session, sql);
  if (!page) return fail(std::move(page).error());
  for (const auto& row : page->rows) {
    if (!row.empty() && row.front().is_string()) names.push_back(row.front().get<std::string>());
  }
  return names;
}

Result<std::vector<std::string>> record_column_names(SqlDriver& driver, const TableInfo& table) {
  return pg_column_names_where(driver, table, "t.typtype = 'c'");
}

// Money is written as numeric the server casts: a money text reads by the session's lc_monetary.
Result<void> add_money_columns(SqlDriver& driver, const TableInfo& table, Changeset& changeset) {
  // Both lists are fetched before the changeset is touched, so a failure leaves it as it was.
  auto money = pg_column_names_where(driver, table, std::string(kPgMoneyKindOfColumn) + " = 'm'");
  if (!money) return fail(std::move(money).error());
  auto money_arrays = pg_column_names_where(driver, table, std::string(kPgMoneyKindOfColumn) + " = 'a'");
  if (!money_arrays) return fail(std::move(money_arrays).error());
  changeset.money_columns = std::move(*money);
  changeset.money_array_columns = std::move(*money_arrays);
  return {};
}

ColumnValueKind value_kind(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Bool: return ColumnValueKind::boolean;
    case ColumnKind::Int: return ColumnValueKind::integer;
    case ColumnKind::Float: return ColumnValueKind::floating;
    case ColumnKind::Bytes: return ColumnValueKind::binary;
    // Text has no conversion of its own and falls to `other`, the kind also given to columns whose
    // type isn't known.
    case ColumnKind::Text: break;
  }
  return ColumnValueKind::other;
}

}  // namespace

// Reads both sides in step and needs them sorted by the same key: then partners arrive close
// together and few rows have to wait. Memory is bounded by the chunks, the kept examples and
// kMaxPendingRows. Any failure or cancellation drops the counts collected so far.
Result<CompareCounts> match_chunks(RowBatchSource& source, RowBatchSource& target, JobContext& job,
                                   std::size_t key_count, std::size_t chunk_rows, std::size_t max_diffs) {
  // With 0 both chunks would come back empty and the loop would end at once, as if the tables held
  // no rows.
  chunk_rows = std::max<std::size_t>(chunk_rows, 1);
  max_diffs = std::max<std::size_t>(max_diffs, 1);
  Side sides[2] = {Side(source), Side(target)};
  CompareCounts counts;
  while (true) {
    if (auto live = job.check_cancelled("Nothing was changed."); !live) return fail(std::move(live).error());
    auto source_chunk = sides[0].next_chunk(chunk_rows);
    if (!source_chunk) return fail(std::move(source_chunk).error());
    auto target_chunk = sides[1].next_chunk(chunk_rows);
    if (!target_chunk) return fail(std::move(target_chunk).error());
    const std::size_t source_rows = chunk_size(*source_chunk);
    const std::size_t target_rows = chunk_size(*target_chunk);
    // Both must be empty. When one side ends first, the other is still read to its end, and its
    // rows find a waiting partner or are filed as leftovers.
    if (source_rows == 0 && target_rows == 0) break;
    ++counts.chunks;
    counts.source_read += source_rows;
    counts.target_read += target_rows;
    job.add_rows(source_rows + target_rows);
    // Values that arrived alike need no comparable text: most chunks of two equal tables on one engine.
    const bool none_pending = sides[0].pending.empty() && sides[1].pending.empty();
    if (none_pending && source_rows == target_rows && chunks_identical(*source_chunk, *target_chunk)) {
      // The short cuts run from cheap to costly: equal values, aligned keys, equal digests, and at
      // last the pairing by key text. Each needs both tables empty, because a waiting row might
      // have its partner in this very chunk.
      ++counts.chunks_matched;
    } else if (none_pending && keys_aligned(*source_chunk, *target_chunk, key_count)) {
      const std::uint64_t different_before = counts.different;
      compare_aligned(*source_chunk, *target_chunk, key_count, max_diffs, counts);
      // Aligned keys say nothing about the other values, so the chunk counts as matched only if
      // the comparison added no difference.
      if (counts.different == different_before) ++counts.chunks_matched;
    } else if (none_pending && source_rows == target_rows && digest_of(*source_chunk) == digest_of(*target_chunk)) {
      ++counts.chunks_matched;
    } else {
      // The source goes first and files its rows, so that the target rows of the same chunk find
      // them in the second call.
      if (auto matched = match_rows(*source_chunk, sides[0], sides[1], true, key_count, max_diffs, counts); !matched) {
        return fail(std::move(matched).error());
      }
      if (auto matched = match_rows(*target_chunk, sides[1], sides[0], false, key_count, max_diffs, counts); !matched) {
        return fail(std::move(matched).error());
      }
      // Tested after both calls, when partners within the same chunk have already met. The limit
      // holds for the two sides together.
      if (sides[0].pending.size() + sides[1].pending.size() > kMaxPendingRows) {
        return fail(compare_error("More than " + std::to_string(kMaxPendingRows) +
                                  " rows are waiting for their partner: the two tables are ordered too differently by "
                                  "the key (e.g. a text key under different collations), or they hardly overlap."));
      }
    }
    sides[0].done_with(*source_chunk);
    sides[1].done_with(*target_chunk);
  }
  // Taken before sorted_leftovers() empties the tables, and in full, even when fewer rows are kept
  // as examples.
  counts.only_in_source = sides[0].pending.size();
  counts.only_in_target = sides[1].pending.size();
  counts.only_in_source_rows = sorted_leftovers(sides[0].pending, max_diffs, counts.truncated);
  counts.only_in_target_rows = sorted_leftovers(sides[1].pending, max_diffs, counts.truncated);
  return counts;
}

// Builds the read for one side. The ORDER BY on the leading `key_count` columns is what lets
// match_chunks() find partners near each other; at least one key column is needed for a valid
// statement. Columns id and name with one key read both and sort by id.
std::string compare_select_sql(SqlEngine engine, const TableInfo& table, const std::vector<std::string>& columns,
                               std::size_t key_count) {
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  std::vector<std::string> quoted;
  for (const std::string& column : columns) quoted.push_back(quote(column));
  const std::vector<std::string> keys(quoted.begin(),
                                      quoted.begin() + static_cast<std::ptrdiff_t>(std::min(key_count, quoted.size())));
  return "SELECT " + join_texts(quoted, ", ") + " FROM " + qualify_name(table, quote) + " ORDER BY " +
         join_texts(keys, ", ");
}

// Needs counts that were not truncated: the statements come from the kept rows alone, whereas the
// header line names the full totals. `target_columns` must be in the order the rows were read in,
// key first.
Result<SyncScript> build_sync_script(SqlDriver& target, const TableInfo& target_table, std::string_view source_name,
                                     const std::vector<std::string>& target_columns, std::size_t key_count,
                                     const CompareCounts& counts, std::vector<std::string> json_columns,
                                     std::vector<std::string> binary_columns) {
  auto shape = target.table_structure(target_table);
  if (!shape) return fail(std::move(shape).error());
  const SqlEngine engine = target.engine();
  // Both lists run parallel to `target_columns`, so a cell's index in its row also finds its
  // conversion.
  std::vector<ColumnValueKind> kinds;
  std::vector<bool> temporal;
  for (const std::string& name : target_columns) {
    const auto found = std::ranges::find(shape->columns, name, &StructColumn::name);
    const bool known = found != shape->columns.end();
    kinds.push_back(known ? value_kind(classify_type_name(found->data_type)) : ColumnValueKind::other);
    temporal.push_back(known && engine == SqlEngine::mysql && is_mysql_temporal_type(found->data_type));
  }
  const auto converted = [&](const nlohmann::json& value, std::size_t index) {
    if (temporal[index]) return mysql_temporal_value(value);
    return coerce_cell_value(value, kinds[index], engine);
  };
  const auto key_values = [&](const CompareRow& row) {
    // The key alone, under the target's column names, to address an existing row.
    RowValues pk;
    for (std::size_t index = 0; index < key_count && index < row.size(); ++index) {
      pk[target_columns[index]] = converted(row[index], index);
    }
    return pk;
  };
  Changeset changeset;
  // These rows came from the source, but their cells stand in the same order as the target's
  // columns, so the index gives the name to insert under.
  for (const CompareRow& row : counts.only_in_source_rows) {
    RowValues values;
    for (std::size_t index = 0; index < row.size() && index < target_columns.size(); ++index) {
      values[target_columns[index]] = converted(row[index], index);
    }
    changeset.inserts.push_back(std::move(values));
  }
  for (const CompareRow& row : counts.only_in_target_rows) changeset.deletes.push_back(RowDelete{key_values(row)});
  for (const RowDiff& diff : counts.different_rows) {
    // The key is taken from the target's row, not the source's: the statement has to find the row
    // as the target holds it.
    RowUpdate update{key_values(diff.target), {}};
    for (const std::uint64_t index : diff.columns) {
      // The old value is the target's and the new one the source's.
      update.changes.push_back(CellChange{target_columns[index], converted(diff.target[index], index),
                                          converted(diff.source[index], index)});
    }
    changeset.updates.push_back(std::move(update));
  }
  // The values are the documents' texts as each server wrote them: PostgreSQL's old value is matched by its own
  // text of the document (json has no equality), MariaDB's as JSON.
  if (engine == SqlEngine::postgres) {
    for (std::string& name : json_columns) changeset.record_columns.push_back(std::move(name));
  } else {
    changeset.json_columns = std::move(json_columns);
  }
  changeset.binary_columns = std::move(binary_columns);
  changeset.shape_columns = shape_column_names(*shape, engine);
  auto records = record_column_names(target, target_table);
  if (!records) return fail(std::move(records).error());
  // Appended, not assigned: on PostgreSQL the list may already hold the JSON columns from above.
  changeset.record_columns.insert(changeset.record_columns.end(), std::make_move_iterator(records->begin()),
                                  std::make_move_iterator(records->end()));
  if (auto money = add_money_columns(target, target_table, changeset); !money) return fail(std::move(money).error());
  const std::vector<std::string> statements = target.changeset_sql(target_table, changeset);
  std::string text = "-- Pelmar data sync: makes " + target_table.name + " match " + std::string(source_name) + " (" +
                     std::to_string(counts.only_in_source) + " insert, " + std::to_string(counts.different) +
                     " update, " + std::to_string(counts.only_in_target) + " delete)\n";
  text += script_assumption_lines(target.engine());
  for (const std::string& statement : statements) text += statement + ";\n";
  return SyncScript{std::move(text), statements.size(), std::move(changeset)};
}

namespace {

Result<void> confirm_side_read_stays_inside(TaskRuntime& runtime, SqlDriver& driver, bool read_only,
                                            const std::string& read) {
  // Only a side marked read-only has its SELECT checked; for the other this is a success without
  // any work.
  if (!read_only) return {};
  return confirm_read_stays_inside(runtime, driver, dialect_for(driver.engine()).engine, kReadCheckLimit, read, {});
}

}  // namespace

// The order of steps matters: the SELECT texts are fixed and checked before a count or read runs,
// and the script is made after both reading sessions are released. `started` is taken first, so
// the reported time covers all of it.
Result<CompareOutcome> compare_tables_chunked(TaskRuntime& runtime, SqlDriver& source, SqlDriver& target,
                                              const TableInfo& source_table, const TableInfo& target_table,
                                              const CompareOptions& options, JobContext& job,
                                              CompareReadOnly read_only) {
  const auto started = std::chrono::steady_clock::now();
  job.set_phase("reading the columns");
  auto source_shape = source.table_structure(source_table);
  if (!source_shape) return fail(std::move(source_shape).error());
  // An empty column list is how a missing table shows up here, so it is reported as not found.
  if (source_shape->columns.empty())
    return fail(compare_error("table " + source_table.name + " not found in the source"));
  auto target_shape = target.table_structure(target_table);
  if (!target_shape) return fail(std::move(target_shape).error());
  if (target_shape->columns.empty())
    return fail(compare_error("table " + target_table.name + " not found in the target"));
  auto lists = choose_columns(source, source_table, *source_shape, *target_shape, options);
  if (!lists) return fail(std::move(lists).error());
  std::vector<std::string> json_columns = json_column_names(*target_shape);
  std::vector<std::string> binary_columns = binary_column_names(*target_shape);
  const std::string source_read = compare_select_sql(source.engine(), source_table, lists->source, lists->key_count);
  const std::string target_read = compare_select_sql(target.engine(), target_table, lists->target, lists->key_count);
  if (auto inside = confirm_side_read_stays_inside(runtime, source, read_only.source, source_read); !inside)
    return fail(std::move(inside).error());
  if (auto inside = confirm_side_read_stays_inside(runtime, target, read_only.target, target_read); !inside)
    return fail(std::move(inside).error());

  job.set_phase("counting rows");
  // Both counts at once: each scans its whole table.
  std::optional<Result<std::uint64_t>> counted_source;
  // The task writes to a local variable by reference, so this function must not return before the
  // task has been waited for.
  auto counting = runtime.spawn_blocking(
      [&counted_source, &source, &source_table] { counted_source = count_rows(source, source_table); });
  // Runs on this thread while the other count is under way. An error is only looked at further
  // down, after the wait, to keep the local variables alive for the task.
  auto target_count = count_rows(target, target_table);
  if (auto waited = counting.get(); !waited) return fail(std::move(waited).error());
  // Safe to dereference only now: a task that failed to run has already led to a return, and a
  // finished one has set the value.
  Result<std::uint64_t> source_count = std::move(*counted_source);
  if (!source_count) return fail(std::move(source_count).error());
  if (!target_count) return fail(std::move(target_count).error());
  // The sum of both tables, because match_chunks() reports the rows of both sides as progress.
  job.set_total_rows(*source_count + *target_count);
  job.set_phase("comparing");

  const std::size_t chunk_rows = std::clamp<std::size_t>(options.effective_chunk_rows(), 1, CompareOptions::kMaxRows);
  const std::size_t max_diffs = std::clamp<std::size_t>(options.effective_max_diffs(), 1, CompareOptions::kMaxRows);
  // Both sessions are opened before either side is built, since a SessionSide starts reading in
  // its constructor.
  auto source_session = source.open_session();
  if (!source_session) return fail(std::move(source_session).error());
  auto target_session = target.open_session();
  if (!target_session) return fail(std::move(target_session).error());
  // Documents are compared, and written by the sync, as their texts: parsed, a string document "1" would meet the
  // number 1 and digits past a double's would be lost.
  (*source_session)->keep_json_text();
  (*target_session)->keep_json_text();
  SessionSide source_side(runtime, std::move(*source_session), source.engine(), source_read);
  SessionSide target_side(runtime, std::move(*target_session), target.engine(), target_read);
  Result<CompareCounts> counts = match_chunks(source_side, target_side, job, lists->key_count, chunk_rows, max_diffs);
  // Released before `counts` is examined, so that a failed or cancelled compare also ends both
  // reads and gets its open transactions rolled back.
  source_side.release(runtime);
  target_side.release(runtime);
  if (!counts) return fail(std::move(counts).error());

  CompareOutcome outcome;
  DataCompareResult& result = outcome.result;
  // No script for equal tables, and none when examples were cut: it would cover only part of the
  // differences and leave the tables unequal.
  if (counts->only_in_source + counts->only_in_target + counts->different > 0 && !counts->truncated) {
    auto script = build_sync_script(target, target_table, source_table.name, lists->target, lists->key_count, *counts,
                                    std::move(json_columns), std::move(binary_columns));
    if (!script) return fail(std::move(script).error());
    result.script = std::move(script->text);
    result.statements = script->statements;
    outcome.changeset = std::move(script->changeset);
  }
  result.warnings = std::move(lists->notes);
  if (counts->truncated) {
    result.warnings.push_back("More than " + std::to_string(max_diffs) +
                              " differences of one kind: the examples are cut and no sync script was made. Narrow "
                              "the compare (columns) or sync in steps.");
  }
  // Every row was read once, so a total that differs from the earlier count shows that the table
  // changed in between. It is a warning only; the result is still returned.
  if (counts->source_read != *source_count || counts->target_read != *target_count) {
    result.warnings.emplace_back(
        "The row counts changed while the tables were read (the counts ran in their own snapshot).");
  }
  result.source_rows = *source_count;
  result.target_rows = *target_count;
  // The result names the columns as the source spells them, in reading order, so its first
  // `key_count` entries are the key.
  result.columns = std::move(lists->source);
  result.key_count = lists->key_count;
  result.counts = std::move(*counts);
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return outcome;
}

}  // namespace pelmar
