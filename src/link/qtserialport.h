#pragma once

#include "link/serialport.h"

#include <QSerialPort>

namespace quorvane::link {

// The real port, over QSerialPort.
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

    // The device path the last open used; for messages and tests.
    [[nodiscard]] QString devicePath() const { return m_devicePath; }

private:
    void open();
    void lockDevice();
    void writeAll(const QByteArray &bytes);
    void applySettings();
    void onError(QSerialPort::SerialPortError error);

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
};

} // namespace quorvane::link
