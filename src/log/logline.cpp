#include "log/logline.h"

#include "link/protocol.h"
#include "text/decimal.h"

#include <cmath>
#include <string_view>

namespace quorvane::log {

QByteArray logLine(QTime time, const Readings &readings)
{
    QByteArray line = '"' + time.toString(QStringLiteral("HH:mm")).toLatin1() + '"';
    for (std::size_t slot = 1; slot <= LoggedValueCount; ++slot)
        line += ',' + protocol::formatSingle(readings[slot], QLatin1Char('.')).toLatin1();
    line += "\r\n";
    return line;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A logged value as the writer gives it, "." whatever the locale; the monitor holds floats, so a
// value no float can hold (1e39) is no reading but damage.
std::optional<double> readValue(QByteArrayView field)
{
    const auto value = text::readDecimal(std::string_view(field.data(), std::size_t(field.size())));
    if (!value || !std::isfinite(static_cast<float>(*value)))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<LogSample> parseLogLine(QByteArrayView line)
{
    LogSample sample;
    qsizetype start = 0;
    constexpr int Columns = 1 + int(LoggedValueCount);
    for (int column = 0; column < Columns; ++column) {
        qsizetype end = line.indexOf(',', start);
        if ((end < 0) != (column == Columns - 1))
            return std::nullopt; // too few or too many fields
        if (end < 0)
            end = line.size();
        const QByteArrayView field = line.sliced(start, end - start);
        if (column == 0) {
            if (field.size() != 7 || field[0] != '"' || field[3] != ':' || field[6] != '"')
                return std::nullopt;
            for (int i : {1, 2, 4, 5})
                if (!isDigit(field[i]))
                    return std::nullopt;
            const int hours = (field[1] - '0') * 10 + (field[2] - '0');
            const int minutes = (field[4] - '0') * 10 + (field[5] - '0');
            if (hours > 23 || minutes > 59)
                return std::nullopt;
            sample.time = QTime(hours, minutes);
        } else {
            const auto value = readValue(field);
            if (!value)
                return std::nullopt;
            sample.values[std::size_t(column - 1)] = *value;
        }
        start = end + 1;
    }
    return sample;
}

} // namespace quorvane::log
