#pragma once
// The few control kinds that Qt has no close match for: a captioned frame drawn the classic way,
// and the rectangle shape that shows an output with one of eight fill styles.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QStaticText>
#include <QTextLayout>
#include <QWidget>

#include <array>

namespace quorvane::window {

// Colours as the window describes them: 0x00BBGGRR, red in the lowest byte.
[[nodiscard]] QColor bgr(unsigned value);

// "MS Sans Serif" and "Arial" with the metric-compatible faces Linux has, at point sizes.
[[nodiscard]] QFont sansSerif(double pointSize, bool bold = false);
[[nodiscard]] QFont arial(double pointSize, bool bold = false);

// Places are given in twips; 15 twips are one pixel at 96 dpi, and Qt scales from there.
[[nodiscard]] constexpr int px(int twips)
{
    return (twips + 7) / 15;
}
void place(QWidget *w, int left, int top, int width, int height);

class Frame : public QWidget {
    Q_OBJECT
public:
    Frame(const QString &caption, QWidget *parent);
    void setCaption(const QString &caption);
    [[nodiscard]] QString caption() const { return m_caption; }
    void setColours(QColor background, QColor captionColour);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_caption;
    QColor m_background;
    QColor m_captionColour;
    // The caption laid out once and its font measures, kept between paints: the frames behind the
    // value labels repaint with every sample.
    QStaticText m_captionText;
    int m_textHeight = -1;
    int m_captionWidth = 0;
};

// A plain-text label that keeps its text laid out between paints. QLabel shapes and lays out its
// text on every paint, and the status line and the values repaint every second and every sample.
// The layout is made again only when the text, font, size or alignment changes, and drawn as
// QLabel draws it. A disabled label, or text QLabel treats specially (right to left, length
// variants), is left to QLabel.
class Label : public QLabel {
    Q_OBJECT
public:
    Label(const QString &text, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // One text laid out for the label's area and alignment.
    struct Laid {
        QString text;
        QTextLayout layout;
        QRectF bounds; // the text's box as QPainter::drawText places it
    };

    [[nodiscard]] bool paintsItself() const;
    const Laid &laidOut(const QFont &font, const QRect &area, int flags);
    void drawBorder(QPainter &painter);

    // The last few texts, since a label often goes back to a text it showed a moment ago (the
    // status line's count alternates, the status returns to the device's line).
    std::array<Laid, 4> m_laid;
    std::size_t m_nextLaid = 0;
    QRect m_laidArea;
    int m_laidFlags = -1;
};

class Shape : public QWidget {
    Q_OBJECT
public:
    explicit Shape(QWidget *parent);
    // Returns false, and keeps the look, for a style outside 0 to 7.
    [[nodiscard]] bool setFillStyle(int style);
    [[nodiscard]] int fillStyle() const { return m_fillStyle; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_fillStyle = 0;
};

} // namespace quorvane::window
