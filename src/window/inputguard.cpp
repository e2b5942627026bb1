#include "window/inputguard.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace quorvane::window {

InputGuard::InputGuard(QWidget *window) : QObject(window), m_window(window) {}

InputGuard::~InputGuard() { setBlocking(false); }

void InputGuard::setBlocking(bool blocking)
{
    if (blocking == m_blocking)
        return;
    m_blocking = blocking;
    QCoreApplication *app = QCoreApplication::instance();
    if (!blocking) {
        if (app)
            app->removeEventFilter(this);
        return;
    }
    // Installed only while blocking, so the window pays nothing for it the rest of the time.
    if (app)
        app->installEventFilter(this);
    // A button held down now would otherwise click on a release that arrives after the guard
    // is lifted, or stay drawn pressed; a disabled button lets go the same way.
    // The window's buttons are gathered once, at the first command: the window makes its
    // controls when it is built, and a walk of its tree on every command costs more than the rest
    // of the guard.
    if (m_window && !m_buttonsKnown) {
        for (QAbstractButton *button : m_window->findChildren<QAbstractButton *>())
            m_buttons.emplace_back(button);
        m_buttonsKnown = true;
    }
    for (const QPointer<QAbstractButton> &button : m_buttons)
        if (button && button->isDown())
            button->setDown(false);
}

bool InputGuard::isUserInput(int type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

bool InputGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_blocking || !m_window || !isUserInput(event->type()))
        return false;
    // Mouse and keys reach the platform window first, and a press gives the focus away before
    // the widget under it sees the event; what goes to a widget directly (input methods, events
    // sent by hand) is caught there.
    if (watched->isWindowType())
        return watched == static_cast<QObject *>(m_window->windowHandle());
    return watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == m_window;
}

} // namespace quorvane::window
