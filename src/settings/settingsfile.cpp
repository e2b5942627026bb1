#include "settings/settingsfile.h"

#include "link/protocol.h"
#include "text/decimal.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace quorvane::settings {

namespace {

// Splits the content into fields: commas and line ends separate them; a field that starts
// with a double quote runs to the next double quote, commas included.
class FieldReader {
public:
    explicit FieldReader(const QByteArray &content) : m_text(QString::fromUtf8(content)) {}

    std::optional<QString> next()
    {
        skipBlanks();
        if (m_pos >= m_text.size())
            return std::nullopt;
        QString field;
        if (m_text[m_pos] == QLatin1Char('"')) {
            const qsizetype close = m_text.indexOf(QLatin1Char('"'), m_pos + 1);
            if (close < 0)
                return std::nullopt;
            field = m_text.mid(m_pos + 1, close - m_pos - 1);
            m_pos = close + 1;
            // Whatever stands between the closing quote and the separator is dropped.
            while (m_pos < m_text.size() && !isSeparator(m_text[m_pos]))
                ++m_pos;
        } else {
            const qsizetype start = m_pos;
            while (m_pos < m_text.size() && !isSeparator(m_text[m_pos]))
                ++m_pos;
            field = m_text.mid(start, m_pos - start).trimmed();
        }
        consumeSeparator();
        return field;
    }

private:
    static bool isSeparator(QChar c)
    {
        return c == QLatin1Char(',') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
    }
    void skipBlanks()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == QLatin1Char(' ') || m_text[m_pos] == QLatin1Char('\t')))
            ++m_pos;
    }
    void consumeSeparator()
    {
        if (m_pos >= m_text.size())
            return;
        if (m_text[m_pos] == QLatin1Char(',')) {
            ++m_pos;
            return;
        }
        // One line end: CR LF, CR or LF.
        if (m_text[m_pos] == QLatin1Char('\r'))
            ++m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == QLatin1Char('\n'))
            ++m_pos;
    }

    QString m_text;
    qsizetype m_pos = 0;
};

std::optional<std::int16_t> toInteger(const std::optional<QString> &field)
{
    if (!field)
        return std::nullopt;
    // Blanks around a field are the file's layout, not part of the number.
    const QByteArray number = field->trimmed().toLatin1();
    const auto value = text::readDecimal(std::string_view(number.constData(), std::size_t(number.size())));
    return value ? protocol::toInt16(*value) : std::nullopt;
}

QByteArray quoted(const QString &text)
{
    return '"' + text.toUtf8() + '"';
}

} // namespace

ReadResult readSettings(const QByteArray &content)
{
    ReadResult result;
    FieldReader reader(content);
    Settings s;

    const auto comPort = toInteger(reader.next());
    if (!comPort)
        return result;
    s.ComPort = *comPort;

    const auto baud = reader.next();
    const auto devPass = reader.next();
    if (!baud || !devPass)
        return result;
    s.Baud = *baud;
    s.DevPass = *devPass;

    const auto sTime = toInteger(reader.next());
    if (!sTime)
        return result;
    s.STime = *sTime;

    const auto ucApp = reader.next();
    if (!ucApp)
        return result;
    s.UcApp = *ucApp;
    result.ucApp = *ucApp;

    const auto logFlag = toInteger(reader.next());
    if (!logFlag)
        return result;
    s.LogFlag = *logFlag;

    for (QString &label : s.MyLabel) {
        const auto field = reader.next();
        if (!field)
            return result;
        label = *field;
    }
    result.settings = s;
    return result;
}

QByteArray writeSettings(const Settings &s)
{
    QByteArray out;
    out += QByteArray::number(s.ComPort) + ',' + quoted(s.Baud) + ',' + quoted(s.DevPass) + ',' +
           QByteArray::number(s.STime) + ',' + quoted(s.UcApp) + ',' + QByteArray::number(s.LogFlag) + "\r\n";
    for (std::size_t i = 0; i < s.MyLabel.size(); ++i) {
        if (i > 0)
            out += ',';
        out += quoted(s.MyLabel[i]);
    }
    out += "\r\n";
    return out;
}

std::optional<Settings> readSettingsFile(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    return readSettings(file.read(64 * 1024)).settings;
}

} // namespace quorvane::settings
