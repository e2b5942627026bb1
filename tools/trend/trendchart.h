#pragma once
// The day's chart: temperature above, humidity below, each over its set-point band, with the
// holes in the log left open. The same drawing serves the window and the PNG.

#include "trendlog.h"

#include <QColor>
#include <QWidget>

namespace quorvane::trend {

inline const QColor TemperatureColour{0xc6, 0x28, 0x28};
inline const QColor HumidityColour{0x15, 0x65, 0xc0};

class TrendChart : public QWidget {
    Q_OBJECT
public:
    explicit TrendChart(QWidget *parent = nullptr);

    void setDay(DayLog day, QString title);
    [[nodiscard]] const DayLog &day() const { return m_day; }

    // Draws the whole chart into the rectangle; pointerMinute < 0 draws no pointer.
    void render(QPainter &painter, const QRect &area, int pointerMinute = -1) const;
    [[nodiscard]] QImage image(QSize size) const;

    // What the pointer shows: the sample nearest to it, or empty when it is off the chart.
    [[nodiscard]] QString readout() const { return m_readout; }

    // The sample nearest to a minute of the day; -1 when there are none.
    [[nodiscard]] qsizetype nearestSample(int minute) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    DayLog m_day;
    QList<Gap> m_gaps;
    QString m_title;
    int m_pointerMinute = -1;
    QString m_readout;
};

} // namespace quorvane::trend
