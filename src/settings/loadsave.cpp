// The per-executable settings file: loaded (or defaulted) into the window and the port, and
// saved from the settings panel.
#include "window/controls.h"
#include "window/formtellavo1.h"

#include "log/logformat.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace quorvane::window {

namespace {

// Writes all of the content, or tells why not in the system's words ("No space left on device").
QString writeAll(QFileDevice &file, const QByteArray &content)
{
    for (qint64 done = 0; done < content.size();) {
        // A short write says nothing; the next one meets the error and names it.
        const qint64 n = file.write(content.constData() + done, content.size() - done);
        if (n <= 0)
            return file.errorString();
        done += n;
    }
    // On the disk, not only in the system's cache: a file system that reports its errors late
    // (over the network, a failing disk) reports them here, while the old file still stands.
    if (::fsync(file.handle()) != 0 && errno != EINVAL)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

// Puts the content in place of the file at path, whole, or leaves the file as it was and tells
// why. The new file replaces the old one only once it is complete and on the disk, so a crash,
// a full disk or a file size limit leaves the old settings. It is written unbuffered: a buffered
// QSaveFile takes everything, meets the error only inside its commit, and puts the empty file in
// place all the same.
//
// Where the folder takes no new file but the file may be written, it is written in place; if
// that fails part way, the old content is written back.
QString saveWhole(const QString &path, const QByteArray &content)
{
    QFile old(path);
    const bool existed = old.open(QIODevice::ReadOnly);
    const QByteArray before = existed ? old.readAll() : QByteArray();
    old.close();
    QString why;
    {
        QSaveFile file(path);
        file.setDirectWriteFallback(true);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return file.errorString();
        why = writeAll(file, content);
        if (why.isEmpty()) {
            if (file.commit())
                return {};
            why = file.errorString();
        }
        file.cancelWriting();
    } // the temporary file goes; written in place, the file holds what got written
    if (!existed || (old.open(QIODevice::ReadOnly) && old.readAll() == before))
        return why;
    old.close();
    if (!old.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) ||
        !writeAll(old, before).isEmpty())
        why += QStringLiteral("; the file could not be put back as it was either");
    return why;
}

} // namespace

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
    SettingsPath = QDir(m_folder).filePath(log::settingsFileName(m_baseName));
    m_loadProblem.clear();
    // Told beside the status line: a file that is there but gives nothing is otherwise a silent
    // change to the defaults, logging off included.
    const auto unusable = [this](const QString &why) {
        m_loadProblem = QStringLiteral("The settings file %1 could not be read (%2), so the defaults are in "
                                       "use until SAVE-CLOSE writes it again.")
                            .arg(QDir::toNativeSeparators(SettingsPath), why);
    };

    QFile file(SettingsPath);
    const QFileInfo info(SettingsPath);
    if (info.exists() && !info.isFile()) {
        // A named pipe would hold the window in its open until someone writes to it, a device
        // such as /dev/zero in a read without end.
        unusable(info.isDir() ? QStringLiteral("it is a folder") : QStringLiteral("it is not a plain file"));
    } else if (file.open(QIODevice::ReadOnly)) {
        const QByteArray content = file.readAll();
        const bool readFailed = file.error() != QFileDevice::NoError;
        const QString readError = file.errorString();
        file.close();
        const auto result = settings::readSettings(content);
        if (result.ucApp)
            Settings.UcApp = *result.ucApp;
        if (readFailed)
            unusable(readError);
        else if (!result.settings)
            unusable(content.isEmpty() ? QStringLiteral("it is empty")
                                       : QStringLiteral("it does not hold the two lines of settings"));
        else {
            Settings = *result.settings;
            try {
                refreshFromSettings();
                return;
            } catch (const link::PortError &e) {
                // the port refused a value: fall back like any other failure
                unusable(QStringLiteral("the port refuses its %1").arg(QString::fromStdString(e.what())));
            }
        }
    } else if (file.exists()) {
        unusable(file.errorString());
    }

    // Every failure ends here; the application code keeps what it holds now.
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
            m_env.saveProblem(this,
                              QStringLiteral("Texts cannot hold a double quote (\"): \"%1\"").arg(*text));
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

    const QString why = saveWhole(SettingsPath, settings::writeSettings(s));
    if (!why.isEmpty()) {
        return saveCannotSucceed(QStringLiteral("The settings could not be written to %1: %2. "
                                                "Discard closes the panel without saving.")
                                     .arg(QDir::toNativeSeparators(SettingsPath), why));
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
