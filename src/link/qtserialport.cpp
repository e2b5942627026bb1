#include "link/qtserialport.h"

#include "link/portinfo.h"
#include "link/portpath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace quorvane::link {

namespace {

// What the user needs to hear about a failed open, gathered at the moment it failed: the lock
// holder may be gone a second later.
PortProblem describeOpenFailure(OpenCause cause, int portNumber, const QString &folder, const QString &device,
                                const QString &why)
{
    PortProblem p;
    p.cause = cause;
    p.portNumber = portNumber;
    p.devicePath = device;
    p.systemText = why;
    p.linkFolder = folder;
    const QString link = QDir(folder).filePath(QStringLiteral("com%1").arg(portNumber));
    if (QFileInfo(link).isSymLink()) {
        p.linkPath = link;
        p.linkTarget = QFile::symLinkTarget(link);
    }
    switch (cause) {
    case OpenCause::NoDevice:
    case OpenCause::DanglingLink:
        for (const PortRecord &r : presentPorts())
            p.availablePorts << (r.byIdLink.isEmpty() ? r.systemLocation
                                                      : r.systemLocation + QStringLiteral(" (") + r.byIdLink +
                                                            QLatin1Char(')'));
        break;
    case OpenCause::Busy: {
        const LockHolder holder = busyHolder(device);
        p.lockPid = holder.pid;
        p.lockProgram = holder.program;
        p.lockFile = holder.file;
        p.lockSeen = holder.seen;
        break;
    }
    case OpenCause::NoPermission:
        p.deviceGroup = fileGroup(device);
        break;
    default:
        break;
    }
    return p;
}

// A UART's driver waits at the last close until its output has gone, for up to its closing
// wait (30 s unless set otherwise). On a stuck line even the bytes in the transmitter cannot go:
// the close must not wait for them. A driver without the setting (a pseudo-terminal, a USB
// adapter of its own kind) refuses the request, and has no such wait to skip.
void noClosingWait(int fd)
{
#ifdef TIOCGSERIAL
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.closing_wait == ASYNC_CLOSING_WAIT_NONE)
        return;
    serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    (void)::ioctl(fd, TIOCSSERIAL, &serial);
#else
    Q_UNUSED(fd);
#endif
}

bool isCharacterDevice(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

} // namespace

QtSerialPort::QtSerialPort(QString executableFolder, QObject *parent)
    : SerialPort(parent), m_executableFolder(std::move(executableFolder))
{
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialPort::onReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialPort::onError);
    m_holdEnd.setSingleShot(true);
    m_holdEnd.setTimerType(Qt::PreciseTimer);
    m_holdEnd.setInterval(HoldMs);
    connect(&m_holdEnd, &QTimer::timeout, this, &QtSerialPort::receiveWaiting);
    connect(&m_port, &QIODevice::aboutToClose, this, &QtSerialPort::endHold);
}

QtSerialPort::~QtSerialPort()
{
    closePort();
}

void QtSerialPort::onError(QSerialPort::SerialPortError error)
{
    // QSerialPort reports NoError after every successful call; only a vanished device matters
    // here. Left open, the descriptor would keep the notifier firing at full processor load.
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    closePort();
}

void QtSerialPort::setCommPort(int number)
{
    if (number < 1)
        throw PortError(InvalidPortNumber, QStringLiteral("port number %1").arg(number));
    if (m_port.isOpen())
        throw PortError(PortAlreadyOpen, QStringLiteral("port number set while open"));
    m_commPort = number;
}

void QtSerialPort::setSettings(const QString &lineSettings)
{
    m_settings = parseLineSettings(lineSettings);
    if (m_port.isOpen())
        applySettings();
}

void QtSerialPort::setHandshaking(int mode)
{
    if (mode < 0 || mode > 3)
        throw PortError(InvalidPropertyValue, QStringLiteral("handshaking %1").arg(mode));
    m_handshaking = mode;
    if (m_port.isOpen())
        applySettings();
}

void QtSerialPort::applySettings()
{
    QSerialPort::Parity parity = QSerialPort::NoParity;
    switch (m_settings.parity) {
    case 'E':
        parity = QSerialPort::EvenParity;
        break;
    case 'O':
        parity = QSerialPort::OddParity;
        break;
    case 'M':
        parity = QSerialPort::MarkParity;
        break;
    case 'S':
        parity = QSerialPort::SpaceParity;
        break;
    default:
        break;
    }
    const auto stop = m_settings.stopBits == 2   ? QSerialPort::TwoStop
                      : m_settings.stopBits == 3 ? QSerialPort::OneAndHalfStop
                                                 : QSerialPort::OneStop;
    const auto flow = m_handshaking == 1   ? QSerialPort::SoftwareControl
                      : m_handshaking >= 2 ? QSerialPort::HardwareControl
                                           : QSerialPort::NoFlowControl;
    const bool ok = m_port.setBaudRate(m_settings.baud) &&
                    m_port.setDataBits(static_cast<QSerialPort::DataBits>(m_settings.dataBits)) &&
                    m_port.setParity(parity) && m_port.setStopBits(stop) && m_port.setFlowControl(flow);
    if (!ok)
        throw PortError(CannotSetCommState, m_port.errorString());
}

