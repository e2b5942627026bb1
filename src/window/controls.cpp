#include "window/controls.h"

#include <QAccessible>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <cmath>

namespace quorvane::window {

QColor bgr(unsigned value)
{
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

static QFont makeFont(const QStringList &families, double pointSize, bool bold)
{
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(pointSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont sansSerif(double pointSize, bool bold)
{
    return makeFont({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                     QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")},
                    pointSize, bold);
}

QFont arial(double pointSize, bool bold)
{
    return makeFont(
        {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")},
        pointSize, bold);
}

void place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(px(left), px(top), px(width), px(height));
}

Frame::Frame(const QString &caption, QWidget *parent) : QWidget(parent), m_caption(caption)
{
    m_background = palette().color(QPalette::Window);
    m_captionColour = palette().color(QPalette::WindowText);
}

void Frame::setCaption(const QString &caption)
{
    m_caption = caption;
    m_textHeight = -1;
    update();
}

void Frame::setColours(QColor background, QColor captionColour)
{
    m_background = background;
    m_captionColour = captionColour;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::WindowText, captionColour);
    setPalette(pal);
    update();
}

void Frame::changeEvent(QEvent *event)
{
    // A frame looks the same enabled or not, so a change of it is no reason to repaint; only
    // the assistive tools still hear of it.
    if (event->type() == QEvent::EnabledChange) {
        QAccessible::State state;
        state.disabled = true;
        QAccessibleStateChangeEvent change(this, state);
        QAccessible::updateAccessibility(&change);
        return;
    }
    if (event->type() == QEvent::FontChange)
        m_textHeight = -1;
    QWidget::changeEvent(event);
}

namespace {

// A one-pixel outline as QPainter::drawRect draws it with a one-pixel pen (a rectangle one pixel
// wider and taller than the box), made of four fills, which the raster engine does without
// stroking a path.
void outline(QPainter &p, const QRect &box, const QColor &colour)
{
    const int l = box.left(), t = box.top(), w = box.width(), h = box.height();
    p.fillRect(l, t, w + 1, 1, colour);
    p.fillRect(l, t + h, w + 1, 1, colour);
    p.fillRect(l, t + 1, 1, h - 1, colour);
    p.fillRect(l + w, t + 1, 1, h - 1, colour);
}

} // namespace

void Frame::paintEvent(QPaintEvent *)
{
    if (m_textHeight < 0) {
        const QFontMetrics fm(font());
        m_textHeight = fm.height();
        m_captionWidth = m_caption.isEmpty() ? 0 : fm.horizontalAdvance(m_caption);
        m_captionText.setText(m_caption);
        m_captionText.setTextFormat(Qt::PlainText);
        m_captionText.prepare(QTransform(), font());
    }
    QPainter p(this);
    p.fillRect(rect(), m_background);
    const int top = m_textHeight / 2;
    // An etched border: a dark line with a light one just inside it.
    const QRect box = rect().adjusted(0, top, -2, -2);
    outline(p, box, QColor(0x80, 0x80, 0x80));
    outline(p, box.translated(1, 1), QColor(0xFF, 0xFF, 0xFF));
    if (m_caption.isEmpty())
        return;
    const QRect textRect(6, 0, std::min(m_captionWidth + 2, width() - 8), m_textHeight);
    p.fillRect(textRect, m_background);
    p.setPen(m_captionColour);
    const QRect captionRect = textRect.adjusted(1, 0, 0, 0);
    // A caption wider than its frame is cut at the frame's edge.
    if (m_captionWidth > captionRect.width())
        p.setClipRect(captionRect, Qt::IntersectClip);
    p.drawStaticText(captionRect.topLeft(), m_captionText);
}

Label::Label(const QString &text, QWidget *parent) : QLabel(text, parent) {}

void Label::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        m_laidFlags = -1; // lays every text out again
    QLabel::changeEvent(event);
}

bool Label::paintsItself() const
{
    const QString &t = text();
    const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    return isEnabled() && !t.isEmpty() && textFormat() == Qt::PlainText && !(alignment() & Qt::AlignRight) &&
           !(textInteractionFlags() & selectable) && focusPolicy() == Qt::NoFocus && !buddy() &&
           !t.isRightToLeft() && !t.contains(QChar(ushort(0x9c)));
}

// The same lines QPainter::drawText makes for a label's text, kept for the next paints.
const Label::Laid &Label::laidOut(const QFont &font, const QRect &area, int flags)
{
    if (flags != m_laidFlags || area != m_laidArea) {
        for (Laid &l : m_laid)
            l.text = QString();
        m_laidArea = area;
        m_laidFlags = flags;
    }
    const QString &t = text();
    for (const Laid &l : m_laid)
        if (!l.text.isNull() && l.text == t)
            return l;

    Laid &laid = m_laid[m_nextLaid];
    m_nextLaid = (m_nextLaid + 1) % m_laid.size();
    QString shown = t;
    for (QChar &c : shown) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
        else if (c == QLatin1Char('\n'))
            c = QChar::LineSeparator;
    }
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    QTextLayout &layout = laid.layout;
    layout.clearLayout();
    layout.setText(shown);
    layout.setFont(font);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);

    const QFontMetricsF fm(font);
    const qreal leading = fm.leading();
    const qreal lineWidth = (flags & Qt::TextWordWrap) ? std::max(0, area.width()) : qreal(0x01000000);
    qreal height = -leading, width = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        height += leading;
        height = std::ceil(height); // lines start on whole pixels
        line.setPosition(QPointF(0, height));
        // The line's own height, not QTextLine::height(), which rounds it up as drawText does not.
        height += line.ascent() + line.descent();
        width = std::max(width, line.naturalTextWidth());
        if (height >= area.height())
            break;
    }
    layout.endLayout();

