#pragma once

#include "link/serialport.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QTimer>

namespace quorvane::link {

// The real port, over QSerialPort.
//
// A device that writes one line at a time would wake the program once per line, and a wake-up
// costs far more than the line. So while lines come close together, after a small read the port
// holds its receive events back for a few milliseconds: the driver keeps what comes meanwhile
// (the line's minimum read count, VMIN, is raised so the descriptor does not report it), and the
// hold's end hands it all on in one receive event. A line still reaches the window within 20 ms of
// its arrival, a large read goes on at once, a line after a quiet spell is handed on at once, and
// receiveWaiting() ends a hold early.
class QtSerialPort final : public SerialPort {
    Q_OBJECT
public:
    explicit QtSerialPort(QString executableFolder, QObject *parent = nullptr);
    ~QtSerialPort() override;

    void setCommPort(int number) override;
    [[nodiscard]] int commPort() const override { return m_commPort; }
    void setSettings(const QString &lineSettings) override;
    void setHandshaking(int mode) override;
    [[nodiscard]] bool portOpen() const override { return m_port.isOpen(); }
    void setPortOpen(bool open) override;
    void setDTREnable(bool on) override;
    void setRTSEnable(bool on) override;
    void setRThreshold(int count) override { m_rThreshold = count; }
    void setInputLen(int count) override { m_inputLen = count; }
    void output(const QByteArray &bytes) override;
    [[nodiscard]] QByteArray input() override;
    [[nodiscard]] int inBufferCount() const override;
    [[nodiscard]] QByteArray inputAll() override;
    [[nodiscard]] int commEvent() const override { return m_commEvent; }
    void receiveWaiting() override;

    // How long a hold lasts, and the gap between reads below which lines count as a stream.
    static constexpr int HoldMs = 15;
    static constexpr int StreamGapMs = 20;
    // A read this large or larger is not held after; also the count that ends a hold early.
    static constexpr int LargeRead = 255;
    [[nodiscard]] bool holding() const { return m_holding; }

    // The device path the last open used; for messages and tests.
    [[nodiscard]] QString devicePath() const { return m_devicePath; }

private:
    void open();
    void takeDeviceLock();
    void lockDevice();
    void closePort();
    void writeAll(const QByteArray &bytes);
    void applySettings();
    void onError(QSerialPort::SerialPortError error);
    // ---- the read side
    void onReadyRead();
    void holdReceive();
    void endHold();
    bool setReadMinimum(int count);

    QSerialPort m_port;
    QString m_executableFolder;
    QString m_devicePath;
    int m_commPort = 1;
    LineSettings m_settings;
    int m_handshaking = 0;
    bool m_dtr = false;
    bool m_rts = false;
    int m_rThreshold = 0;
    int m_inputLen = 0;
    int m_commEvent = 0;
    // Our flock on the device, on a descriptor of its own, held for as long as the port is open.
    int m_lockFd = -1;
    // The last command stopped for want of room: the line takes nothing (XOFF, CTS low).
    bool m_lineStuck = false;
    QTimer m_holdEnd;
    QElapsedTimer m_lastReceive;
    bool m_holding = false;
};

} // namespace quorvane::link
