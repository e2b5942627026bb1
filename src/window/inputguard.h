#pragma once
// Closing a window, or a frame in it, to keyboard and mouse input without changing how its
// controls look.

#include <QAbstractButton>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QPushButton>

#include <vector>

class QWidget;

namespace quorvane::window {

// QWidget::setEnabled(false) on a whole window greys and repaints every control, twice a
// command, and takes the keyboard focus from the text box the user is typing in, for good.
// The guard instead swallows input meant for the window while it is on: the controls keep
// their look and the focus stays where it was. Other windows, such as a question asked
// meanwhile, are not affected.
class InputGuard : public QObject {
    Q_OBJECT
public:
    explicit InputGuard(QWidget *window);
    ~InputGuard() override;

    void setBlocking(bool blocking);
    [[nodiscard]] bool blocking() const { return m_blocking; }

    // True for the events by which a user acts on a window.
    [[nodiscard]] static bool isUserInput(int type);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_window;
    bool m_blocking = false;
    std::vector<QPointer<QAbstractButton>> m_buttons;
    bool m_buttonsKnown = false;
};

// The classic frame closed its contents to input without greying them; the monitoring panel is
// closed that way until the device is found. Qt's disabled frame keeps every click, key and Tab
// from what it holds, as wanted, but the style greys it: these keep the enabled look of a control
// that is disabled only through its frame. A control disabled on its own (a Send button while its
// set-point goes out) greys as before.
[[nodiscard]] bool closedByFrame(const QWidget *control);

// Gives a control, while its frame is closed, the colours it has when open.
class FrameLook : public QObject {
    Q_OBJECT
public:
    // Takes the control's palette as it is now as its look; call once its colours are set.
    static void keep(QWidget *control);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FrameLook(QWidget *control);
    void follow(QWidget *control);

    QPalette m_own;
    QPalette m_asEnabled;
    bool m_throughFrame = false;
};

// A push button drawn as an enabled one while its frame is closed: the style draws more than
// colours from the state (a disabled button's outline is lighter).
class FrameButton : public QPushButton {
    Q_OBJECT
public:
    FrameButton(const QString &caption, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quorvane::window