    const QRectF r(area);
    qreal yoff = 0, xoff = 0;
    if (flags & Qt::AlignBottom)
        yoff = r.height() - height;
    else if (flags & Qt::AlignVCenter)
        yoff = -qRound(-(r.height() - height) / 2);
    if (flags & Qt::AlignHCenter)
        xoff = qRound((r.width() - width) / 2);
    laid.bounds = QRectF(r.x() + xoff, r.y() + yoff, width, height);
    laid.text = t;
    return laid;
}

void Label::drawBorder(QPainter &painter)
{
    // The window's labels have a one-pixel plain box in their text colour: four fills, as the
    // style would draw it with a rectangle. Any other frame is the style's.
    if (frameStyle() != (QFrame::Box | QFrame::Plain) || lineWidth() != 1 || midLineWidth() != 0) {
        drawFrame(&painter);
        return;
    }
    QStyleOptionFrame frame;
    frame.initFrom(this);
    outline(painter, frameRect().adjusted(0, 0, -1, -1), frame.palette.color(foregroundRole()));
}

void Label::paintEvent(QPaintEvent *event)
{
    if (!paintsItself()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawBorder(painter);
    const int align = QStyle::visualAlignment(Qt::LeftToRight, alignment());
    QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    int m = indent();
    if (m < 0 && frameWidth())
        m = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin();
    if (m > 0) {
        if (align & Qt::AlignLeft)
            area.setLeft(area.left() + m);
        if (align & Qt::AlignTop)
            area.setTop(area.top() + m);
        if (align & Qt::AlignBottom)
            area.setBottom(area.bottom() - m);
    }
    const int flags = align | Qt::TextForceLeftToRight | (wordWrap() ? Qt::TextWordWrap : 0);
    const Laid &laid = laidOut(painter.font(), area, flags);

    QStyleOption option;
    option.initFrom(this);
    painter.setPen(QPen(option.palette.brush(foregroundRole()), painter.pen().widthF()));
    const QRectF r(area);
    if (!r.contains(laid.bounds))
        painter.setClipRect(r, Qt::IntersectClip);
    const qreal y = laid.bounds.y();
    for (int i = 0; i < laid.layout.lineCount(); ++i) {
        const QTextLine line = laid.layout.lineAt(i);
        const qreal xoff = (flags & Qt::AlignHCenter) ? (r.width() - line.horizontalAdvance()) / 2 : 0;
        line.draw(&painter, QPointF(r.x() + xoff, y));
    }
}

Shape::Shape(QWidget *parent) : QWidget(parent) {}

bool Shape::setFillStyle(int style)
{
    if (style < 0 || style > 7)
        return false;
    if (style != m_fillStyle) {
        m_fillStyle = style;
        update();
    }
    return true;
}

void Shape::paintEvent(QPaintEvent *)
{
    static constexpr Qt::BrushStyle patterns[] = {
        Qt::SolidPattern, Qt::NoBrush,      Qt::HorPattern,   Qt::VerPattern,
        Qt::BDiagPattern, Qt::FDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern,
    };
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, bgr(0x000000FF)); // opaque red background
    if (patterns[m_fillStyle] != Qt::NoBrush)
        p.fillRect(r, QBrush(Qt::black, patterns[m_fillStyle]));
    outline(p, r.adjusted(0, 0, -1, -1), bgr(0x00808080));
}

} // namespace quorvane::window
