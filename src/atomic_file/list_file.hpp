// A state file that holds a JSON list of records (the saved connections),
// read with the backup-falling loader of atomic_file.hpp.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "records/record_io.hpp"

namespace pelmar::atomic_file {

namespace detail {

// Whether a missing target stands beside its copy: a first save cut short
// between the copy and the file, whose list must not be taken for empty.
bool only_the_copy_exists(const std::filesystem::path& target);
void report_copy_used_for_missing(const std::filesystem::path& target);

}  // namespace detail

// The list the file holds; an empty list when neither the file nor its copy
// exists. A file that can't be read or parsed gives way to its copy; when
// neither can be, the loader's error. T's record reader must be instantiated
// for std::vector<T> (records/record_io.hpp).
template <class T>
Result<std::vector<T>> load_list_file(const std::filesystem::path& file) {
  using List = std::vector<T>;
  const std::function<Result<List>(std::string_view)> parse = [](std::string_view text) -> Result<List> {
    auto list = record::read_text<List>(text);
    if (!list) return fail(AppError::internal(std::move(list).error()));
    return std::move(*list);
  };
  auto loaded = load_json_with_backup<List>(file, parse);
  if (!loaded) return fail(std::move(loaded).error());
  if (loaded->has_value()) return std::move(**loaded);
  if (!detail::only_the_copy_exists(file)) return List{};
  auto from_copy = load_json_with_backup<List>(backup_path(file), parse);
  if (!from_copy) return fail(std::move(from_copy).error());
  if (!from_copy->has_value()) return List{};
  detail::report_copy_used_for_missing(file);
  return std::move(**from_copy);
}

}  // namespace pelmar::atomic_file
