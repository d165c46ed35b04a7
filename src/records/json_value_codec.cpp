#include <nlohmann/json.hpp>

#include "records/record_codec.hpp"

// For commands whose reply is a free-form JSON value.
namespace pelmar {

PELMAR_RECORD_WRITER(nlohmann::json);

}  // namespace pelmar
