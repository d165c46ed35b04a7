#include "records/query_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(ChangeCounts);
PELMAR_RECORD_CODEC(ClientFilter);
PELMAR_RECORD_CODEC(FetchOptions);
PELMAR_RECORD_CODEC(ParamInput);
PELMAR_RECORD_CODEC(QueryOptions);
PELMAR_RECORD_READER(RowFilter);
PELMAR_RECORD_CODEC(RowsPage);
PELMAR_RECORD_READER(Sort);
PELMAR_RECORD_READER(std::vector<ParamInput>);
PELMAR_RECORD_READER(std::vector<ClientFilter>);
PELMAR_RECORD_READER(std::vector<RowFilter>);

}  // namespace pelmar
