/*
 * Writes the schema of an open connection to a snapshot file and reads such a file back as a
 * baseline. Saving goes from the live connection through the schema read to a text, and only then
 * to the path its save grant allows. Reading checks an open grant and leaves the rest to
 * read_baseline_file, which takes a plain path and checks no grant itself. Each step hands its
 * error straight back, so a failure before the write leaves the disk untouched.
 */
#include "migrate/snapshot_commands.hpp"

#include <system_error>
#include <utility>

#include "atomic_file/atomic_file.hpp"
#include "code_objects/object_script.hpp"
#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "diff/snapshot_file.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "shell_commands/grants.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

Result<std::uint64_t> snapshot_save(std::string id, std::string path, CallingWindow window, AppHandle& app,
                                    ConnectionStore& store, ConnectionRegistry& registry, SaveGrants& grants) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  if (driver == nullptr) return fail(AppError::query("schema diff needs SQL connections"));
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  auto schema = snapshot_schema(app.runtime(), *driver);
  if (!schema) return fail(std::move(schema).error());
  // The connection's saved name goes into the snapshot, or an empty one when the store has no
  // profile under this id.
  SchemaSnapshot snapshot =
      build_schema_snapshot(driver->engine(), *saved ? (*saved)->name : "", std::move(schema->tables));
  // build_schema_snapshot is given only the tables, so the objects are added afterwards; this has
  // to come before the text is made or the file would lack them.
  snapshot.objects = std::move(schema->objects);
  const std::string text = snapshot_file_text(snapshot);
  // The whole schema is read before the grant is used: an expired one writes nothing.
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  // Through a temporary file and a rename: a failed write leaves an older baseline whole.
  if (auto written = atomic_file::write_via_temp(*picked, text); !written) {
    return fail(AppError::internal(written.error().message()));
  }
  // The reply counts tables only; a schema with nothing but views answers 0.
  return snapshot.tables.size();
}

Result<SchemaSnapshot> snapshot_read(std::string path, OpenGrants& grants) {
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  return read_baseline_file(*picked);
}

}  // namespace

Result<SchemaSnapshot> read_baseline_file(const std::filesystem::path& path) {
  std::error_code error;
  // The size is asked first so that an oversized file is refused before its contents are read.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::internal(error.message()));
  if (size > kMaxBaselineBytes) return fail(AppError::query("That baseline is larger than 64 MB."));
  auto bytes = atomic_file::detail::read_file_bytes(path, kMaxBaselineBytes);
  if (!bytes) return fail(std::move(bytes).error());
  // The read can succeed and still hold no bytes object: the file went away after its size was
  // taken. It is reported as a missing file.
  if (!*bytes) return fail(AppError::internal(std::make_error_code(std::errc::no_such_file_or_directory).message()));
  // Grown since the size was read: still refused by its size.
  if ((*bytes)->size() > kMaxBaselineBytes) return fail(AppError::query("That baseline is larger than 64 MB."));
  // The encoding is checked on the raw bytes before the snapshot check sees them. A text that is
  // valid UTF-8 but no valid snapshot is a query error carrying that check's own message.
  if (!is_valid_utf8(**bytes)) return fail(AppError::internal("stream did not contain valid UTF-8"));
  auto snapshot = check_schema_snapshot(**bytes);
  if (!snapshot) return fail(AppError::query(std::move(snapshot).error()));
  return std::move(*snapshot);
}

std::vector<CommandSpec> snapshot_commands() {
  using namespace command;
  // The entries after each function follow its parameter order, and the quoted argument names are
  // the keys a caller has to send.
  return {
      task("snapshot_save", &snapshot_save, arg<std::string>("id"), arg<std::string>("path"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<SaveGrants>("grants")),
      task("snapshot_read", &snapshot_read, arg<std::string>("path"), state<OpenGrants>("grants")),
  };
}

}  // namespace pelmar