void QtSerialPort::setPortOpen(bool open)
{
    if (!open) {
        closePort();
        return;
    }
    if (m_port.isOpen())
        throw PortError(PortAlreadyOpen, QStringLiteral("already open"));
    this->open();
}

void QtSerialPort::open()
{
    m_devicePath = devicePathFor(m_commPort, m_executableFolder);
    const auto failure = [this](int number, OpenCause cause, const QString &why) {
        return PortError(number, why,
                         describeOpenFailure(cause, m_commPort, m_executableFolder, m_devicePath, why));
    };
    if (m_devicePath.isEmpty() || !QFileInfo::exists(m_devicePath)) {
        throw failure(InvalidPortNumber,
                      m_devicePath.isEmpty() ? OpenCause::DanglingLink : OpenCause::NoDevice,
                      QStringLiteral("no device for port %1").arg(m_commPort));
    }

    takeDeviceLock();
    m_port.setPortName(m_devicePath);
    if (!m_port.open(QIODevice::ReadWrite)) {
        closePort();
        const auto error = m_port.error();
        const QString why = m_port.errorString();
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            throw failure(InvalidPortNumber, OpenCause::NoDevice, why);
        case QSerialPort::OpenError:
            throw failure(PortAlreadyOpen, OpenCause::Busy, why);
        case QSerialPort::PermissionError: {
            // QSerialPort says "permission" for a held lock, for a device someone holds with
            // the exclusive-open flag (EBUSY) and for a device this user may not open; only
            // the last one fails the access test.
            const QByteArray path = QFile::encodeName(m_devicePath);
            const bool mayOpen = ::access(path.constData(), R_OK | W_OK) == 0;
            if (mayOpen)
                throw failure(PortAlreadyOpen, OpenCause::Busy, why);
            throw failure(PermissionDenied, OpenCause::NoPermission, why);
        }
        default:
            // A file or /dev/null behind the link opens but refuses terminal settings.
            throw failure(OpenFailed,
                          error == QSerialPort::UnsupportedOperationError || !isCharacterDevice(m_devicePath)
                              ? OpenCause::NotSerial
                              : OpenCause::Other,
                          why);
        }
    }
    if (m_lockFd < 0)
        lockDevice();
    try {
        applySettings();
    } catch (...) {
        closePort();
        throw;
    }
    m_commEvent = 0;
}

