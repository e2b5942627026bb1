#pragma once
// The monitor's one window. It owns every control, timer and field; its handlers are defined in
// the folders of their subsystems (link/, settings/, log/), the controls and the window's own
// handlers in window/.

#include "link/protocol.h"
#include "link/serialport.h"
#include "settings/settingsfile.h"

#include <QDateTime>
#include <QMessageBox>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace quorvane::window {

class Frame;
class InputGuard;
class RepaintPacer;
class Shape;
class ShownTexts;

// What the window needs from outside, injected so that tests control files, time and answers.
struct Environment {
    QString executablePath;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<QMessageBox::StandardButton(QWidget *)> exitQuestion;
    std::function<QMessageBox::StandardButton(QWidget *)> noResponseQuestion;
    // Tells the user why the settings could not be saved, for a text the user can correct.
    std::function<void(QWidget *, const QString &)> saveProblem;
    // Tells the user why the settings cannot be saved when nothing in the panel can mend it, and
    // asks what then: Ok leaves the panel open, Discard closes it without saving.
    std::function<QMessageBox::StandardButton(QWidget *, const QString &)> saveFailed;
    // Ends the program at once; QCoreApplication::exit unless a test watches it.
    std::function<void()> exitProgram;
    // Any question left unset is asked with Qt's real message boxes.
};

// Status line colours, 0x00BBGGRR.
inline constexpr unsigned LightYellow = 0xC0FFFF;
inline constexpr unsigned LightRed = 0x8080FF;
inline constexpr unsigned LightGreen = 0xC0FFC0;
inline constexpr unsigned Green = 0xC000;

template <typename T> using Array = std::array<T *, 5>; // members 1 to 4; [0] unused

// The name a copy of the program goes by: the executable's file name without its folder, less a
// ".exe" ending. Any other dot is part of the name, so "cellar.room1" and "cellar.room2" keep
// apart files.
[[nodiscard]] QString executableBaseName(const QString &executablePath);

// The path the program was started by: argv[0] made absolute against the working folder, or a
// bare name looked up in the search path as the shell found it, with links left as they are. So
// `cellar -> quorvane` is a copy named cellar, with the settings, log folder and com<n> links of
// the link's folder. When that path does not lead to the running file (a caller may pass any
// argv[0]), the running file's own path.
[[nodiscard]] QString startedAs(const QString &argv0, const QString &workingFolder, const QString &searchPath,
                                const QString &runningFile);

class FormTellavo1 : public QWidget {
    Q_OBJECT
public:
    FormTellavo1(std::unique_ptr<link::SerialPort> port, Environment environment, QWidget *parent = nullptr);
    ~FormTellavo1() override;

    [[nodiscard]] QString baseName() const { return m_baseName; }
    [[nodiscard]] QString executableFolder() const { return m_folder; }
    [[nodiscard]] QColor statusColour() const;

    // The window as a whole takes no keyboard or mouse input while a command goes out. Unlike
    // QWidget::setEnabled, the controls keep their look and the keyboard focus stays put.
    void setWindowEnabled(bool enabled);
    [[nodiscard]] bool windowEnabled() const;

    // ---- controls ----
    Frame *frmNevidi, *frmHelp, *frmSet;
    Array<Frame> frmTemp{};
    QPushButton *cmdHelp, *cmdSet;
    QLabel *lblDevCode, *lblStatus;
    Frame *Frame7, *Frame8, *Frame5, *Frame6, *Frame1, *Frame4;
    Array<QLabel> lblTemp{}, lblTempName{};
    Shape *Shape1, *Shape2, *Shape3, *Shape4;
    Array<Frame> frmSV{};
    Array<QLineEdit> txtSV{};
    Array<QPushButton> cmdSV{};
    Frame *Frame2, *Frame3;
    std::array<QLineEdit *, 6> txtSet1{}; // members 1 to 5
    Array<Frame> frmTempName{};
    Array<QLineEdit> txtTempName{};
    QCheckBox *Chk1;
    QPushButton *cmdExit;
    QPlainTextEdit *Text1;
    QPushButton *cmdCloseHelp;
    QTimer *Timer1, *TimerCom, *Timer2, *StTimer;
    std::unique_ptr<link::SerialPort> MSComm1;

    // ---- fields ----
    settings::Settings Settings;
    QString SettingsPath;
    std::array<float, 7> Readings{};
    std::array<float, 5> SetValue{}; // members 1 to 4
    protocol::LineAssembler RxBuffer;
    std::int16_t PollStep = 0;
    std::int16_t STimer = 0;

    // ---- handlers: the window's own (window/) ----
    void Form_Load();
    [[nodiscard]] bool Form_Unload(); // true lets the window close
    void cmdSet_Click();
    void cmdHelp_Click();
    void cmdCloseHelp_Click();

    // ---- handlers and procedures of the device link (link/) ----
    void MSComm1_OnComm();
    void HandleReply(const QString &line);
    void BeginConnect();
    void Timer1_Timer();
    void cmdInicijalizacija_Click();
    void TimerCom_Timer();
    void Timer2_Timer();
    void StTimer_Timer();
    void cmdKasnjenje_Click(); // the Pause
    void NoResponseDialog();
    void cmdSV_Click(int index);

    // ---- settings (settings/) ----
    void LoadSettings();
    [[nodiscard]] bool SaveSettings();
    void cmdExit_Click();

    // ---- log (log/) ----
    void AppendLog();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void wireEvents();
    void setStatus(unsigned colour, const QString &text);
    void setStatusColour(unsigned colour);
    void refreshFromSettings();
    // Closes the port on purpose and searches for the device again, loading the settings file.
    void restartSearch();
    [[nodiscard]] bool saveCannotSucceed(const QString &text);
    void endProgram();
    static void enable(QTimer *timer);
    static QString portErrorStatus(int number);
    void sendCommand(const char *command);

    Environment m_env;
    QString m_folder;
    QString m_baseName;
    bool m_noResponseShowing = false;
    // The texts of the receive event under way, set once when its lines are done.
    ShownTexts *m_shown = nullptr;
    bool m_noResponsePending = false;
    InputGuard *m_inputGuard = nullptr;
    // Made with the first received line that changes a control.
    RepaintPacer *m_repaintPacer = nullptr;
    // The text of the received line being handled; its room is kept from line to line.
    QString m_lineText;
    // Why the last load fell back to the defaults although there is a settings file; empty
    // otherwise. Shown beside the status line for as long as that load stands.
    QString m_loadProblem;
    // The status line's tooltip: an explanation, and the load's problem if there is one.
    [[nodiscard]] QString statusTip(const QString &explanation = QString()) const;
};

} // namespace quorvane::window
