#pragma once
// The device's wire format: commands, line assembly and the number rules on both sides.
// Pure functions, no event loop: everything here is tested with tables of cases.

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QLocale>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvane::protocol {

inline constexpr char CR = '\r';
inline constexpr char LF = '\n';

inline constexpr const char *IdentityQuery = "I?";
inline constexpr const char *ValueQuery = "PV?";
inline constexpr const char *SetPointQuery = "SV?";

// A command goes out as its text and one CR, nothing else.
[[nodiscard]] QByteArray frame(const QString &command);

// "SV0<index>=<value>" with the value written by the single-precision rule.
[[nodiscard]] QString setPointCommand(int index, float value, QChar decimalSeparator);

// Assembles received bytes into lines. LF is dropped wherever it stands, CR ends a non-empty
// line, empty lines are never handed on, and the partial line survives between calls (and so
// across reconnects: only a CR ends it).
//
// A line stops growing at MaxLine bytes: noise or a wrong baud rate that never sends CR would
// otherwise take memory without end. The rest up to the CR is dropped, and the line is still
// handed on when the CR comes, so it fails as too long, as any line over 32,767 characters does.
class LineAssembler {
public:
    static constexpr qsizetype MaxLine = 64 * 1024;

    template <typename OnLine> void feed(QByteArrayView bytes, OnLine &&onLine)
    {
        const char *p = bytes.data();
        const char *const end = p + bytes.size();
        while (p < end) {
            // Copy the run up to the next CR or LF in one go: lines are short, floods are long.
            const char *stop = p;
            while (stop < end && *stop != CR && *stop != LF)
                ++stop;
            const qsizetype room = MaxLine - m_line.size();
            m_line.append(p, std::min<qsizetype>(stop - p, room));
            if (stop == end)
                return;
            p = stop + 1;
            if (*stop == LF || m_line.isEmpty())
                continue;
            // Clear before the call, so the handler never sees a half-reset buffer. The two
            // buffers trade places and keep their room, so a line costs no allocation.
            m_done.swap(m_line);
            m_line.resize(0);
            onLine(std::as_const(m_done));
        }
    }
    [[nodiscard]] const QByteArray &pending() const { return m_line; }

private:
    QByteArray m_line;
    QByteArray m_done; // the line being handed on
};

// Device lines are bytes; each byte becomes one character so lengths and prefixes stay exact.
[[nodiscard]] inline QString lineText(const QByteArray &line)
{
    return QString::fromLatin1(line);
}

// Reads a number the way the device writes it: blanks and tabs skipped anywhere, optional sign,
// "." as the only decimal point whatever the locale, E or D exponent, &H / &O whole numbers,
// stopping at the first character that does not fit. No number gives 0. Out-of-range
// magnitudes come back as infinity so the caller can refuse them.
[[nodiscard]] double readDeviceNumber(QStringView text);

// At most seven significant digits, no trailing zeros, no separator for a whole value.
[[nodiscard]] QString formatSingle(float value, QChar decimalSeparator);

// Round half to even into a 16-bit integer; nullopt outside -32768..32767 or not finite.
[[nodiscard]] std::optional<std::int16_t> toInt16(double value);

// A double as single precision; nullopt when it is not finite or beyond the single range.
[[nodiscard]] std::optional<float> toSingle(double value);

// Text typed by the user, read by the user's regional number format.
[[nodiscard]] std::optional<double> readUserNumber(const QString &text, const QLocale &locale);
[[nodiscard]] std::optional<float> readUserSingle(const QString &text, const QLocale &locale);
[[nodiscard]] std::optional<std::int16_t> readUserInt16(const QString &text, const QLocale &locale);

// The decimal separator the user's regional settings ask for (a single character).
[[nodiscard]] QChar decimalSeparator(const QLocale &locale);

} // namespace quorvane::protocol
