#include "window/formtellavo1.h"

#include "link/portinfo.h"
#include "window/controls.h"
#include "window/inputguard.h"
#include "window/questions.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <sys/stat.h>

namespace quorvane::window {

namespace {

const char *const HelpText = "- Set the COM port number\r\n"
                             "- Set Baud rate (9600).\r\n"
                             "- Set DevPass-password (not used in this application). \r\n"
                             "- Set Sample time (2-32000 sec.)\r\n"
                             "- Set proper ucApp name\r\n"
                             "- Add users labels 1-2\r\n"
                             "- More devices can be connected to different ports and copy the exe \r\n"
                             "version  under a different name \r\n"
                             "and use the various COM ports.\r\n";

// Stand-ins for the two system colours the window names.
QColor selectionHighlight()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}
QColor inactiveTitleBar()
{
    return QColor(191, 205, 219);
}

void colour(QWidget *w, QColor background, std::optional<QColor> text = std::nullopt)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::Button, background);
    if (text) {
        pal.setColor(QPalette::WindowText, *text);
        pal.setColor(QPalette::ButtonText, *text);
    }
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QLabel *label(QWidget *parent, const char *name, const QString &caption)
{
    auto *l = new Label(caption, parent);
    l->setObjectName(QLatin1String(name));
    // Device lines and user labels are shown as the characters they are, never as markup.
    l->setTextFormat(Qt::PlainText);
    // Centred across, from the top down, as the classic label shows it: a name too long for two
    // lines loses its third line rather than half of its first and last. Right inside the
    // border, without the indent QLabel gives a framed label's text.
    l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    l->setIndent(0);
    return l;
}

Frame *frame(QWidget *parent, const QString &name, const QString &caption)
{
    auto *f = new Frame(caption, parent);
    f->setObjectName(name);
    return f;
}

QLineEdit *textBox(QWidget *parent, const QString &name, Qt::Alignment align)
{
    auto *t = new QLineEdit(QStringLiteral("-"), parent);
    t->setObjectName(name);
    t->setAlignment(align);
    return t;
}

template <typename Button = QPushButton>
Button *button(QWidget *parent, const QString &name, const QString &caption)
{
    auto *b = new Button(caption, parent);
    b->setObjectName(name);
    // The platform's button colours, not the black of the frame it stands in.
    const QPalette app = QApplication::palette();
    QPalette pal = b->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (auto role : {QPalette::Button, QPalette::ButtonText, QPalette::Window, QPalette::WindowText})
            pal.setColor(group, role, app.color(group, role));
    b->setPalette(pal);
    return b;
}

QString indexed(const char *name, int i)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(i);
}

QIcon makeIcon()
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(12, 2, 8, 22), 4, 4);
    p.setBrush(QColor(220, 0, 0));
    p.drawEllipse(QRectF(9, 20, 14, 11));
    p.fillRect(QRectF(14.5, 10, 3, 12), QColor(220, 0, 0));
    return QIcon(pm);
}

} // namespace

