// Dialog path grants: the back end touches a file named by the front end only
// when the user picked that path in the matching native dialog, at most 30
// minutes ago, and only once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

// "/" and "\" both separate path components, as the front end may send either.
bool is_path_separator(char character);

// A path as grants compare it: "/" and "\" both separate, empty and "."
// components are dropped, ".." is kept as written and letter case matters.
// So "/a//./b" and "\a\b" are the same key, "/a/x/../b" is not.
struct GrantKey {
  bool rooted = false;
  std::vector<std::string> components;

  static GrantKey of(std::string_view path);
  auto operator<=>(const GrantKey&) const = default;
};

// One store of grants. OpenGrants and SaveGrants are separate types so that
// a grant of one can never satisfy the other.
class PathGrants {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{1800};
  static constexpr std::size_t kCapacity = 32;

  explicit PathGrants(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Grants the path now: drops expired grants, makes room, and renews an
  // existing grant of the same path.
  void remember(const std::filesystem::path& path);
  // Removes the grant of a path equal to `path` and answers the path as it
  // was picked, or nothing when there was no grant or it had expired. The
  // picked path, not the one asked with, is what a consumer opens: two
  // texts that compare equal here may still name different files.
  std::optional<std::filesystem::path> take(std::string_view path);

  std::size_t size() const;

 private:
  struct Grant {
    std::filesystem::path picked;
    std::chrono::steady_clock::time_point at;
  };
  bool expired(const Grant& grant, std::chrono::steady_clock::time_point now) const;

  const Clock clock_;
  mutable std::mutex mutex_;  // guards grants_; held for one remember or one take
  std::map<GrantKey, Grant> grants_;
};

class OpenGrants : public PathGrants {
  using PathGrants::PathGrants;
};
class SaveGrants : public PathGrants {
  using PathGrants::PathGrants;
};

void remember_dialog_path(PathGrants& grants, const std::filesystem::path& path);
// Consumes the grant of the path; true only when a valid grant was there.
bool take_path_grant(PathGrants& grants, std::string_view path);

// The grant checks of consuming commands. They answer the picked path to
// open, or the standard refusal naming `path` as received.
Result<std::filesystem::path> check_read_grant(OpenGrants& grants, std::string_view path);
Result<std::filesystem::path> check_write_grant(SaveGrants& grants, std::string_view path);

}  // namespace pelmar
