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
    MSComm1->setSettings(settings::lineSettingsFor(s.Baud));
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

    // What the user typed wrong is told and left in its box to be corrected; nothing is written
    // and the port stays as it is. A value the port refuses would otherwise be saved, and every
    // later load would fall back to all the defaults without a word.
    const auto comPort = protocol::readUserInt16(txtSet1[1]->text(), locale);
    if (!comPort || *comPort < 1) { // the port takes no number below 1
        m_env.saveProblem(this, QStringLiteral("COM: the port number is a whole number from 1 to 32767."));
        return false;
    }
    const auto sTime = protocol::readUserInt16(txtSet1[4]->text(), locale);
    if (!sTime) {
        m_env.saveProblem(this, QStringLiteral("STime: the sample time is a whole number of seconds up "
                                               "to 32767; below 2 is saved as 2."));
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
    for (const QString *text : {&s.Baud, &s.DevPass, &s.UcApp, &s.MyLabel[0], &s.MyLabel[1]}) {
        if (!settings::isWritableText(*text)) {
            m_env.saveProblem(this, QStringLiteral("Texts cannot hold a double quote (\"): \"%1\"").arg(*text));
            return false;
        }
    }
    try {
        // The very rule the port applies when the file is loaded.
        (void)link::parseLineSettings(settings::lineSettingsFor(s.Baud));
    } catch (const link::PortError &) {
        m_env.saveProblem(this, QStringLiteral("Baud: the baud rate is one the port accepts, such as 9600."));
        return false;
    }

    // Labels 3 and 4 come only from the file, so a quote in them was put there by hand and
    // cannot be mended here.
    for (int i = 3; i <= 4; ++i) {
        if (!settings::isWritableText(s.MyLabel[i - 1]))
            return saveCannotSucceed(
                QStringLiteral("Label %1 holds a double quote (\"), which the settings file cannot hold: "
                               "\"%2\". It is not shown in this panel; correct it in %3 with a text "
                               "editor, or Discard to close the panel without saving.")
                    .arg(i)
                    .arg(s.MyLabel[i - 1], QDir::toNativeSeparators(SettingsPath)));
    }

    // The new file replaces the old one only once it is complete, so a crash or a full disk
    // leaves the old settings as they were. Where the folder takes no new file but the file may
    // be written, it is written in place.
    QSaveFile file(SettingsPath);
    file.setDirectWriteFallback(true);
    const QByteArray content = settings::writeSettings(s);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        return saveCannotSucceed(QStringLiteral("The settings could not be written to %1: %2. "
                                                "Discard closes the panel without saving.")
                                     .arg(QDir::toNativeSeparators(SettingsPath), file.errorString()));
    }

    Settings = s;
    restartSearch();
    return true;
}

bool FormTellavo1::saveCannotSucceed(const QString &text)
{
    if (m_env.saveFailed(this, text) == QMessageBox::Discard) {
        // Out of the panel as a save would leave it, with the file's settings as they stand.
        restartSearch();
        frmSet->hide();
    }
    return false;
}

void FormTellavo1::cmdExit_Click()
{
    if (SaveSettings())
        frmSet->hide();
}

} // namespace quorvane::window
