// Bad input from every side, in one table: the settings file, the device's lines and the
// set-point boxes. Each row names what the user sees afterwards; none may crash or hang.
#include "../window/harness.h"
#include "support/monitorfiles.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

namespace {

enum class Side { SettingsFile, DeviceLine, SetPointBox };

// What the user sees: the text of one control, or the last command sent.
struct Seen {
    const char *where; // "status", "temp", "hum", "label1", "label2", "stime", "port", "code", "sv1", "sent"
    QString text;
};

struct Case {
    const char *name;
    Side side;
    QByteArray input;
    QList<Seen> seen;
};

const QByteArray Ini = support::settingsFile(1, 2, 1);

QByteArray garbage(qsizetype n, quint32 seed)
{
    QByteArray out(n, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : out) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return out;
}

const QString DefaultLabel1 = QStringLiteral("Temp.1 (C): THERMOSTAT 1");

QList<Case> cases()
{
    const QByteArray tenMegabyteLabel =
        "1,\"9600\",\"-\",2,\"KVRT250\",1\r\n\"" + QByteArray(10 << 20, 'x') + "\",\"b\",\"c\",\"d\"\r\n";
    return {
        // ---- the settings file: anything unreadable falls back to the defaults, silently
        {"settings: binary garbage",
         Side::SettingsFile,
         garbage(4096, 7),
         {{"stime", "15"}, {"label1", DefaultLabel1}, {"code", "KVRT250"}}},
        {"settings: NUL bytes only",
         Side::SettingsFile,
         QByteArray(64, '\0'),
         {{"stime", "15"}, {"port", "1"}}},
        {"settings: 10 MB of garbage",
         Side::SettingsFile,
         garbage(10 << 20, 11),
         {{"stime", "15"}, {"label1", DefaultLabel1}}},
        {"settings: 10 MB label is read whole",
         Side::SettingsFile,
         tenMegabyteLabel,
         {{"stime", "2"}, {"label2", "b"}}},
        {"settings: every field on a line of its own",
         Side::SettingsFile,
         "1\r\n\"9600\"\r\n\"-\"\r\n7\r\n\"KVRT250\"\r\n1\r\n\"a\"\r\n\"b\"\r\n\"c\"\r\n\"d\"\r\n",
         {{"stime", "7"}, {"label1", "a"}, {"label2", "b"}}},
        {"settings: a quote inside a text ends it there",
         Side::SettingsFile,
         "1,\"9600\",\"-\",2,\"KVRT250\",1\r\n\"say \"hi\"\",\"b\",\"c\",\"d\"\r\n",
         {{"stime", "2"}, {"label1", "say "}, {"label2", "b"}}},
        {"settings: a quote and comma shift the fields: defaults",
         Side::SettingsFile,
         "1,\"96\",00\",\"-\",2,\"KVRT250\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n",
         {{"stime", "15"}, {"label1", DefaultLabel1}}},
        {"settings: integer beyond 16 bits: defaults",
         Side::SettingsFile,
         "1,\"9600\",\"-\",40000,\"KVRT250\",1\r\n\"a\",\"b\",\"c\",\"d\"\r\n",
         {{"stime", "15"}}},
        {"settings: second line missing: defaults, code kept",
         Side::SettingsFile,
         "1,\"9600\",\"-\",2,\"OTHER\",1\r\n",
         {{"stime", "15"}, {"code", "OTHER"}}},

        // ---- device lines: shown on the status line as the characters they are; a value
        // line's number is read up to the first character that does not fit
        {"device: NUL inside a value",
         Side::DeviceLine,
         QByteArray("PV01=2\0"
                    "5\r",
                    9),
         {{"temp", "2"}}},
        {"device: NUL before the prefix", Side::DeviceLine, QByteArray("\0PV01=25\r", 9), {{"temp", "-"}}},
        {"device: NUL alone",
         Side::DeviceLine,
         QByteArray("\0\r", 2),
         {{"status", QStringLiteral("COM:1 Baud:9600 COM data: ") + QChar(0)}}},
        {"device: bytes above 127 in a value",
         Side::DeviceLine,
         "PV04=5\xb0"
         "5\r",
         {{"hum", "5"}}},
        {"device: bytes above 127 shown as Latin-1",
         Side::DeviceLine,
         "\xe4\xf6\xfc\xff\r",
         {{"status", QStringLiteral("COM:1 Baud:9600 COM data: \u00e4\u00f6\u00fc\u00ff")}}},
        {"device: markup shown as text",
         Side::DeviceLine,
         "<b>hot</b><img src=x>\r",
         {{"status", "COM:1 Baud:9600 COM data: <b>hot</b><img src=x>"}}},
        {"device: markup in a value reads as 0", Side::DeviceLine, "PV01=<i>5</i>\r", {{"temp", "0"}}},
        {"device: value beyond single precision refused",
         Side::DeviceLine,
         "PV01=1e39\r",
         {{"temp", "-"}, {"status", "???"}}},
        {"device: indicator beyond 16 bits refused", Side::DeviceLine, "PV02=70000\r", {{"status", "???"}}},
        {"device: line over 32,767 characters refused",
         Side::DeviceLine,
         "PV01=" + QByteArray(40000, '1') + "\r",
         {{"temp", "-"}, {"status", "???"}}},

        // ---- set-point boxes: a number outside single precision, or no finite number at all,
        // leaves "error" in the box and sends nothing
        {"set-point: huge number", Side::SetPointBox, "1e39", {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: 400 digits",
         Side::SetPointBox,
         QByteArray(400, '9'),
         {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: nan", Side::SetPointBox, "nan", {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: inf", Side::SetPointBox, "inf", {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: -inf", Side::SetPointBox, "-inf", {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: -0 goes out as 0", Side::SetPointBox, "-0", {{"sv1", "-0"}, {"sent", "SV01=0"}}},
        {"set-point: largest single", Side::SetPointBox, "3.4e38", {{"sent", "SV01=3.4e+38"}}},
        {"set-point: below the smallest single goes out as 0",
         Side::SetPointBox,
         "1e-50",
         {{"sent", "SV01=0"}}},
        {"set-point: text", Side::SetPointBox, "twenty", {{"sv1", "error"}, {"sent", "SV?"}}},
        {"set-point: NUL and markup",
         Side::SetPointBox,
         QByteArray("<b>\0", 4),
         {{"sv1", "error"}, {"sent", "SV?"}}},
    };
}

QString seenAt(Harness &h, const char *where)
{
    const auto &w = *h.w;
    const QString name = QLatin1String(where);
    if (name == QLatin1String("status"))
        return w.lblStatus->text();
    if (name == QLatin1String("temp"))
        return w.lblTemp[1]->text();
    if (name == QLatin1String("hum"))
        return w.lblTemp[2]->text();
    if (name == QLatin1String("label1"))
        return w.lblTempName[1]->text();
    if (name == QLatin1String("label2"))
        return w.lblTempName[2]->text();
    if (name == QLatin1String("stime"))
        return w.txtSet1[4]->text();
    if (name == QLatin1String("port"))
        return w.txtSet1[1]->text();
    if (name == QLatin1String("code"))
        return w.txtSet1[5]->text();
    if (name == QLatin1String("sv1"))
        return w.txtSV[1]->text();
    if (name == QLatin1String("sent"))
        return h.port->commands().value(h.port->commands().size() - 1);
    return QStringLiteral("<unknown place %1>").arg(name);
}

} // namespace

class TestBadInput : public QObject {
    Q_OBJECT
private slots:
    void badInputEndsInTheDocumentedBehaviour()
    {
        const QList<Case> table = cases();
        const char *slowest = "";
        qint64 slowestMs = -1;
        for (const Case &c : table) {
            QElapsedTimer took;
            took.start();
            Harness h(c.side == Side::SettingsFile ? c.input : Ini);
            if (c.side != Side::SettingsFile)
                h.connectAndQuery();
            if (c.side == Side::DeviceLine)
                h.port->receive(c.input);
            if (c.side == Side::SetPointBox) {
                h.w->txtSV[1]->setText(QString::fromLatin1(c.input));
                h.w->cmdSV_Click(1);
            }
            for (const Seen &s : c.seen) {
                const QString actual = seenAt(h, s.where);
                QVERIFY2(actual == s.text, qPrintable(QStringLiteral("%1: %2 shows \"%3\", expected \"%4\"")
                                                          .arg(QLatin1String(c.name), QLatin1String(s.where),
                                                               actual.left(80), s.text.left(80))));
            }
            QVERIFY2(h.w->windowEnabled(), c.name); // the window is given back
            QVERIFY2(h.problems.isEmpty(), c.name);
            if (took.elapsed() > slowestMs) {
                slowestMs = took.elapsed();
                slowest = c.name;
            }
        }
        qInfo("badinput: %lld cases, each as documented; slowest \"%s\" (%lld ms)", qint64(table.size()),
              slowest, slowestMs);
    }

    // A text with a double quote has no written form in the settings file; saving it would
    // come back cut short or shift every field after it, so the save is refused with a reason.
    void quoteInATextIsRefusedOnSave_data()
    {
        QTest::addColumn<int>("box"); // 0: a label, 2/3/5: the Baud, DevPass and ucApp boxes
        QTest::newRow("label") << 0;
        QTest::newRow("baud") << 2;
        QTest::newRow("password") << 3;
        QTest::newRow("application code") << 5;
    }
    void quoteInATextIsRefusedOnSave()
    {
        QFETCH(int, box);
        Harness h(Ini);
        const QByteArray before = h.file(QStringLiteral("Monitor1.ini"));
        QLineEdit *edit = box == 0 ? h.w->txtTempName[1] : h.w->txtSet1[box];
        edit->setText(edit->text() + QStringLiteral("\",x"));
        QVERIFY(!h.w->SaveSettings());
        QCOMPARE(h.problems.size(), 1);
        QVERIFY2(h.problems.first().contains(QLatin1Char('"')), qPrintable(h.problems.first()));
        QCOMPARE(h.file(QStringLiteral("Monitor1.ini")), before);
    }
};

QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
