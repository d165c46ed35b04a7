#include "sql_text/geometry_text.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

Bytes bytes_of_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
  return bytes;
}

// Every shape a server stores comes back through WKB as the same WKT, with numbers in digits that read back exactly.
TEST(GeometryText, WktThroughWkbAndBack) {
  const std::vector<std::string> shapes = {
      "POINT(1 2)",
      "POINT(-0.1 123456789.12345679)",
      "POINT(1e+300 -5e-324)",
      "LINESTRING(0 0,1 1,2.5 -3)",
      "POLYGON((0 0,10 0,10 10,0 0),(1 1,2 1,2 2,1 1))",
      "MULTIPOINT(1 1,2 2)",
      "MULTILINESTRING((0 0,1 1),(2 2,3 3))",
      "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
      "GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1),GEOMETRYCOLLECTION(POINT(3 4)))",
      "GEOMETRYCOLLECTION EMPTY",
  };
  for (const std::string& shape : shapes) {
    auto wkb = wkb_of_wkt(shape);
    ASSERT_TRUE(wkb) << shape;
    EXPECT_EQ(wkt_of_wkb(*wkb), shape);
  }
  // Other spellings read as the same shapes.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"point ( 1  2 )", "POINT(1 2)"},
      {"MULTIPOINT((1 1), (2 2))", "MULTIPOINT(1 1,2 2)"},
      {"GeomCollection(Point(1 2))", "GEOMETRYCOLLECTION(POINT(1 2))"},
  };
  for (const auto& [text, shape] : spellings) {
    auto wkb = wkb_of_wkt(text);
    ASSERT_TRUE(wkb) << text;
    EXPECT_EQ(wkt_of_wkb(*wkb), shape);
  }
}

TEST(GeometryText, MariadbBytesKeepTheirSrid) {
  // As the server stores POINT(1 2): SRID 0, then little-endian WKB.
  const Bytes point = bytes_of_hex("000000000101000000000000000000f03f0000000000000040");
  EXPECT_EQ(mariadb_geometry_text(point), "POINT(1 2)");
  EXPECT_EQ(mariadb_geometry_bytes("POINT(1 2)"), point);
  Bytes placed = point;
  placed[0] = 0xe6;
  placed[1] = 0x10;  // 4326
  EXPECT_EQ(mariadb_geometry_text(placed), "SRID=4326;POINT(1 2)");
  EXPECT_EQ(mariadb_geometry_bytes("SRID=4326;POINT(1 2)"), placed);
  // A big-endian point reads as the same shape.
  EXPECT_EQ(wkt_of_wkb(bytes_of_hex("00000000013ff00000000000004000000000000000")), "POINT(1 2)");
}

// PostGIS's extended WKB, as its server sends these shapes, reads as the EWKT PostGIS itself writes of them.
TEST(GeometryText, PostgisExtendedWkbAsItsEwkt) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"0101000020E6100000000000000000F03F0000000000000040", "SRID=4326;POINT(1 2)"},
      {"0101000000000000000000F87F000000000000F87F", "POINT EMPTY"},
      {"0101000080000000000000F03F00000000000000400000000000000840", "POINT(1 2 3)"},
      {"0101000040000000000000F03F00000000000000400000000000000840", "POINTM(1 2 3)"},
      {"0103000000010000000400000000000000000000000000000000000000000000000000F03F0000000000000000000000000000F03F00000"
       "0000000F03F00000000000000000000000000000000",
       "POLYGON((0 0,1 0,1 1,0 0))"},
      {"0104000020110F0000020000000101000000000000000000F03F000000000000F03F010100000000000000000000400000000000000040",
       "SRID=3857;MULTIPOINT(1 1,2 2)"},
      {"0107000080020000000101000080000000000000F03F000000000000004000000000000008400102000080020000000000000000000000"
       "00000000000000000000000000000000000000000000F03F000000000000F03F000000000000F03F",
       "GEOMETRYCOLLECTION(POINT(1 2 3),LINESTRING(0 0 0,1 1 1))"},
      {"010200000000000000", "LINESTRING EMPTY"},
      {"01010000009A9999999999B93F9C7500883CE437FE", "POINT(0.1 -1e+300)"},
  };
  for (const auto& [hex, ewkt] : shapes) EXPECT_EQ(ewkt_of_ewkb(bytes_of_hex(hex)), ewkt) << hex;
  // A member whose dimensions differ from its collection's, or that carries an SRID of its own, and curves, have none.
  for (const std::string_view hex : {
           "0107000080010000000101000000000000000000F03F0000000000000040",
           "01070000000100000001010000200000000000000000000000F03F0000000000000040",
           "0108000000000000000",
           "0101000020E6100000",
       })
    EXPECT_FALSE(ewkt_of_ewkb(bytes_of_hex(hex))) << hex;
}

