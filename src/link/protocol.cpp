#include "link/protocol.h"

#include "text/decimal.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quorvane::protocol {

QByteArray frame(const QString &command)
{
    QByteArray bytes = command.toLatin1();
    bytes.append(CR);
    return bytes;
}

QString setPointCommand(int index, float value, QChar decimalSeparator)
{
    return QStringLiteral("SV0") + QString::number(index) + QLatin1Char('=') +
           formatSingle(value, decimalSeparator);
}

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Yields the characters of the text with blanks and tabs taken out, one at a time.
class Cursor {
public:
    explicit Cursor(QStringView text) : m_text(text) { skip(); }
    [[nodiscard]] bool atEnd() const { return m_pos >= m_text.size(); }
    [[nodiscard]] QChar peek() const { return atEnd() ? QChar() : m_text[m_pos]; }
    void next()
    {
        ++m_pos;
        skip();
    }
    [[nodiscard]] qsizetype position() const { return m_pos; }
    void rewind(qsizetype pos) { m_pos = pos; }

private:
    void skip()
    {
        while (m_pos < m_text.size() && isBlank(m_text[m_pos]))
            ++m_pos;
    }
    QStringView m_text;
    qsizetype m_pos = 0;
};

double readRadix(Cursor &cur, int radix)
{
    double value = 0;
    for (; !cur.atEnd(); cur.next()) {
        const char c = cur.peek().toLower().toLatin1();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        if (digit >= radix)
            break;
        value = value * radix + digit;
    }
    return value;
}

} // namespace

double readDeviceNumber(QStringView text)
{
    Cursor cur(text);
    if (cur.peek() == QLatin1Char('&')) {
        cur.next();
        const QChar kind = cur.peek().toUpper();
        if (kind == QLatin1Char('H') || kind == QLatin1Char('O')) {
            cur.next();
            return readRadix(cur, kind == QLatin1Char('H') ? 16 : 8);
        }
        return 0;
    }

    // Gather the accepted characters into plain ASCII, then convert without any locale.
    std::string number;
    if (cur.peek() == QLatin1Char('+') || cur.peek() == QLatin1Char('-')) {
        if (cur.peek() == QLatin1Char('-'))
            number.push_back('-');
        cur.next();
    }
    bool digits = false;
    for (; isDigit(cur.peek()); cur.next()) {
        number.push_back(cur.peek().toLatin1());
        digits = true;
    }
    if (cur.peek() == QLatin1Char('.')) {
        number.push_back('.');
        cur.next();
        for (; isDigit(cur.peek()); cur.next()) {
            number.push_back(cur.peek().toLatin1());
            digits = true;
        }
    }
    if (!digits)
        return 0;

    const QChar e = cur.peek().toUpper();
    if (e == QLatin1Char('E') || e == QLatin1Char('D')) {
        const qsizetype back = cur.position();
        std::string exponent = "e";
        cur.next();
        if (cur.peek() == QLatin1Char('+') || cur.peek() == QLatin1Char('-')) {
            exponent.push_back(cur.peek().toLatin1());
            cur.next();
        }
        bool expDigits = false;
        for (; isDigit(cur.peek()); cur.next()) {
            exponent.push_back(cur.peek().toLatin1());
            expDigits = true;
        }
        if (expDigits)
            number += exponent;
        else
            cur.rewind(back);
    }

    return text::decimalValue(number);
}

QString formatSingle(float value, QChar decimalSeparator)
{
    if (value == 0.0f)
        return QStringLiteral("0"); // also for -0, which no user wants to read
    // %g with seven digits drops trailing zeros and the point of a whole value by itself.
    QString text = QString::number(static_cast<double>(value), 'g', 7);
    if (decimalSeparator != QLatin1Char('.'))
        text.replace(QLatin1Char('.'), decimalSeparator);
    return text;
}

std::optional<std::int16_t> toInt16(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double rounded = std::nearbyint(value); // the default rounding mode is half to even
    if (rounded < -32768.0 || rounded > 32767.0)
        return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

std::optional<float> toSingle(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(value);
}

std::optional<double> readUserNumber(const QString &text, const QLocale &locale)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = locale.toDouble(trimmed, &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<float> readUserSingle(const QString &text, const QLocale &locale)
{
    const auto value = readUserNumber(text, locale);
    return value ? toSingle(*value) : std::nullopt;
}

std::optional<std::int16_t> readUserInt16(const QString &text, const QLocale &locale)
{
    const auto value = readUserNumber(text, locale);
    return value ? toInt16(*value) : std::nullopt;
}

QChar decimalSeparator(const QLocale &locale)
{
    const QString sep = locale.decimalPoint();
    return sep.isEmpty() ? QLatin1Char('.') : sep.front();
}

} // namespace quorvane::protocol
