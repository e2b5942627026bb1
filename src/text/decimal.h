#pragma once
// Numbers as files and the wire write them: "." as the decimal point, whatever the process's
// locale. Every Qt program sets the user's locale when it starts, and a German desktop has a
// decimal comma: strtod, atof, printf and the stream operators would follow it. Everything a
// program of the project reads from a file or the wire goes through here.
//
// Plain C++ (no Qt), so the simulator uses it too.

#include <optional>
#include <string_view>

namespace quorvane::text {

// The value of a number already known to be in the form [-]digits[.digits][e[+-]digits] (digits
// on at least one side of the point). Out of range: +-infinity for a magnitude too large, 0 (of
// its sign) for one too small, so that the caller can tell and refuse.
[[nodiscard]] double decimalValue(std::string_view plain);

// A whole field as a number: an optional sign, digits with at most one ".", an optional
// exponent (e or E, optional sign, digits), and nothing else: no blanks, no hex, no "inf" or
// "nan", no decimal comma. nullopt for anything else, and for a value that is not finite.
[[nodiscard]] std::optional<double> readDecimal(std::string_view field);

// The same for a value held in single precision: nullopt also when it is beyond a float's range
// (1e39 is a double but no float).
[[nodiscard]] std::optional<float> readDecimalSingle(std::string_view field);

} // namespace quorvane::text
