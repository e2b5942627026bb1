// The device number reader against a second, deliberately plain reading of the same rules:
// blanks and tabs removed, then sign, digits, point, E or D exponent handed to strtod in the
// C locale; &H and &O whole numbers summed digit by digit. Both must give the same double,
// bit for bit, for the bytes as Latin-1 and as UTF-8 text. The strict reader of a file's field
// likewise: a whole field of that form (no blanks, no D exponent) reads as strtod reads it, when
// finite, and anything else as nothing.
#include "link/protocol.h"
#include "text/decimal.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <regex>
#include <string>

using namespace quorvane;

namespace {

bool digit(char c)
{
    return c >= '0' && c <= '9';
}
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

double reference(const std::string &raw)
{
    std::string s;
    for (char c : raw)
        if (c != ' ' && c != '\t')
            s.push_back(c);
    s.push_back('\0'); // one past the end reads as "no character"
    std::size_t i = 0;

    if (s[i] == '&') {
        const char kind = upper(s[i + 1]);
        if (kind != 'H' && kind != 'O')
            return 0;
        const int radix = kind == 'H' ? 16 : 8;
        double value = 0;
        for (i += 2;; ++i) {
            const char c = upper(s[i]);
            const int d = digit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
            if (d >= radix)
                return value;
            value = value * radix + d;
        }
    }

    std::string number;
    if (s[i] == '+' || s[i] == '-')
        number.push_back(s[i++]);
    std::size_t digits = 0;
    for (; digit(s[i]); ++i, ++digits)
        number.push_back(s[i]);
    if (s[i] == '.') {
        number.push_back(s[i++]);
        for (; digit(s[i]); ++i, ++digits)
            number.push_back(s[i]);
    }
    if (digits == 0)
        return 0;
    if (upper(s[i]) == 'E' || upper(s[i]) == 'D') {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (s[j] == '+' || s[j] == '-')
            exponent.push_back(s[j++]);
        const std::size_t first = j;
        for (; digit(s[j]); ++j)
            exponent.push_back(s[j]);
        if (j > first)
            number += exponent;
    }
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtod_l(number.c_str(), nullptr, c);
}

void check(QStringView text)
{
    // Characters outside ASCII play no part in a number: they stand in as one byte that
    // matches nothing.
    std::string plain;
    for (QChar ch : text)
        plain.push_back(ch.unicode() < 0x80 ? char(ch.unicode()) : '\x80');
    const double got = protocol::readDeviceNumber(text);
    const double want = reference(plain);
    if (std::memcmp(&got, &want, sizeof got) != 0) {
        std::fprintf(stderr, "readDeviceNumber(\"%s\") = %.17g, reference %.17g\n", text.toUtf8().constData(),
                     got, want);
        std::abort();
    }
}

void checkField(const std::string &field)
{
    static const std::regex form("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    std::optional<double> want;
    if (std::regex_match(field, form)) {
        const double value = strtod_l(field.c_str(), nullptr, c);
        if (std::isfinite(value))
            want = value;
    }
    const std::optional<double> got = text::readDecimal(field);
    if (got.has_value() != want.has_value() || (got && std::memcmp(&*got, &*want, sizeof(double)) != 0)) {
        std::fprintf(stderr, "readDecimal(\"%s\") = %s%.17g, reference %s%.17g\n", field.c_str(),
                     got ? "" : "none ", got.value_or(0), want ? "" : "none ", want.value_or(0));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto bytes = QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
    check(QString::fromLatin1(bytes));
    check(QString::fromUtf8(bytes));
    checkField(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
