#pragma once
// A port double: records every member used, in order, keeps what was written, delivers bytes
// on demand and fails any member with a chosen error number.

#include "link/serialport.h"

#include <QHash>
#include <QStringList>

#include <utility>

class FakePort final : public quorvane::link::SerialPort {
    Q_OBJECT
public:
    QStringList calls;            // "Settings=9600,n,8,1", "PortOpen?", "PortOpen=1", "Output=I?\r", ...
    QByteArray written;           // everything output() took
    QByteArray inBuffer;          // bytes waiting to be read
    QByteArray held;              // bytes come in that the port has not raised a receive event for
    QHash<QString, int> failures; // member name -> error number it throws
    bool open = false;
    int comm = 0;
    int inputLen = 0;
    int commPortNumber = 1;
    QString settingsText;

    void setCommPort(int number) override
    {
        record(QStringLiteral("CommPort"), QString::number(number));
        if (number < 1)
            throw quorvane::link::PortError(quorvane::link::InvalidPortNumber, QString());
        commPortNumber = number;
    }
    int commPort() const override { return commPortNumber; }
    void setSettings(const QString &text) override
    {
        record(QStringLiteral("Settings"), text);
        (void)quorvane::link::parseLineSettings(text);
        settingsText = text;
    }
    void setHandshaking(int mode) override { record(QStringLiteral("Handshaking"), QString::number(mode)); }
    bool portOpen() const override
    {
        const_cast<FakePort *>(this)->calls << QStringLiteral("PortOpen?");
        return open;
    }
    void setPortOpen(bool on) override
    {
        record(QStringLiteral("PortOpen"), QString::number(on));
        if (on && open)
            throw quorvane::link::PortError(quorvane::link::PortAlreadyOpen, QString());
        open = on;
    }
    void setDTREnable(bool on) override { record(QStringLiteral("DTREnable"), QString::number(on)); }
    void setRTSEnable(bool on) override { record(QStringLiteral("RTSEnable"), QString::number(on)); }
    void setRThreshold(int n) override { record(QStringLiteral("RThreshold"), QString::number(n)); }
    void setInputLen(int n) override
    {
        record(QStringLiteral("InputLen"), QString::number(n));
        inputLen = n;
    }
    void output(const QByteArray &bytes) override
    {
        record(QStringLiteral("Output"), QString::fromLatin1(bytes));
        if (!open)
            throw quorvane::link::PortError(quorvane::link::PortNotOpen, QString());
        written += bytes;
    }
    QByteArray input() override
    {
        const qsizetype n = inputLen > 0 ? qMin<qsizetype>(inputLen, inBuffer.size()) : inBuffer.size();
        QByteArray out = inBuffer.left(n);
        inBuffer.remove(0, n);
        return out;
    }
    int inBufferCount() const override { return static_cast<int>(inBuffer.size()); }
    QByteArray inputAll() override { return std::exchange(inBuffer, QByteArray()); }
    int commEvent() const override { return comm; }

    // Delivers bytes the way the real port does: one receive event for what waits.
    void receive(const QByteArray &bytes)
    {
        inBuffer += bytes;
        comm = CommEventReceive;
        emit onComm();
    }
    // Bytes that come in while the port holds its receive events back: no event until asked.
    void arrive(const QByteArray &bytes) { held += bytes; }
    void receiveWaiting() override
    {
        if (!held.isEmpty())
            receive(std::exchange(held, QByteArray()));
    }
    // The lines written so far, without their CRs.
    QStringList commands() const
    {
        QStringList out = QString::fromLatin1(written).split(QLatin1Char('\r'));
        out.removeLast();
        return out;
    }
    // Only the calls of one member, in order.
    QStringList callsOf(const QString &member) const
    {
        QStringList out;
        for (const QString &c : calls)
            if (c.startsWith(member))
                out << c;
        return out;
    }

private:
    void record(const QString &member, const QString &value)
    {
        calls << member + QLatin1Char('=') + value;
        if (failures.contains(member))
            throw quorvane::link::PortError(failures.value(member), QStringLiteral("injected"));
    }
};
