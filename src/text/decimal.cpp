#include "text/decimal.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>

namespace quorvane::text {

double decimalValue(std::string_view plain)
{
    double value = 0;
    const char *const first = plain.data();
    const char *const last = first + plain.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc::result_out_of_range)
        return value;
    // from_chars leaves the value alone on range errors, and the exponent's sign does not tell
    // overflow from underflow ("0.000...1", "1000...0e-10"). strtod does: it gives +-infinity or
    // 0. With the C locale, whatever the process's: "." stays the decimal point.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string text(plain);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<double> readDecimal(std::string_view field)
{
    std::size_t i = 0;
    const std::size_t n = field.size();
    bool negative = false;
    if (i < n && (field[i] == '-' || field[i] == '+'))
        negative = field[i++] == '-';
    const std::size_t start = i;
    bool digits = false, point = false;
    for (; i < n && (isDigit(field[i]) || (field[i] == '.' && !point)); ++i) {
        digits |= isDigit(field[i]);
        point |= field[i] == '.';
    }
    if (!digits)
        return std::nullopt;
    if (i < n && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < n && (field[i] == '-' || field[i] == '+'))
            ++i;
        const std::size_t exponent = i;
        while (i < n && isDigit(field[i]))
            ++i;
        if (i == exponent)
            return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    // from_chars takes no "+"; the sign is put back by hand.
    const double magnitude = decimalValue(field.substr(start));
    if (!std::isfinite(magnitude))
        return std::nullopt;
    return negative ? -magnitude : magnitude;
}

std::optional<float> readDecimalSingle(std::string_view field)
{
    const auto value = readDecimal(field);
    if (!value || !std::isfinite(static_cast<float>(*value)))
        return std::nullopt;
    return static_cast<float>(*value);
}

} // namespace quorvane::text
