// The JSON forms of the data-map commands' arguments and replies.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datamap_cmd/row_reads.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/record_codec.hpp"

namespace pelmar {

PELMAR_RECORD_WRITER(SampleResult);
PELMAR_RECORD_WRITER(std::vector<MapColumnInfo>);
PELMAR_RECORD_WRITER(std::vector<ObjectNote>);
PELMAR_RECORD_WRITER(std::vector<Domain>);
PELMAR_RECORD_WRITER(std::vector<VfkReference>);
PELMAR_RECORD_WRITER(std::vector<ContractLink>);
PELMAR_RECORD_READER(std::map<std::string, nlohmann::json>);

}  // namespace pelmar