QString executableBaseName(const QString &executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    // Windows spells the ending in any case.
    if (name.size() > 4 && name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    return name;
}

namespace {

bool sameFile(const QString &a, const QString &b)
{
    struct stat first {
    }, second{};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

QString startedAs(const QString &argv0, const QString &workingFolder, const QString &searchPath,
                  const QString &runningFile)
{
    if (argv0.isEmpty())
        return runningFile;
    const QDir working(workingFolder);
    QStringList candidates;
    if (argv0.contains(QLatin1Char('/'))) {
        candidates << argv0;
    } else {
        // An empty entry in the search path is the working folder.
        for (const QString &folder : searchPath.split(QLatin1Char(':')))
            candidates << QDir(folder.isEmpty() ? QStringLiteral(".") : folder).filePath(argv0);
    }
    for (const QString &candidate : candidates) {
        const QString path = QDir::cleanPath(working.absoluteFilePath(candidate));
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return sameFile(path, runningFile) ? path : runningFile;
    }
    return runningFile;
}

FormTellavo1::FormTellavo1(std::unique_ptr<link::SerialPort> port, Environment environment, QWidget *parent)
    : QWidget(parent), MSComm1(std::move(port)), m_env(std::move(environment))
{
    if (!m_env.exitQuestion)
        m_env.exitQuestion = askToExit;
    if (!m_env.noResponseQuestion)
        m_env.noResponseQuestion = askToContinue;
    if (!m_env.exitProgram)
        m_env.exitProgram = [] { QCoreApplication::exit(0); };
    if (!m_env.saveProblem)
        m_env.saveProblem = tellSaveProblem;
    if (!m_env.saveFailed)
        m_env.saveFailed = askAfterSaveFailed;
    m_folder = QFileInfo(m_env.executablePath).absolutePath();
    m_baseName = executableBaseName(m_env.executablePath);

    setObjectName(QStringLiteral("FormTellavo1"));
    setWindowTitle(QStringLiteral("Form2"));
    setWindowIcon(makeIcon());
    m_inputGuard = new InputGuard(this);
    buildControls();
    wireEvents();
    Form_Load();
}

FormTellavo1::~FormTellavo1() = default;

void FormTellavo1::setWindowEnabled(bool enabled)
{
    m_inputGuard->setBlocking(!enabled);
}

bool FormTellavo1::windowEnabled() const
{
    return !m_inputGuard->blocking();
}

void FormTellavo1::buildControls()
{
    colour(this, Qt::black, QColor(Qt::black));
    setFixedSize(px(5775), px(4920));

    // ---- direct children; created in the order given, raised below so the first lies on top
    frmNevidi = frame(this, QStringLiteral("frmNevidi"), QStringLiteral("frmNevidise:"));
    place(frmNevidi, 420, 945, 4950, 2955);

    frmHelp = frame(this, QStringLiteral("frmHelp"), QStringLiteral("Help:"));
    place(frmHelp, 105, 0, 5580, 4845);
    frmHelp->setColours(selectionHighlight(), Qt::white);

    frmSet = frame(this, QStringLiteral("frmSet"), QStringLiteral("Settings:"));
    place(frmSet, 105, 0, 5580, 4320);
    frmSet->setColours(bgr(0x0000C0), Qt::white);
    frmSet->setFont(sansSerif(8.25, true));

    frmTemp[1] = frame(this, indexed("frmTemp", 1), QStringLiteral("Sensor1:"));
    place(frmTemp[1], 105, 525, 5580, 3900);
    frmTemp[1]->setColours(Qt::black, bgr(0xE0E0E0));
    frmTemp[1]->setFont(sansSerif(8.25, true));

    cmdHelp = button(this, QStringLiteral("cmdHelp"), QStringLiteral("Hlp"));
    place(cmdHelp, 105, 4515, 540, 330);
    colour(cmdHelp, inactiveTitleBar());
    cmdHelp->setFont(sansSerif(9.75, true));

    cmdSet = button(this, QStringLiteral("cmdSet"), QStringLiteral("Set"));
    place(cmdSet, 105, 105, 540, 360);
    colour(cmdSet, bgr(0xFF00FF));
    cmdSet->setFont(sansSerif(9.75, true));

    lblDevCode = label(this, "lblDevCode", QStringLiteral("???"));
    place(lblDevCode, 735, 4515, 4950, 330);
    colour(lblDevCode, Qt::black, bgr(0x00FFFF));
    lblDevCode->setFrameStyle(QFrame::Box | QFrame::Plain);
    lblDevCode->setFont(sansSerif(9.75));

    lblStatus = label(this, "lblStatus", QStringLiteral("--"));
    place(lblStatus, 735, 105, 4965, 360);
    lblStatus->setFrameStyle(QFrame::Box | QFrame::Plain);
    lblStatus->setFont(arial(9.75));

    const QList<QWidget *> stacking{frmNevidi, frmHelp, frmSet,     frmTemp[1],
                                    cmdHelp,   cmdSet,  lblDevCode, lblStatus};
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
        (*it)->raise();

    // ---- the monitoring panel: temperature and humidity groups with the same inner layout
    const QFont frameFont = sansSerif(8.25, true);
    struct Group {
        Frame *&frame;
        const char *name;
        const char *caption;
        int top;
        unsigned colour;
        int valueIndex;
        Frame *&out1;
        const char *out1Name;
        const char *out1Caption;
        Shape *&shape1;
        const char *shape1Name;
        Frame *&out2;
        const char *out2Name;
        const char *out2Caption;
        Shape *&shape2;
        const char *shape2Name;
        int svLo;
    };
    Group groups[] = {
        {Frame7, "Frame7", "Temperature (C):", 315, 0x0000FF, 1, Frame5, "Frame5", "Out1:", Shape1, "Shape1",
         Frame6, "Frame6", "Out2:", Shape2, "Shape2", 1},
        {Frame8, "Frame8", "Humidity (%RH):", 2100, 0xFF0000, 2, Frame1, "Frame1", "Out3:", Shape3, "Shape3",
         Frame4, "Frame4", "Out4:", Shape4, "Shape4", 3},
    };
    for (Group &g : groups) {
        g.frame = frame(frmTemp[1], QLatin1String(g.name), QLatin1String(g.caption));
        place(g.frame, 105, g.top, 5370, 1695);
        g.frame->setColours(Qt::black, bgr(g.colour));
        g.frame->setFont(frameFont);

        const int v = g.valueIndex;
        lblTemp[v] = label(g.frame, "", QStringLiteral("-"));
        lblTemp[v]->setObjectName(indexed("lblTemp", v));
        place(lblTemp[v], 105, 315, 1695, 645);
        colour(lblTemp[v], Qt::black, bgr(g.colour));
        lblTemp[v]->setFrameStyle(QFrame::Box | QFrame::Plain);
        lblTemp[v]->setFont(arial(24));

        lblTempName[v] = label(g.frame, "", QStringLiteral("Pumpa2:"));
        lblTempName[v]->setObjectName(indexed("lblTempName", v));
        place(lblTempName[v], 105, 1050, 1695, 435);
        colour(lblTempName[v], Qt::white, QColor(Qt::black));
        lblTempName[v]->setWordWrap(true);
        lblTempName[v]->setFont(frameFont);

        const auto output = [&](Frame *&f, const char *name, const char *caption, int top, Shape *&shape,
                                const char *shapeName) {
            f = frame(g.frame, QLatin1String(name), QLatin1String(caption));
            place(f, 1890, top, 750, 540);
            f->setColours(Qt::black, bgr(0xE0E0E0));
            f->setFont(frameFont);
            shape = new Shape(f);
            shape->setObjectName(QLatin1String(shapeName));
            place(shape, 105, 210, 540, 225);
        };
        output(g.out1, g.out1Name, g.out1Caption, 210, g.shape1, g.shape1Name);
        output(g.out2, g.out2Name, g.out2Caption, 945, g.shape2, g.shape2Name);

        for (int k = 0; k < 2; ++k) {
            const int i = g.svLo + k;
            frmSV[i] = frame(g.frame, indexed("frmSV", i),
                             k == 0 ? QStringLiteral("Set Lo:") : QStringLiteral("Set Hi:"));
            place(frmSV[i], k == 0 ? 2835 : 4095, 210, 1065, 1275);
            frmSV[i]->setColours(Qt::black, bgr(k == 0 ? 0xFFFFC0 : 0xC0C0FF));
            frmSV[i]->setFont(frameFont);

            txtSV[i] = textBox(frmSV[i], indexed("txtSV", i), Qt::AlignCenter);
            place(txtSV[i], 105, 315, 855, 285);
            txtSV[i]->setFont(sansSerif(9.75, true));
            // The panel is closed until the device is found; what it holds is never greyed by it.
            FrameLook::keep(txtSV[i]);

            cmdSV[i] = button<FrameButton>(frmSV[i], indexed("cmdSV", i), QStringLiteral("Send"));
            place(cmdSV[i], 105, 735, 855, 435);
            cmdSV[i]->setFont(sansSerif(9.75));
        }
    }

    // ---- the settings panel: controls without a font of their own take the platform's, not the
    // bold one of the panel they stand in.
    QFont plain = QApplication::font();
    plain.setFamilies(plain.families().isEmpty() ? QStringList{plain.family()} : plain.families());
    plain.setPointSizeF(plain.pointSizeF());
    plain.setWeight(QFont::Normal);
    const QColor platformWindow = QApplication::palette().color(QPalette::Window);
    const QColor platformText = QApplication::palette().color(QPalette::WindowText);
    Frame2 = frame(frmSet, QStringLiteral("Frame2"),
                   QStringLiteral("COM:    Baud:       DevPas:   STime:      ucApp:"));
    place(Frame2, 105, 210, 5265, 540);
    Frame2->setFont(plain);
    Frame2->setColours(platformWindow, platformText);
    const int setLeft[] = {0, 105, 735, 1470, 2205, 2940};
    const int setWidth[] = {0, 540, 645, 645, 645, 2010};
    for (int i = 1; i <= 5; ++i) {
        txtSet1[i] = textBox(Frame2, indexed("txtSet1", i),
                             i == 5 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
        place(txtSet1[i], setLeft[i], 210, setWidth[i], 240);
    }

    Frame3 = frame(frmSet, QStringLiteral("Frame3"), QStringLiteral("MyLabels:"));
    place(Frame3, 105, 840, 5265, 960);
    Frame3->setFont(plain);
    Frame3->setColours(platformWindow, platformText);
    for (int i = 1; i <= 2; ++i) {
        frmTempName[i] = frame(Frame3, indexed("frmTempName", i), QStringLiteral("MyLabel%1:").arg(i));
        place(frmTempName[i], i == 1 ? 105 : 1785, 210, 1590, 645);
        frmTempName[i]->setColours(platformWindow, platformText);
        txtTempName[i] = textBox(frmTempName[i], indexed("txtTempName", i), Qt::AlignLeft | Qt::AlignVCenter);
        txtTempName[i]->setText(QStringLiteral("Text2"));
        place(txtTempName[i], 105, 210, 1380, 285);
    }
    Chk1 = new QCheckBox(QStringLiteral("Log file"), Frame3);
    Chk1->setObjectName(QStringLiteral("Chk1"));
    place(Chk1, 3570, 525, 1275, 330);
    colour(Chk1, bgr(0xE0E0E0), QColor(Qt::black));
    Chk1->setFont(plain);

    cmdExit = button(frmSet, QStringLiteral("cmdExit"), QStringLiteral("SAVE-CLOSE"));
    place(cmdExit, 3780, 2205, 1590, 435);
    cmdExit->setFont(plain);

    // ---- the help panel
    Text1 = new QPlainTextEdit(frmHelp);
    Text1->setObjectName(QStringLiteral("Text1"));
    place(Text1, 105, 210, 5370, 4005);
    Text1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setFont(plain);
    // The platform's colours, scroll bars included, not the black the window gives its children.
    // Each is set by name: a palette equal to the application's would count as none and leave the
    // window's colours inherited.
    QPalette platform = QApplication::palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (int role = 0; role < QPalette::NColorRoles; ++role)
            if (role != QPalette::NoRole)
                platform.setBrush(group, static_cast<QPalette::ColorRole>(role),
                                  platform.brush(group, static_cast<QPalette::ColorRole>(role)));
    Text1->setPalette(platform);
    Text1->setPlainText(QString::fromLatin1(HelpText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    cmdCloseHelp = button(frmHelp, QStringLiteral("cmdCloseHelp"), QStringLiteral("Close"));
    place(cmdCloseHelp, 4095, 4410, 1275, 360);
    colour(cmdCloseHelp, inactiveTitleBar());
    cmdCloseHelp->setFont(sansSerif(9.75));

    // ---- the hidden frame: members 3 and 4 of the label arrays, never seen
    for (int n = 2; n <= 4; ++n) {
        frmTemp[n] = frame(frmNevidi, indexed("frmTemp", n), QStringLiteral("PV2:"));
        frmTemp[n]->setEnabled(false);
    }
    for (int n = 3; n <= 4; ++n) {
        lblTemp[n] = label(frmTemp[n], "", QStringLiteral("-"));
        lblTemp[n]->setObjectName(indexed("lblTemp", n));
        lblTempName[n] = label(frmTemp[n], "", QStringLiteral("Pumpa2:"));
        lblTempName[n]->setObjectName(indexed("lblTempName", n));
        frmTempName[n] = frame(frmNevidi, indexed("frmTempName", n), QStringLiteral("MyLabel%1:").arg(n));
        txtTempName[n] = textBox(frmTempName[n], indexed("txtTempName", n), Qt::AlignLeft);
        txtTempName[n]->setText(QStringLiteral("Text2"));
    }

    const auto timer = [this](const char *name, int interval) {
        auto *t = new QTimer(this);
        t->setObjectName(QLatin1String(name));
        t->setInterval(interval);
        // Precise, so that a day of samples keeps its period.
        t->setTimerType(Qt::PreciseTimer);
        return t;
    };
    Timer1 = timer("Timer1", 2500);
    TimerCom = timer("TimerCom", 5000);
    Timer2 = timer("Timer2", 1000);
    StTimer = timer("StTimer", 1000);

    // ---- start state
    frmNevidi->hide();
    frmHelp->hide();
    frmSet->hide();
    frmTemp[1]->setEnabled(false);
}

void FormTellavo1::wireEvents()
{
    connect(cmdSet, &QPushButton::clicked, this, &FormTellavo1::cmdSet_Click);
    connect(cmdHelp, &QPushButton::clicked, this, &FormTellavo1::cmdHelp_Click);
    connect(cmdCloseHelp, &QPushButton::clicked, this, &FormTellavo1::cmdCloseHelp_Click);
    connect(cmdExit, &QPushButton::clicked, this, &FormTellavo1::cmdExit_Click);
    for (int i = 1; i <= 4; ++i)
        connect(cmdSV[i], &QPushButton::clicked, this, [this, i] { cmdSV_Click(i); });
    connect(Timer1, &QTimer::timeout, this, &FormTellavo1::Timer1_Timer);
    connect(TimerCom, &QTimer::timeout, this, &FormTellavo1::TimerCom_Timer);
    connect(Timer2, &QTimer::timeout, this, &FormTellavo1::Timer2_Timer);
    connect(StTimer, &QTimer::timeout, this, &FormTellavo1::StTimer_Timer);
    connect(MSComm1.get(), &link::SerialPort::onComm, this, &FormTellavo1::MSComm1_OnComm);
}

void FormTellavo1::enable(QTimer *timer)
{
    // Enabling a running timer keeps its countdown, so the watchdog can run out between presses.
    if (!timer->isActive())
        timer->start();
}

void FormTellavo1::setStatusColour(unsigned colourValue)
{
    QPalette pal = lblStatus->palette();
    pal.setColor(QPalette::Window, bgr(colourValue));
    lblStatus->setPalette(pal);
    lblStatus->setAutoFillBackground(true);
}

void FormTellavo1::setStatus(unsigned colourValue, const QString &text)
{
    setStatusColour(colourValue);
    lblStatus->setText(text);
}

QColor FormTellavo1::statusColour() const
{
    return lblStatus->palette().color(QPalette::Window);
}

void FormTellavo1::Form_Load()
{
    Settings.UcApp = QStringLiteral("KVRT250");
    setWindowTitle(QStringLiteral("Quorvane: ") + m_baseName);
    lblStatus->setText(QStringLiteral("Status:"));
    BeginConnect();
}

bool FormTellavo1::Form_Unload()
{
    const auto answer = m_env.exitQuestion(this);
    if (answer != QMessageBox::Yes)
        return false;
    if (MSComm1->portOpen())
        MSComm1->setPortOpen(false);
    return true;
}

void FormTellavo1::closeEvent(QCloseEvent *event)
{
    if (Form_Unload())
        event->accept();
    else
        event->ignore();
}

void FormTellavo1::cmdSet_Click()
{
    // Built on each opening rather than watched: adapters come and go between visits to the
    // panel, and a look at the ports costs a few milliseconds.
    txtSet1[1]->setToolTip(link::portsTooltip(link::presentPorts(), m_folder));
    frmSet->show();
    StTimer->stop();
}

void FormTellavo1::cmdHelp_Click()
{
    frmHelp->show();
}

void FormTellavo1::cmdCloseHelp_Click()
{
    frmHelp->hide();
}

void FormTellavo1::endProgram()
{
    // Nothing may run after the answer: no timer, no received line, no exit question.
    for (QTimer *t : {Timer1, TimerCom, Timer2, StTimer})
        t->stop();
    MSComm1->blockSignals(true);
    // exit, not quit: quit would ask the window to close and so bring up the exit question.
    m_env.exitProgram();
}

} // namespace quorvane::window
