// A read of a table's rows as the engine's own COPY data (PostgreSQL's
// COPY ... TO STDOUT; on MySQL / MariaDB, LOAD DATA text), for reads the program builds from names alone: the
// session quotes the names and writes the statement itself, so no text of a
// user's ever reaches it. The data goes to a sink in chunks of whole rows,
// as the server wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class CopyOutFormat : std::uint8_t { text, binary };

// SELECT columns FROM schema.table ORDER BY order_by, as COPY data.
struct CopyOutRequest {
  std::optional<std::string> schema;
  std::string table;
  std::vector<std::string> columns;  // in order; none: every column, as SELECT * reads them
  std::vector<std::string> order_by;
  CopyOutFormat format = CopyOutFormat::text;
};

// A column of the read as the server describes it.
struct CopyOutColumn {
  std::string name;
  std::uint32_t type_id = 0;  // the server's type OID
  // One of the server's own types: not user-defined, from an extension, an
  // enum, a domain or an array of such, whose binary forms name their OIDs.
  bool built_in = false;
  // The server's full spelling of the type where the engine gives one
  // (MySQL: COLUMN_TYPE, and the character set of a text).
  std::string type = {};
};

struct CopyOutDescription {
  std::vector<CopyOutColumn> columns;
  std::string server_encoding;  // MySQL: the character set the rows come in
};

class CopyOutSink {
 public:
  virtual ~CopyOutSink() = default;
  // Before any data: false declines the read, and nothing is read.
  virtual bool accept(const CopyOutDescription& description) = 0;
  // `rows` whole rows of COPY data. In the binary format the stream's header
  // comes before the first row and its trailer alone at the end (0 rows).
  // An error stops the read (the statement is cancelled) and is answered.
  virtual Result<void> write(std::string_view data, std::uint64_t rows) = 0;
  // The same for a sink that keeps the data past the call: it may take the
  // chunk's buffer and leave another one in its place, which the reader
  // clears.
  virtual Result<void> write_chunk(std::string& chunk, std::uint64_t rows) { return write(chunk, rows); }
};

struct CopyOutRead {
  bool declined = false;
  std::uint64_t rows = 0;
};

// The chunk a read gathers before handing it to the sink.
inline constexpr std::size_t kCopyOutChunkBytes = 256 * 1024;

}  // namespace pelmar
