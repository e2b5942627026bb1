#include "window/inputguard.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWidget>
#include <QWindow>

namespace quorvane::window {

InputGuard::InputGuard(QWidget *window) : QObject(window), m_window(window) {}

InputGuard::~InputGuard()
{
    setBlocking(false);
}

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

bool closedByFrame(const QWidget *control)
{
    return !control->isEnabled() && !control->testAttribute(Qt::WA_ForceDisabled);
}

void FrameLook::keep(QWidget *control)
{
    auto *look = new FrameLook(control);
    control->installEventFilter(look);
    look->follow(control);
}

FrameLook::FrameLook(QWidget *control) : QObject(control), m_own(control->palette()), m_asEnabled(m_own)
{
    // What a control disabled through its frame draws from: the colours of an enabled one.
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = static_cast<QPalette::ColorRole>(role);
        if (r == QPalette::NoRole)
            continue;
        m_asEnabled.setBrush(QPalette::Disabled, r, m_own.brush(QPalette::Active, r));
    }
}

void FrameLook::follow(QWidget *control)
{
    const bool throughFrame = closedByFrame(control);
    if (throughFrame == m_throughFrame)
        return;
    m_throughFrame = throughFrame;
    control->setPalette(throughFrame ? m_asEnabled : m_own);
}

bool FrameLook::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::EnabledChange && watched->isWidgetType())
        follow(static_cast<QWidget *>(watched));
    return false;
}

FrameButton::FrameButton(const QString &caption, QWidget *parent) : QPushButton(caption, parent) {}

void FrameButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (closedByFrame(this)) {
        option.state |= QStyle::State_Enabled;
        option.state &= ~QStyle::State_MouseOver;
        option.palette.setCurrentColorGroup(isActiveWindow() ? QPalette::Active : QPalette::Inactive);
    }
    painter.drawControl(QStyle::CE_PushButton, option);
}

} // namespace quorvane::window
