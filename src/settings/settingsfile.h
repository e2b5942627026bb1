#pragma once
// The settings file: two CR LF lines of comma-separated fields, texts in double quotes,
// integers in plain decimal. Line 1: ComPort, Baud, DevPass, STime, UcApp, LogFlag.
// Line 2: MyLabel(1) to MyLabel(4).

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace quorvane::settings {

struct Settings {
    std::int16_t ComPort = 1;
    QString Baud = QStringLiteral("9600");
    QString DevPass = QStringLiteral("-");
    std::int16_t STime = 15;
    QString UcApp = QStringLiteral("KVRT250");
    std::int16_t LogFlag = 0;
    std::array<QString, 4> MyLabel{QStringLiteral("Temp.1 (C): THERMOSTAT 1"),
                                   QStringLiteral("Hum.1 (%RH): HUMIDITIY 1"), QStringLiteral("MyLabel3:"),
                                   QStringLiteral("MyLabel4:")};
};

struct ReadResult {
    // Set only when all ten fields were read and every integer fit in 16 bits.
    std::optional<Settings> settings;
    // The application code as far as the reading got: set when the fifth field was read,
    // because a failed load keeps it while every other field falls back to its default.
    std::optional<QString> ucApp;
};

// The reader takes what the writer writes, and tolerates blanks around fields, unquoted
// texts and fields spread over lines differently. An integer field that is not a number is a
// failure. Texts are UTF-8.
[[nodiscard]] ReadResult readSettings(const QByteArray &content);

// A copy's settings file as a program beside the running monitor reads it (the trend, the
// bridge): opened without waiting and read only when a plain file, since a FIFO put in its
// place would hold the reader in open(). Nothing when it cannot be read or holds no settings.
[[nodiscard]] std::optional<Settings> readSettingsFile(const QString &path);

// Texts are written in double quotes with no escape, so a text holding one cannot be written:
// it would read back cut short at the quote, or shift every field after it.
[[nodiscard]] inline bool isWritableText(const QString &text)
{
    return !text.contains(QLatin1Char('"'));
}

[[nodiscard]] QByteArray writeSettings(const Settings &settings);

// The line settings the port is given for a baud text: no parity, 8 data bits, 1 stop bit.
[[nodiscard]] inline QString lineSettingsFor(const QString &baud)
{
    return baud + QStringLiteral(",N,8,1");
}

} // namespace quorvane::settings
