#include "window/controls.h"

#include <QPainter>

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
    return makeFont({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                     QStringLiteral("DejaVu Sans")},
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

void Frame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_background);
    const QFontMetrics fm(font());
    const int top = fm.height() / 2;
    // An etched border: a dark line with a light one just inside it.
    const QRect box = rect().adjusted(0, top, -2, -2);
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawRect(box);
    p.setPen(QColor(0xFF, 0xFF, 0xFF));
    p.drawRect(box.translated(1, 1));
    if (m_caption.isEmpty())
        return;
    const int textWidth = fm.horizontalAdvance(m_caption);
    const QRect textRect(6, 0, std::min(textWidth + 2, width() - 8), fm.height());
    p.fillRect(textRect, m_background);
    p.setPen(m_captionColour);
    p.drawText(textRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               m_caption);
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
    p.setPen(bgr(0x00808080));
    p.drawRect(r.adjusted(0, 0, -1, -1));
}

} // namespace quorvane::window
