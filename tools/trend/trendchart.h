#pragma once
// The chart: temperature above, humidity below, each over its set-point band, one or more days
// side by side on one time axis, the holes in the log left open, and the range's figures under
// it. The same drawing serves the window and the PNG. The view zooms and pans as charts do; what
// is drawn is kept a pixel column at a time, so a line appended to a month costs a few columns.

#include "trendlog.h"

#include <QColor>
#include <QWidget>

#include <climits>
#include <optional>

namespace quorvane::trend {

inline const QColor TemperatureColour{0xc6, 0x28, 0x28};
inline const QColor HumidityColour{0x15, 0x65, 0xc0};

class TrendChart : public QWidget {
    Q_OBJECT
public:
    explicit TrendChart(QWidget *parent = nullptr);
    ~TrendChart() override;

    // A new range; keepPointer leaves the pointer where it is (new samples under a still mouse),
    // otherwise it is taken off the chart, and the view starts afresh.
    void setRange(RangeLog range, QString title, bool keepPointer = false);
    // The same range with the lines the monitor appended since: the figures, the holes and the
    // drawing take up only what was added, unless it changed what came before.
    void grow(RangeLog range, QString title);
    void setDay(DayLog day, QString title);
    // Hands the range out without a copy, for the owner to add to and give back.
    [[nodiscard]] RangeLog takeRange() { return std::move(m_range); }
    [[nodiscard]] const RangeLog &range() const { return m_range; }
    [[nodiscard]] const Figures &figures() const { return m_figures; }
    [[nodiscard]] QString title() const { return m_title; }

    // The minutes of the range the time axis shows.
    [[nodiscard]] double viewFrom() const { return m_from; }
    [[nodiscard]] double viewTo() const { return m_to; }
    // Whether the user chose the view (zoomed or panned): the arrow keys then pan it.
    [[nodiscard]] bool zoomed() const { return m_mode == Mode::User; }
    // Whether the value axes fit the data in view rather than span it with its bands.
    [[nodiscard]] bool fitted() const { return m_fitValues; }
    void zoomTo(double from, double to);
    void zoomAround(double minute, double factor);
    void pan(double fraction); // of the view's width; negative to the left
    // Both axes to the data in view (all of it when none is), with the band when it is near.
    void fitToData();
    // Back to the whole range.
    void showWhole();
    // The last minutes up to nowMinute (a minute of the range's axis), following as it moves.
    void followLast(int minutes, double nowMinute);
    [[nodiscard]] int following() const { return m_mode == Mode::Follow ? m_followMinutes : 0; }

    // Draws the whole chart into the rectangle; pointerMinute < 0 draws no pointer. Only the
    // series' columns from xFrom to xTo are drawn, when the painter is clipped to them anyway.
    void render(QPainter &painter, const QRect &area, double pointerMinute = -1, int xFrom = INT_MIN,
                int xTo = INT_MAX) const;
    [[nodiscard]] QImage image(QSize size) const;
    // Where the panels are drawn in an area of that size (0: temperature, 1: humidity).
    [[nodiscard]] QRect plotRect(int panel, const QRect &area) const;
    [[nodiscard]] QRect plotRect(int panel) const { return plotRect(panel, rect()); }
    // The value axis of a panel in view, low and high.
    [[nodiscard]] std::pair<double, double> valueAxis(int panel) const;

    // What the pointer shows: the sample nearest to it, or empty when it is off the chart.
    [[nodiscard]] QString readout() const { return m_readout; }

    // The sample nearest to a minute of the range; -1 when there are none.
    [[nodiscard]] qsizetype nearestSample(double minute) const;

    // The figures, a line for each series, and as the lines under the chart show them in a width.
    [[nodiscard]] QStringList figureLines() const;
    [[nodiscard]] QStringList figureLines(const QFontMetrics &fm, int width) const;

signals:
    void painted();
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    enum class Mode { Auto, Whole, User, Follow };
    struct Cache;
    void tallyAfresh();
    void noteTaken();
    void autoView();
    void setView(double from, double to, Mode mode, bool fitValues);
    [[nodiscard]] double wholeSpan() const;
    void updateReadout();
    // The pointer's text: the nearest sample's time and values (with its set-points when full).
    [[nodiscard]] QString readoutFor(double pointerMinute, bool full) const;
    [[nodiscard]] double minuteAt(double x) const;
    [[nodiscard]] double pointerMinute() const
    {
        return m_pointerX < 0 ? -1 : std::max(0.0, minuteAt(m_pointerX));
    }
    [[nodiscard]] Cache &columns(const QRect &plot) const;

    RangeLog m_range;
    Tally m_tally;
    // What the tally was taken from, kept apart: the range itself is handed out to be added to.
    QList<std::pair<QDate, int>> m_dayStarts;
    std::optional<qint64> m_midnight; // the first day's, for a view to keep its hours
    Sample m_lastTaken{};
    Figures m_figures;
    QString m_title;
    Mode m_mode = Mode::Auto;
    double m_from = 0, m_to = MinutesPerDay;
    bool m_fitValues = false;
    int m_followMinutes = 0;
    double m_pointerX = -1; // where the pointer is over the plot; its minute moves with the view
    QString m_readout;
    // A drag: zooming into the span dragged, or panning with Shift or another button.
    int m_dragFrom = -1, m_dragTo = -1;
    bool m_panning = false;
    double m_panFrom = 0, m_panTo = 0;
    Cache *m_cache;
    // What the widget last showed: a line that leaves it as it was repaints only its own columns.
    mutable double m_shownAxes[2][2]{};
    mutable double m_shownFrom = -1, m_shownTo = -1;
    mutable QSize m_shownSize;
    mutable QRect m_shownPlots[2];
};

} // namespace quorvane::trend
