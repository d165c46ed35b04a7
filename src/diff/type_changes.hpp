// PostgreSQL enum and domain changes planned as ALTER statements, since
// DROP TYPE is refused while a column uses the type. Read from the
// definitions the catalog reads write (CREATE TYPE ... AS ENUM, CREATE
// DOMAIN ...). Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/expected.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

struct TypeChange {
  std::vector<std::string> up;
  std::vector<std::string> down;
  // Set when a step can't be undone: the down script's note.
  std::optional<std::string> no_down;
};

// Nothing when the type is neither an enum nor a domain on both sides (it is
// replaced as any object is); the reason when the change can't be made
// with ALTER.
std::optional<Expected<TypeChange, std::string>> pg_type_change(const ObjectSnap& wanted, const ObjectSnap& current);

}  // namespace pelmar
