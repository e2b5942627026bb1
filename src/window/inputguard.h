#pragma once
// Keeps a window from taking keyboard and mouse input for a while without touching its controls.

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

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

} // namespace quorvane::window
