// Shapes in the forms files and scripts keep them in: WKT text, with a
// leading "SRID=n;" where the shape has a reference system other than 0, as
// the window shows nothing of a shape but its type. MariaDB keeps a shape
// as its SRID (4 bytes, little-endian) followed by its WKB; PostGIS sends
// its extended WKB, the SRID inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helpers/values.hpp"

namespace pelmar {

enum class SqlEngine;

// The 2-D shapes of WKB (types 1 to 7, either byte order) as WKT, numbers in
// their shortest exact digits; none for anything else or damaged bytes.
std::optional<std::string> wkt_of_wkb(std::span<const std::uint8_t> wkb);
// PostGIS's extended WKB (as its geometry and geography send it) as its
// EWKT: "SRID=n;" where one is set, a Z or M as a third number, an M alone
// named ("POINTM(1 2 3)"), an empty point as POINT EMPTY; none for curves,
// surfaces and damaged bytes.
std::optional<std::string> ewkt_of_ewkb(std::span<const std::uint8_t> ewkb);
// The WKT of those shapes as little-endian WKB; none for other text.
std::optional<Bytes> wkb_of_wkt(std::string_view wkt);

// A MariaDB shape's bytes as "[SRID=n;]WKT", and back.
std::optional<std::string> mariadb_geometry_text(std::span<const std::uint8_t> stored);
std::optional<Bytes> mariadb_geometry_bytes(std::string_view text);

// MariaDB's names of its shape types, lower-case ("point", "geometry", …).
bool is_geometry_type(std::string_view type_name);

// The script literal of a "[SRID=n;]WKT" text: the engine's own constructor
// from WKT and SRID, or the text as it is where the dialect has no shapes
// (SQLite). False when the text isn't WKT of a shape.
bool append_geometry_literal(std::string_view text, SqlEngine dialect, std::string& out);

}  // namespace pelmar
