#include "drivers/mssql/mssql_conf_file.hpp"

// clang-format off
#include <sybfront.h>
#include <sybdb.h>
// clang-format on

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "atomic_file/atomic_file.hpp"
#include "drivers/mssql/mssql_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kFilePrefix = "freetds-";
constexpr std::string_view kFileSuffix = ".conf";

std::string file_name_of(pid_t process) { return fmt::format("{}{}{}", kFilePrefix, process, kFileSuffix); }

// The process id in a file name of this folder's pattern.
std::optional<pid_t> owner_of(std::string_view file_name) {
  if (!file_name.starts_with(kFilePrefix) || !file_name.ends_with(kFileSuffix)) return std::nullopt;
  std::string_view digits = file_name.substr(kFilePrefix.size());
  digits.remove_suffix(kFileSuffix.size());
  pid_t process = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process);
  if (error != std::errc{} || end != digits.data() + digits.size() || process <= 0) return std::nullopt;
  return process;
}

bool is_running(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

// Sections of crashed processes, this process's id included (an earlier
// process had it): their files, and the temporary files a crash left beside
// them.
void remove_stale_files(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    auto owner = owner_of(entry.path().filename().string());
    if (!owner) continue;
    atomic_file::sweep_stale_temps(entry.path());
    if (*owner == ::getpid() || !is_running(*owner)) std::filesystem::remove(entry.path(), error);
  }
}

// A value the line format keeps as written: one line, no blanks around it
// (the reader trims them) and no "#" or ";" (the reader ends the value there).
bool fits_the_line_format(std::string_view value) {
  if (value.empty() || trim_unicode_white_space(value) != value) return false;
  for (char byte : value) {
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f || byte == '#' || byte == ';') return false;
  }
  return true;
}

std::string_view encryption_word(MssqlEncryption encryption) {
  switch (encryption) {
    case MssqlEncryption::off: return "off";
    case MssqlEncryption::on: return "request";
    case MssqlEncryption::required: return "require";
  }
  return "require";
}

}  // namespace

Result<std::string> mssql_conf_section_text(std::string_view name, const MssqlClientConfig& config) {
  if (!fits_the_line_format(config.host)) {
    return fail(AppError::connection_failed(
        fmt::format("SQL Server: the host “{}” can't be passed to the SQL Server client as written.", config.host)));
  }
  std::string text = fmt::format("[{}]\n\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tencryption = {}\n", name,
                                 config.host, config.port, encryption_word(config.encryption));
  if (config.encryption == MssqlEncryption::off) return text;
  // Without a "ca file" the client checks no certificate: trust all.
  switch (config.trust) {
    case MssqlTrust::all: break;
    case MssqlTrust::system_roots: text += "\tca file = system\n"; break;
    case MssqlTrust::ca_file: {
      const std::string& path = config.ca_path.value_or("");
      if (!fits_the_line_format(path) || path == "system") {
        return fail(AppError::connection_failed(
            fmt::format("TLS: the CA file path “{}” can't be passed to the SQL Server client as written.", path)));
      }
      text += fmt::format("\tca file = {}\n", path);
      break;
    }
  }
  if (config.trust != MssqlTrust::all) text += "\tcheck certificate hostname = yes\n";
  return text;
}

MssqlConfSection::MssqlConfSection(std::shared_ptr<MssqlConfFile> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

MssqlConfSection::~MssqlConfSection() { file_->remove_section(name_); }

MssqlConfFile::MssqlConfFile(std::string path) : path_(std::move(path)) {}

Result<std::shared_ptr<MssqlConfFile>> MssqlConfFile::open(const std::string& folder) {
  const std::filesystem::path folder_path(folder);
  remove_stale_files(folder_path);
  std::shared_ptr<MssqlConfFile> file(new MssqlConfFile((folder_path / file_name_of(::getpid())).string()));
  // DB-Library reads this file first, before any other settings file, and
  // passes over it while it does not exist.
  std::string location = file->path_;
  dbsetifile(location.data());
  return file;
}

Result<std::shared_ptr<const MssqlConfSection>> MssqlConfFile::add_section(const MssqlClientConfig& config) {
  std::lock_guard lock(mutex_);
  std::string name = fmt::format("pelmar_{}_{}", ::getpid(), ++next_section_);
  auto text = mssql_conf_section_text(name, config);
  if (!text) return fail(std::move(text).error());
  sections_.emplace(name, std::move(*text));
  if (auto written = write_locked(); !written) {
    sections_.erase(name);
    return fail(std::move(written).error());
  }
  return std::make_shared<const MssqlConfSection>(shared_from_this(), std::move(name));
}

void MssqlConfFile::remove_section(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (sections_.erase(name) == 0) return;
  // A section left behind names only a host and a trust, no secret; the
  // next start sweeps it with the file.
  (void)write_locked();
}

Result<void> MssqlConfFile::write_locked() const {
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::error_code error;
  if (std::filesystem::create_directories(folder, error)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  }
  if (error) return fail(app_error_from_io(error));
  std::string text = "; Written by Pelmar for its SQL Server connections; rewritten as they open and close.\n";
  for (const auto& [name, section] : sections_) text += section;
  auto written = atomic_file::write_via_temp(path_, text);
  if (!written) return fail(atomic_file::state_file_unwritable(path_, written.error()));
  return {};
}

}  // namespace pelmar
