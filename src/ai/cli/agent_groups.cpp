/*
 * Keeps a JSON file of the process groups started for agents, each with the process that owns it,
 * and kills groups whose owner is gone. A caller takes a record with agent_group_record, stores it
 * with remember_agent_group and drops it with forget_agent_group; end_stale_agent_groups deals
 * with what dead owners left behind. Pids are reused, so a process is identified by its pid
 * together with its start time from /proc. Changes to the file are made under its state lock, from
 * loading to saving.
 */
#include "ai/cli/agent_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stat line is one short line; the process name inside it is at most 64 bytes.
constexpr std::size_t kMaxStatBytes = 4096;

std::optional<std::string> read_small_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text(kMaxStatBytes, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A completely filled buffer may hold only part of the content, so it counts as unreadable, just
  // like an empty file.
  if (done == 0 || done == text.size()) return std::nullopt;
  text.resize(done);
  return text;
}

// The fields after the process name, which may itself hold spaces and ")".
std::vector<std::string_view> stat_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  // The last ")" ends the name. In "42 (a) b) S 1 42 42" the name is "a) b", and the fields are S,
  // 1, 42 and 42.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return fields;
  std::string_view rest = line.substr(name_end + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

// The whole text must be the number: "12a", an empty text and a value too large for T all fail.
// members_of relies on this to skip entries of /proc such as "self".
template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

json record_json(const AgentGroupRecord& record) {
  return {{"group", record.group},
          {"groupStart", record.group_start},
          {"owner", record.owner},
          {"ownerStart", record.owner_start},
          {"session", record.session}};
}

std::optional<AgentGroupRecord> record_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  AgentGroupRecord record;
  // A missing key or a value of the wrong type throws and costs only this entry; load_records goes
  // on with the others.
  try {
    record.group = value.at("group").get<int>();
    record.group_start = value.at("groupStart").get<std::uint64_t>();
    record.owner = value.at("owner").get<int>();
    record.owner_start = value.at("ownerStart").get<std::uint64_t>();
    record.session = value.at("session").get<int>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A group id of 1 or less would make kill() reach far more than a group.
  if (record.group <= 1 || record.owner <= 0) return std::nullopt;
  return record;
}

// What the file holds; a damaged file holds nothing (its next write keeps it aside).
std::vector<AgentGroupRecord> load_records(const fs::path& file) {
  std::vector<AgentGroupRecord> records;
  auto text = atomic_file::detail::read_utf8_file(file, kMaxAgentGroupsFileBytes);
  if (!text || !text->has_value() || (*text)->size() > kMaxAgentGroupsFileBytes) return records;
  // Parsing without exceptions gives a discarded value for broken JSON, which then fails the
  // is_object test.
  const json document = json::parse(**text, nullptr, false);
  if (!document.is_object() || !document.contains("groups") || !document["groups"].is_array()) return records;
  for (const json& entry : document["groups"]) {
    if (auto record = record_from_json(entry)) records.push_back(*record);
  }
  return records;
}

// Replaces the whole list, so callers must hold the file's lock since they loaded it, or a record
// added in between would be lost.
Result<void> save_records(const fs::path& file, const std::vector<AgentGroupRecord>& records) {
  json groups = json::array();
  for (const AgentGroupRecord& record : records) groups.push_back(record_json(record));
  const auto written = atomic_file::write_atomic(file, json{{"groups", std::move(groups)}}.dump());
  if (!written) return fail(app_error_from_io(written.error()));
  return {};
}

// The start time tells the recorded process from a later one with the same pid. A zombie has
// already ended and doesn't count as running.
bool is_running_as(int pid, std::uint64_t start_ticks) {
  const auto stat = read_process_stat(pid);
  return stat && !stat->zombie && stat->start_ticks == start_ticks;
}

struct Member {
  int pid = 0;
  ProcessStat stat;
};

std::vector<Member> members_of(int group) {
  std::vector<Member> members;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    int pid = 0;
    if (!parse_number(entry->path().filename().native(), pid)) continue;
    // A process can end between the listing and this read; it then has no stat and is passed over.
    const auto stat = read_process_stat(pid);
    if (stat && stat->group == group && !stat->zombie) members.push_back({pid, *stat});
  }
  return members;
}

