// Readable failures for the roles tests: gtest prints these records through
// PrintTo, found by argument-dependent lookup.
#pragma once

#include <ostream>

#include "records/server_records.hpp"

namespace pelmar {

inline void PrintTo(const GrantRow& row, std::ostream* out) {
  *out << "{" << row.principal << " | " << row.privilege << " | " << row.object << " | " << row.via << " | "
       << (row.grantable ? "grantable" : "-") << " | " << (row.denied ? "denied" : "-") << "}";
}

inline void PrintTo(const Principal& principal, std::ostream* out) {
  *out << "{" << principal.name << " | " << principal.kind << " | " << (principal.can_login ? "login" : "-") << " | "
       << (principal.superuser ? "super" : "-") << " | in:";
  for (const auto& role : principal.member_of) *out << " " << role;
  *out << " | attrs:";
  for (const auto& attribute : principal.attributes) *out << " " << attribute;
  *out << "}";
}

}  // namespace pelmar
