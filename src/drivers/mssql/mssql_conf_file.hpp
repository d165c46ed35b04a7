// The SQL Server client's settings file of this process. DB-Library takes
// encryption and certificate trust only from a named section of a FreeTDS
// settings file, so every connection that needs them gets a section of its
// own in one file that DB-Library is pointed at once, when the file is opened.
// The password never goes into the file; it stays in the login record.
//
// One MssqlConfFile per process: opening it points DB-Library at its file for
// the whole process. Thread safety: every member may be called from any
// thread; `mutex_` guards the section table and each rewrite of the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

struct MssqlClientConfig;
class MssqlConfFile;

// One section of the file, removed from it when the last holder lets go.
// Shared by the copies of the client configuration that carry it: the
// driver's and its pool's (sessions read it only while they open).
class MssqlConfSection {
 public:
  MssqlConfSection(std::shared_ptr<MssqlConfFile> file, std::string name);
  ~MssqlConfSection();
  MssqlConfSection(const MssqlConfSection&) = delete;
  MssqlConfSection& operator=(const MssqlConfSection&) = delete;

  // The server name DB-Library is opened with.
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<MssqlConfFile> file_;
  std::string name_;
};

// The text of one section: host, port, protocol version, encryption and
// the trust. Refuses a host or CA path that the file's line format could not
// hold as written (line breaks, surrounding blanks, "#" and ";").
Result<std::string> mssql_conf_section_text(std::string_view name, const MssqlClientConfig& config);

class MssqlConfFile : public std::enable_shared_from_this<MssqlConfFile> {
 public:
  // Removes the files that processes no longer running left in `folder` and
  // points DB-Library at this process's file there. Nothing is created yet.
  static Result<std::shared_ptr<MssqlConfFile>> open(const std::string& folder);

  // A new section for `config`'s host, port, encryption and trust, written
  // to the file (0600, in the folder made 0700 when missing) before it is
  // returned.
  Result<std::shared_ptr<const MssqlConfSection>> add_section(const MssqlClientConfig& config);

  const std::string& path() const { return path_; }

 private:
  friend class MssqlConfSection;
  explicit MssqlConfFile(std::string path);
  void remove_section(const std::string& name);
  Result<void> write_locked() const;

  const std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> sections_;  // guarded by mutex_
  std::uint64_t next_section_ = 0;               // guarded by mutex_
};

}  // namespace pelmar
