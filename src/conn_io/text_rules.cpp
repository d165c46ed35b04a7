#include "conn_io/text_rules.hpp"

#include "dispatch/window_labels.hpp"

namespace pelmar {

std::string new_connection_id() {
  const std::string hex = fresh_identifier();  // 32 digits of a version-4 UUID
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pelmar
