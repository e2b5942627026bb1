// The port box's tooltip: the ports a fake machine has, and real com<n> links in a folder.
#include "link/portinfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

using namespace quorvane::link;

class TestPortInfo : public QObject {
    Q_OBJECT
    QTemporaryDir dir;     // the program's folder
    QTemporaryDir devices; // stands in for /dev and /dev/serial/by-id

    QString device(const QString &name)
    {
        const QString path = devices.filePath(name);
        QFile f(path);
        if (!f.exists() && f.open(QIODevice::WriteOnly))
            f.close();
        return path;
    }

private slots:
    void portsAndLinksAreListedWithWhereTheyLead()
    {
        const QString usb = device(QStringLiteral("ttyUSB0"));
        const QString builtin = device(QStringLiteral("ttyS0"));
        QDir(devices.path()).mkpath(QStringLiteral("by-id"));
        const QString byId =
            devices.filePath(QStringLiteral("by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0"));
        QVERIFY(QFile::link(usb, byId));
        QCOMPARE(byIdLinkFor(usb, devices.filePath(QStringLiteral("by-id"))), byId);
        QCOMPARE(byIdLinkFor(builtin, devices.filePath(QStringLiteral("by-id"))), QString());

        QVERIFY(QFile::link(byId, dir.filePath(QStringLiteral("com1"))));
        QVERIFY(
            QFile::link(devices.filePath(QStringLiteral("ttyACM7")), dir.filePath(QStringLiteral("com12"))));
        QFile plain(dir.filePath(QStringLiteral("com3")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        for (const char *ignored : {"com", "com0", "comX", "quorvane.ini"}) {
            QFile f(dir.filePath(QString::fromLatin1(ignored)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        const QList<PortRecord> ports{
            {usb, QStringLiteral("FT232R USB UART"), QStringLiteral("FTDI"), QStringLiteral("A12345"), byId},
            {builtin, QString(), QString(), QString(), QString()},
        };
        const QStringList lines = portsTooltip(ports, dir.path()).split(QLatin1Char('\n'));
        const QStringList expected{
            QStringLiteral("Serial ports on this computer:"),
            QStringLiteral("  %1  FT232R USB UART, FTDI, serial A12345  [COM 1]").arg(usb),
            QStringLiteral("      %1").arg(byId),
            QStringLiteral("  %1").arg(builtin),
            QStringLiteral("Links beside the program in %1:").arg(dir.path()),
            QStringLiteral("  COM 1: com1 \u2192 %1  = %2").arg(byId, usb),
            QStringLiteral("  COM 3: com3 is a file, not a link to a device"),
            QStringLiteral("  COM 12: com12 \u2192 %1  (missing: nothing there now)")
                .arg(devices.filePath(QStringLiteral("ttyACM7"))),
            QStringLiteral("Without a link, COM n opens /dev/ttyS(n-1)."),
            QStringLiteral("To pick an adapter as COM 12:"),
            QStringLiteral("  ln -sf %1 %2").arg(byId, dir.filePath(QStringLiteral("com12"))),
        };
        QCOMPARE(lines, expected);
    }

    void withoutBrokenLinksTheFirstFreeNumberIsOffered()
    {
        QTemporaryDir folder;
        QVERIFY(QFile::link(device(QStringLiteral("ttyUSB0")), folder.filePath(QStringLiteral("com1"))));
        const QString text = portsTooltip({}, folder.path());
        QVERIFY2(
            text.endsWith(QStringLiteral("To pick an adapter as COM 2:\n  ln -sf /dev/serial/by-id/NAME %1")
                              .arg(folder.filePath(QStringLiteral("com2")))),
            qPrintable(text));
    }

    void emptyMachineStillTellsHowToLinkAnAdapter()
    {
        QTemporaryDir empty;
        const QString text = portsTooltip({}, empty.path());
        QVERIFY2(text.contains(QStringLiteral("none found (is the adapter plugged in?)")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Links beside the program in %1:\n  none").arg(empty.path())));
        QVERIFY(text.endsWith(
            QStringLiteral("ln -sf /dev/serial/by-id/NAME %1").arg(empty.filePath(QStringLiteral("com1")))));
        // A plain-text tooltip: nothing in it may read as markup.
        QVERIFY(!Qt::mightBeRichText(text));
    }
};

QTEST_GUILESS_MAIN(TestPortInfo)
#include "tst_portinfo.moc"