// Bytes that aren't a whole 2-D shape, and texts that aren't WKT, have no other form: the caller refuses them.
TEST(GeometryText, DamagedShapesHaveNoText) {
  const std::vector<std::string> hexes = {
      "",
      "0101000000000000000000f03f",                                      // cut short
      "02010000000000000000000000000000000000000000",                    // no such byte order
      "01e903000000000000000000000000000000000000",                      // a 3-D point
      "0101000000000000000000f87f000000000000f87f",                      // NaN: an empty point
      "0102000000ffffffff",                                              // a count past the bytes
      "0101000000000000000000f03f000000000000004000",                    // a byte after the shape
      "01040000000100000001020000000000000000000000000000000000000000",  // a multipoint of lines
  };
  for (const std::string& hex : hexes) EXPECT_FALSE(wkt_of_wkb(bytes_of_hex(hex))) << hex;
  EXPECT_FALSE(mariadb_geometry_text(bytes_of_hex("000000")));

  for (const std::string_view text : {"", "POINT(1)", "POINT(1 2", "POINT(1 2) x", "POINT(nan 1)", "CIRCLE(1 2)",
                                      "POINT EMPTY", "(1,2)", "SRID=x;POINT(1 2)", "SRID=4326POINT(1 2)"}) {
    EXPECT_FALSE(mariadb_geometry_bytes(text)) << text;
  }
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "GEOMETRYCOLLECTION(";
  nested += "POINT(1 2)" + std::string(40, ')');
  EXPECT_FALSE(wkb_of_wkt(nested));
}

TEST(GeometryText, ScriptLiteralsPerDialect) {
  const struct {
    std::string_view text;
    SqlEngine dialect;
    std::string_view literal;
  } cases[] = {
      {"POINT(1 2)", SqlEngine::mysql, "ST_GeomFromText('POINT(1 2)', 0)"},
      {"SRID=4326;POINT(1 2)", SqlEngine::mysql, "ST_GeomFromText('POINT(1 2)', 4326)"},
      {"SRID=4326;POINT(1 2)", SqlEngine::postgres, "ST_GeomFromText('POINT(1 2)', 4326)"},
      {"LINESTRING(0 0,1 1)", SqlEngine::mssql, "geometry::STGeomFromText('LINESTRING(0 0,1 1)', 0)"},
      {"SRID=4326;POINT(1 2)", SqlEngine::sqlite, "'SRID=4326;POINT(1 2)'"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(append_geometry_literal(c.text, c.dialect, out)) << c.text;
    EXPECT_EQ(out, c.literal);
  }
  std::string out;
  EXPECT_FALSE(append_geometry_literal("⟨GEOMETRY⟩", SqlEngine::mysql, out));
  EXPECT_EQ(out, "");
}

TEST(GeometryText, ShapeTypeNames) {
  for (const std::string_view type : {"geometry", "POINT", "MultiPolygon", "geomcollection", "GEOMETRYCOLLECTION"})
    EXPECT_TRUE(is_geometry_type(type)) << type;
  for (const std::string_view type : {"text", "geography", "pointer", "box"}) EXPECT_FALSE(is_geometry_type(type));
}

}  // namespace
}  // namespace pelmar
