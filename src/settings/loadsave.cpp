// The per-executable settings file: loaded (or defaulted) into the window and the port, and
// saved from the settings panel.
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>

namespace quorvane::window {

void FormTellavo1::refreshFromSettings()
{
    const auto &s = Settings;
    txtSet1[1]->setText(QString::number(s.ComPort));
    MSComm1->setCommPort(s.ComPort);
    txtSet1[2]->setText(s.Baud);
    MSComm1->setSettings(s.Baud + QStringLiteral(",N,8,1"));
    txtSet1[3]->setText(s.DevPass);
    txtSet1[4]->setText(QString::number(s.STime));
    txtSet1[5]->setText(s.UcApp);
    for (int i = 1; i <= 4; ++i) {
        txtTempName[i]->setText(s.MyLabel[i - 1]);
        lblTempName[i]->setText(s.MyLabel[i - 1]);
    }
    // Long texts show from their start, as typed, not scrolled to the cursor.
    for (int i = 1; i <= 5; ++i)
        txtSet1[i]->setCursorPosition(0);
    for (int i = 1; i <= 4; ++i)
        txtTempName[i]->setCursorPosition(0);
    Chk1->setChecked(false);
    if (s.LogFlag == 1)
        Chk1->setChecked(true);
}

void FormTellavo1::LoadSettings()
{
    SettingsPath = QDir(m_folder).filePath(m_baseName + QStringLiteral(".ini"));

    QFile file(SettingsPath);
    if (file.open(QIODevice::ReadOnly)) {
        const auto result = settings::readSettings(file.readAll());
        file.close();
        if (result.ucApp)
            Settings.UcApp = *result.ucApp;
        if (result.settings) {
            Settings = *result.settings;
            try {
                refreshFromSettings();
                return;
            } catch (const link::PortError &) {
                // the port refused a value: fall back like any other failure
            }
        }
    }

    // Every failure ends here, silently; the application code keeps what it holds now.
    settings::Settings defaults;
    defaults.UcApp = Settings.UcApp;
    Settings = defaults;
    try {
        refreshFromSettings();
    } catch (const link::PortError &) {
        // The defaults are always accepted by the closed port.
    }
}

bool FormTellavo1::SaveSettings()
{
    const QLocale locale;
    settings::Settings s = Settings;

    const auto comPort = protocol::readUserInt16(txtSet1[1]->text(), locale);
    if (!comPort) {
        m_env.saveProblem(this, QStringLiteral("The COM port must be a whole number from -32768 to 32767."));
        return false;
    }
    const auto sTime = protocol::readUserInt16(txtSet1[4]->text(), locale);
    if (!sTime) {
        m_env.saveProblem(this, QStringLiteral("STime must be a whole number of seconds from 2 to 32767."));
        return false;
    }
    s.ComPort = *comPort;
    s.Baud = txtSet1[2]->text();
    s.DevPass = txtSet1[3]->text();
    s.STime = std::max<std::int16_t>(*sTime, 2);
    s.UcApp = txtSet1[5]->text();
    for (int i = 1; i <= 4; ++i)
        s.MyLabel[i - 1] = txtTempName[i]->text();
    s.LogFlag = Chk1->isChecked() ? 1 : 0;
    for (const QString *text :
         {&s.Baud, &s.DevPass, &s.UcApp, &s.MyLabel[0], &s.MyLabel[1], &s.MyLabel[2], &s.MyLabel[3]}) {
        if (!settings::isWritableText(*text)) {
            m_env.saveProblem(this, QStringLiteral("Texts cannot hold a double quote (\"): \"%1\"").arg(*text));
            return false;
        }
    }

    // The new file replaces the old one only once it is complete, so a crash or a full disk
    // leaves the old settings as they were.
    QSaveFile file(SettingsPath);
    const QByteArray content = settings::writeSettings(s);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        m_env.saveProblem(this, QStringLiteral("The settings could not be written to %1: %2")
                                    .arg(QDir::toNativeSeparators(SettingsPath), file.errorString()));
        return false;
    }

    if (MSComm1->portOpen())
        MSComm1->setPortOpen(false);
    Settings = s;
    BeginConnect();
    return true;
}

void FormTellavo1::cmdExit_Click()
{
    if (SaveSettings())
        frmSet->hide();
}

} // namespace quorvane::window
