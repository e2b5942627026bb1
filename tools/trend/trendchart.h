#pragma once
// The chart: temperature above, humidity below, each over its set-point band, one or more days
// side by side on one time axis, the holes in the log left open, and the range's figures under
// it. The same drawing serves the window and the PNG.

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

    // A new range; keepPointer leaves the pointer where it is (new samples under a still mouse),
    // otherwise it is taken off the chart.
    void setRange(RangeLog range, QString title, bool keepPointer = false);
    void setDay(DayLog day, QString title);
    // Hands the range out without a copy, for the owner to add to and give back.
    [[nodiscard]] RangeLog takeRange() { return std::move(m_range); }
    [[nodiscard]] const RangeLog &range() const { return m_range; }
    [[nodiscard]] const Figures &figures() const { return m_figures; }
    [[nodiscard]] QString title() const { return m_title; }

    // Draws the whole chart into the rectangle; pointerMinute < 0 draws no pointer.
    void render(QPainter &painter, const QRect &area, int pointerMinute = -1) const;
    [[nodiscard]] QImage image(QSize size) const;

    // What the pointer shows: the sample nearest to it, or empty when it is off the chart.
    [[nodiscard]] QString readout() const { return m_readout; }

    // The sample nearest to a minute of the range; -1 when there are none.
    [[nodiscard]] qsizetype nearestSample(int minute) const;

    // The figures as the lines under the chart show them.
    [[nodiscard]] QStringList figureLines() const;

signals:
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void updateReadout();

    RangeLog m_range;
    QList<Gap> m_gaps;
    Figures m_figures;
    QString m_title;
    int m_pointerMinute = -1;
    QString m_readout;
};

} // namespace quorvane::trend
