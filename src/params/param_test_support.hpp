// Test support: parameter values of each kind, briefly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "params/param_value.hpp"

namespace pelmar::test {

// Each helper names its alternative in place, so the variant's converting constructor never has to
// pick between std::int64_t, double and bool from the argument's type.
inline ParamValue text(std::string value) { return ParamValue(std::in_place_type<std::string>, std::move(value)); }
inline ParamValue integer(std::int64_t value) { return ParamValue(std::in_place_type<std::int64_t>, value); }
inline ParamValue floating(double value) { return ParamValue(std::in_place_type<double>, value); }
inline ParamValue boolean(bool value) { return ParamValue(std::in_place_type<bool>, value); }

}  // namespace pelmar::test
