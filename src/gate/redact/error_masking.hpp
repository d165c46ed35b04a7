// The note that tells an agent what a result masking hid, and the masking
// of database error texts that could quote hidden values. Pure functions;
// the two patterns are compiled once and then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

struct HiddenColumns;
struct MaskingSummary;
struct RedactionPolicy;

inline constexpr std::string_view kRedacted = "\u2039redacted\u203a";

std::optional<std::string> masking_note(const MaskingSummary& summary);

// A fixed explanation keeping only the code, number, position and line;
// a timeout is returned unchanged.
AppError hide_db_message(const AppError& error);

// Key values and failing rows quoted by constraint messages are masked.
std::string redact_error_text(const RedactionPolicy& policy, std::string_view text);
std::string redact_error_text(const HiddenColumns& hc, std::string_view text);

AppError redact_error(const HiddenColumns& hc, const AppError& error);

}  // namespace pelmar
