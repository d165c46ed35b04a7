/*
 * Instantiates the codec's entry points for plain types such as strings, integers, lists and maps,
 * one line per type and group. Using a type through a group it has no instantiation for fails at
 * link time.
 */
#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(bool);
PELMAR_RECORD_WRITER(bool);
// record::usize has to be a type distinct from std::uint64_t, since both are instantiated here and
// one function may be instantiated just once.
PELMAR_RECORD_WRITER(record::usize);
PELMAR_RECORD_READER(std::map<std::string, nlohmann::json>);
PELMAR_RECORD_READER(nlohmann::json);
PELMAR_RECORD_READER(std::vector<std::vector<nlohmann::json>>);
PELMAR_RECORD_WRITER(std::optional<nlohmann::json>);
PELMAR_RECORD_READER(std::optional<bool>);
PELMAR_RECORD_READER(std::optional<std::filesystem::path>);
PELMAR_RECORD_WRITER(std::optional<std::string>);
PELMAR_RECORD_READER(std::string);
PELMAR_RECORD_WRITER(std::string);
PELMAR_RECORD_VALUE(std::string);
PELMAR_RECORD_READER(std::uint16_t);
PELMAR_RECORD_READER(std::uint32_t);
PELMAR_RECORD_READER(std::int64_t);
PELMAR_RECORD_WRITER(std::int64_t);
PELMAR_RECORD_READER(std::uint64_t);
PELMAR_RECORD_WRITER(std::uint64_t);
PELMAR_RECORD_VALUE(std::uint64_t);
PELMAR_RECORD_READER(record::usize);
PELMAR_RECORD_READER(std::vector<record::usize>);
PELMAR_RECORD_READER(std::vector<std::string>);
PELMAR_RECORD_WRITER(std::vector<std::string>);

}  // namespace pelmar