// Through a pidfd, so that the process signalled is the one whose start time was just checked.
bool kill_checked(const Member& member) {
  // The descriptor is opened before the stat is read again, and that order is the point: should
  // the pid be reused after the check, the signal still goes to the process held here and not to
  // the new one.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, member.pid, 0)));
  if (!pidfd.valid()) return false;
  const auto again = read_process_stat(member.pid);
  // The group is compared too, so a process that has moved to another group since the scan is
  // spared.
  if (!again || again->start_ticks != member.stat.start_ticks || again->group != member.stat.group) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

// While the leader's entry exists with the recorded start time, every member belongs to the group.
// Once it is gone, a member must be in the recorded session and not be older than the leader: with
// a group start of 5000, one started at 5200 is killed and one started at 4900 is left. The result
// counts the signals sent, not the deaths seen.
std::size_t end_group(const AgentGroupRecord& record) {
  const auto leader = read_process_stat(record.group);
  // The pid now names another process: its group is not ours, whatever it holds.
  if (leader && leader->start_ticks != record.group_start) return 0;
  std::size_t ended = 0;
  for (const Member& member : members_of(record.group)) {
    const bool ours =
        leader ? true : member.stat.session == record.session && member.stat.start_ticks >= record.group_start;
    if (ours && kill_checked(member)) ++ended;
  }
  return ended;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  // state ppid pgrp session ... starttime (the 22nd field of the line, the 20th after the name)
  const std::vector<std::string_view> fields = stat_fields(*line);
  ProcessStat stat;
  // The first field after the name is the line's 3rd, so field n is at index n - 3: the start
  // time, field 22, is at 19.
  if (fields.size() < 20 || !parse_number(fields[2], stat.group) || !parse_number(fields[3], stat.session) ||
      !parse_number(fields[19], stat.start_ticks)) {
    return std::nullopt;
  }
  stat.zombie = fields[0] == "Z" || fields[0] == "X";
  return stat;
}

// The owner is the calling process. The leader must still have a stat entry, because without its
// start time the group could not be recognised later.
std::optional<AgentGroupRecord> agent_group_record(int group) {
  const auto leader = read_process_stat(group);
  const auto self = read_process_stat(::getpid());
  if (!leader || !self) return std::nullopt;
  return AgentGroupRecord{.group = group,
                          .group_start = leader->start_ticks,
                          .session = leader->session,
                          .owner = ::getpid(),
                          .owner_start = self->start_ticks};
}

Result<void> remember_agent_group(const fs::path& file, const AgentGroupRecord& record) {
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return fail(std::move(lock).error());
  std::vector<AgentGroupRecord> records = load_records(file);
  // A group id can come back after its old group has ended. Dropping the old record first leaves
  // one record for each group, the newest.
  std::erase_if(records, [&](const AgentGroupRecord& kept) { return kept.group == record.group; });
  records.push_back(record);
  return save_records(file, records);
}

void forget_agent_group(const fs::path& file, int group) {
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return;
  std::vector<AgentGroupRecord> records = load_records(file);
  // With nothing to remove the file is left as it is, without a write.
  if (std::erase_if(records, [&](const AgentGroupRecord& kept) { return kept.group == group; }) == 0) return;
  (void)save_records(file, records);
}

std::size_t end_stale_agent_groups(const fs::path& file) {
  std::error_code error;
  // Without a file there is nothing to end, so no lock is taken.
  if (!fs::exists(file, error)) return 0;
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return 0;
  std::vector<AgentGroupRecord> kept;
  std::size_t ended = 0;
  for (const AgentGroupRecord& record : load_records(file)) {
    // The owner still runs and looks after its own group, so the record stays. Other records are
    // dropped after end_group, even when no member could be killed.
    if (is_running_as(record.owner, record.owner_start)) {
      kept.push_back(record);
      continue;
    }
    ended += end_group(record);
  }
  // A failed save is only reported. The old records then stay in the file, and the next call
  // checks their start times again before it signals anything.
  if (auto saved = save_records(file, kept); !saved) {
    std::cerr << "pelmar: " << saved.error().message << "\n";
  }
  return ended;
}

}  // namespace pelmar