void QtSerialPort::takeDeviceLock()
{
    // Asked before QSerialPort opens the device: its open takes the line over at once (exclusive
    // mode, raw mode, then our speed) and gives the holder its settings back only when it closes
    // again, so the holder's line would run at our speed meanwhile. A holder that /proc/locks
    // shows is not even opened: any open of a serial device raises its DTR and RTS lines.
    const auto busy = [this](const QString &why) {
        return PortError(
            PortAlreadyOpen, why,
            describeOpenFailure(OpenCause::Busy, m_commPort, m_executableFolder, m_devicePath, why));
    };
    if (flockHolder(m_devicePath).pid != 0)
        throw busy(QString::fromLocal8Bit(std::strerror(EWOULDBLOCK)));
    // The lock lives on a descriptor of its own, kept for as long as the port is open, so that
    // QSerialPort's descriptor only ever opens a device that is ours.
    const int fd =
        ::open(QFile::encodeName(m_devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // QSerialPort's open meets the same refusal and tells its cause
    // What is no terminal (a link to /dev/null or to a file) is no serial port, and is told so
    // before QSerialPort's open writes its lock file: another copy trying the same at the same
    // moment would otherwise meet that lock and hear the port is held.
    if (!::isatty(fd)) {
        ::close(fd);
        const QString why = QString::fromLocal8Bit(std::strerror(ENOTTY));
        throw PortError(
            OpenFailed, why,
            describeOpenFailure(OpenCause::NotSerial, m_commPort, m_executableFolder, m_devicePath, why));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_lockFd = fd;
        return;
    }
    const int error = errno;
    ::close(fd);
    // A device that takes no locks at all (ENOLCK, EINVAL) is not held by anyone we could see.
    if (error == EWOULDBLOCK || error == EBUSY)
        throw busy(QString::fromLocal8Bit(std::strerror(error)));
}

void QtSerialPort::closePort()
{
    if (m_port.isOpen()) {
        // What still waits to go out is dropped first. On a line that takes nothing (XOFF, CTS
        // low, a stalled adapter) the driver would otherwise hold the last close for its closing
        // wait, up to 30 s on a UART, with the window frozen at Yes, a save or exit. The waiting
        // commands could only reach the device late or never.
        const int fd = static_cast<int>(m_port.handle());
        ::tcflush(fd, TCOFLUSH);
        if (m_lineStuck)
            noClosingWait(fd);
        m_port.close();
    }
    m_lineStuck = false;
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

void QtSerialPort::lockDevice()
{
    // Only where the device could not be opened for the lock beforehand and QSerialPort's open
    // still went through. QSerialPort's lock file keeps two copies of this program apart, but a
    // program that locks the device with flock (picocom does) writes none: both would read the
    // line and each get part of the device's replies.
    if (::flock(m_port.handle(), LOCK_EX | LOCK_NB) == 0)
        return;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EBUSY)
        return;
    closePort(); // first, so that our own lock file does not name us as the holder
    const QString why = QString::fromLocal8Bit(std::strerror(error));
    throw PortError(PortAlreadyOpen, why,
                    describeOpenFailure(OpenCause::Busy, m_commPort, m_executableFolder, m_devicePath, why));
}

void QtSerialPort::setDTREnable(bool on)
{
    m_dtr = on;
    // A pseudo-terminal has no modem lines; refusing them is no failure.
    if (m_port.isOpen())
        m_port.setDataTerminalReady(on);
}

void QtSerialPort::setRTSEnable(bool on)
{
    m_rts = on;
    if (m_port.isOpen() && m_handshaking < 2)
        m_port.setRequestToSend(on);
}

void QtSerialPort::output(const QByteArray &bytes)
{
    if (!m_port.isOpen())
        throw PortError(PortNotOpen, QStringLiteral("port not open"));
    writeAll(bytes);
}

void QtSerialPort::writeAll(const QByteArray &bytes)
{
    // Straight onto the descriptor, not through QSerialPort's buffer: that one takes any amount,
    // writes it later from the event loop and tells of a failure only by a signal, after the
    // caller has reported success. Its flush does write at once, but calls a full line (EAGAIN) a
    // resource error, and its waitForBytesWritten delivers the device's replies from inside the
    // send. output() is the port's only writer, so that buffer stays empty and commands keep
    // their order.
    //
    // A descriptor that takes the bytes has them: a real line empties its buffer at the baud
    // rate whatever the device does, so a full buffer means a stuck line. Wait for room a short
    // moment only; the caller runs on the window's thread.
    constexpr int roomWaitMs = 20;
    const int fd = m_port.handle();
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    QElapsedTimer waiting;
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno; // EIO: the far end hung up
            break;
        }
        if (!waiting.isValid())
            waiting.start();
        const qint64 remaining = roomWaitMs - waiting.elapsed();
        pollfd ready{fd, POLLOUT, 0};
        if (remaining <= 0 || ::poll(&ready, 1, static_cast<int>(remaining)) == 0) {
            error = EAGAIN;
            break;
        }
    }
    if (left == 0)
        return;
    // The part the driver took is still queued and would go out with the next command, glued to
    // it ("SV01=2" + "PV?"): a set-point the device was never meant to take. The queue goes, so a
    // failed command leaves nothing of itself behind.
    ::tcflush(fd, TCOFLUSH);
    m_lineStuck = error == EAGAIN;
    PortProblem problem;
    problem.devicePath = m_devicePath;
    problem.systemText = QString::fromLocal8Bit(std::strerror(error));
    const QString detail = QStringLiteral("%1 of %2 bytes taken: %3")
                               .arg(bytes.size() - left)
                               .arg(bytes.size())
                               .arg(problem.systemText);
    throw PortError(WriteFailed, detail, std::move(problem));
}

QByteArray QtSerialPort::input()
{
    if (!m_port.isOpen())
        return {};
    return m_inputLen > 0 ? m_port.read(m_inputLen) : m_port.readAll();
}

QByteArray QtSerialPort::inputAll()
{
    return m_port.isOpen() ? m_port.readAll() : QByteArray();
}

int QtSerialPort::inBufferCount() const
{
    return m_port.isOpen() ? static_cast<int>(m_port.bytesAvailable()) : 0;
}

void QtSerialPort::onReadyRead()
{
    const qint64 read = m_port.bytesAvailable();
    if (m_rThreshold <= 0 || read < m_rThreshold)
        return;
    const bool stream = m_lastReceive.isValid() && m_lastReceive.elapsed() < StreamGapMs;
    m_lastReceive.start();
    endHold(); // a hold that filled up early
    m_commEvent = CommEventReceive;
    emit onComm();
    if (stream && read < LargeRead && m_port.isOpen())
        holdReceive();
}

void QtSerialPort::holdReceive()
{
    if (setReadMinimum(LargeRead)) {
        m_holding = true;
        m_holdEnd.start();
    }
}

void QtSerialPort::endHold()
{
    m_holdEnd.stop();
    if (!m_holding)
        return;
    m_holding = false;
    if (m_port.isOpen())
        setReadMinimum(0);
}

void QtSerialPort::receiveWaiting()
{
    endHold();
    if (!m_port.isOpen())
        return;
    // Takes what the driver has now, which raises readyRead and so the receive event; nothing
    // there is no error of the port's.
    if (!m_port.waitForReadyRead(0))
        m_port.clearError();
}

// The descriptor stays non-blocking: the minimum only decides when it reports input waiting.
bool QtSerialPort::setReadMinimum(int count)
{
    const int fd = static_cast<int>(m_port.handle());
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_cc[VMIN] = static_cast<cc_t>(count);
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

} // namespace quorvane::link
