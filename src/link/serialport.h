#pragma once
// The window's serial port, reduced to the members the window uses. Failures are numbered
// errors thrown at the caller, who traps them where the behaviour says so.

#include "link/portproblem.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <stdexcept>

namespace quorvane::link {

// Error numbers. 8002 and 8005 have texts of their own on the status line; the rest show
// as "COM Port comm-error! <number>".
enum PortErrorNumber : int {
    InvalidPropertyValue = 380, // a line-settings text the port cannot use
    InvalidPortNumber = 8002,   // port number below 1, or no such device
    PortAlreadyOpen = 8005,     // held by another program or another copy
    PermissionDenied = 8010,    // the device exists but this user may not open it
    PortNotOpen = 8012,         // write or read on a closed port
    CannotSetCommState = 8015,  // the open device refused the line settings
    WriteFailed = 8018,         // the device took fewer bytes than were sent
    OpenFailed = 8020,          // any other open failure (not a serial device, ...)
};

class PortError : public std::runtime_error {
public:
    PortError(int number, const QString &detail) : std::runtime_error(detail.toStdString()), m_number(number)
    {
    }
    // An open failure with what is known about its cause.
    PortError(int number, const QString &detail, PortProblem problem)
        : std::runtime_error(detail.toStdString()), m_number(number), m_problem(std::move(problem))
    {
    }
    [[nodiscard]] int number() const { return m_number; }
    [[nodiscard]] const PortProblem &problem() const { return m_problem; }
    // The cause in plain words, for beside the status line.
    [[nodiscard]] QString explanation() const { return explainPortError(m_number, m_problem); }

private:
    int m_number;
    PortProblem m_problem;
};

// One serial line settings text such as "9600,N,8,1" taken apart; the parity letter's case
// carries no meaning.
struct LineSettings {
    int baud = 9600;
    char parity = 'N'; // N, E, O, M or S
    int dataBits = 8;
    int stopBits = 1; // 1 or 2; "1.5" is kept as 3
};

// Throws PortError(InvalidPropertyValue) when the text is not a usable line settings text.
[[nodiscard]] LineSettings parseLineSettings(const QString &text);

class SerialPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SerialPort() override = default;

    // Selects the port for the next open; only while closed.
    virtual void setCommPort(int number) = 0;
    [[nodiscard]] virtual int commPort() const = 0;
    virtual void setSettings(const QString &lineSettings) = 0;
    virtual void setHandshaking(int mode) = 0;
    [[nodiscard]] virtual bool portOpen() const = 0;
    virtual void setPortOpen(bool open) = 0;
    virtual void setDTREnable(bool on) = 0;
    virtual void setRTSEnable(bool on) = 0;
    virtual void setRThreshold(int count) = 0;
    // How many characters one read of input() takes; 0 takes all that wait.
    virtual void setInputLen(int count) = 0;
    virtual void output(const QByteArray &bytes) = 0;
    [[nodiscard]] virtual QByteArray input() = 0;
    [[nodiscard]] virtual int inBufferCount() const = 0;
    // Every character that waits, whatever InputLen says. The receive event reads this way: the
    // lines come out the same, and a flood costs one read per event instead of one per character.
    [[nodiscard]] virtual QByteArray inputAll()
    {
        QByteArray all;
        do {
            all += input();
        } while (inBufferCount() != 0);
        return all;
    }
    [[nodiscard]] virtual int commEvent() const = 0;
    // Raises the receive event now for whatever has come in and not been handed on yet, even
    // while the port holds its receive events back (see QtSerialPort). Nothing waiting, nothing
    // raised.
    virtual void receiveWaiting() {}

    static constexpr int CommEventReceive = 2;

signals:
    // Raised on the window's thread; commEvent() tells what happened.
    void onComm();
};

} // namespace quorvane::link
