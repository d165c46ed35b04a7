#include "diff/snapshot_file.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "records/record_codec.hpp"
#include "records/record_io.hpp"

namespace pelmar {

std::string format_taken_at(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(instant);
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{nanos - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const long long fraction = time.subseconds().count();
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

SchemaSnapshot build_schema_snapshot(SqlEngine engine, std::string source, std::vector<TableSnap> tables) {
  SchemaSnapshot snapshot;
  snapshot.format = std::string(kSnapshotFormat);
  snapshot.version = kSnapshotVersion;
  snapshot.engine = engine;
  snapshot.taken_at = format_taken_at(std::chrono::system_clock::now());
  snapshot.source = std::move(source);
  snapshot.tables = std::move(tables);
  return snapshot;
}

Expected<SchemaSnapshot, std::string> check_schema_snapshot(std::string_view text) {
  auto snapshot = record::read_text<SchemaSnapshot>(text);
  if (!snapshot) return Unexpected<std::string>("not a Pelmar schema baseline: " + snapshot.error());
  if (snapshot->format != kSnapshotFormat)
    return Unexpected<std::string>("not a Pelmar schema baseline (unknown format)");
  if (snapshot->version > kSnapshotVersion) {
    return Unexpected<std::string>(
        fmt::format("this baseline was written by a newer Pelmar (version {})", snapshot->version));
  }
  if (snapshot->tables.size() > kMaxSnapshotTables) {
    return Unexpected<std::string>("the baseline has more than 20,000 tables");
  }
  return std::move(*snapshot);
}

namespace {

// More than the indented text of a snapshot usually takes, so that its buffer is not copied as it grows; room
// never written to costs no memory.
std::size_t file_text_room(const SchemaSnapshot& snapshot) {
  std::size_t room = 4096;
  for (const TableSnap& table : snapshot.tables) {
    const TableStructure& structure = table.structure;
    room += 2048 + 640 * structure.columns.size() +
            1024 * (structure.indexes.size() + structure.foreign_keys.size() + structure.constraints.size() +
                    structure.triggers.size());
  }
  for (const ObjectSnap& object : snapshot.objects) {
    room += 1024 + 2 * (object.definition ? object.definition->size() : 0) +
            2 * (object.drop_sql ? object.drop_sql->size() : 0);
  }
  return room;
}

// Reserves the text's room; where it spans large pages, asks for them, so that the first touch of the many
// megabytes a large schema writes faults once per 2 MiB rather than once per 4 KiB. Only a hint: the text is the
// same either way.
void reserve_text_room(std::string& text, std::size_t room) {
  text.reserve(room);
#ifdef __linux__
  constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (begin + text.capacity()) & ~(kLargePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

// Every member has a JSON form, so the writer cannot refuse.
std::string snapshot_file_text(const SchemaSnapshot& snapshot) {
  json::Writer writer(json::Layout::indented);
  reserve_text_room(writer.buffer(), file_text_room(snapshot));
  record::Codec<SchemaSnapshot>::write(writer, snapshot);
  return writer.failed() ? std::string() : writer.take();
}

std::string snapshot_compact_text(const SchemaSnapshot& snapshot) {
  auto text = record::to_compact_json(snapshot);
  return text ? std::move(*text) : std::string();
}

}  // namespace pelmar
