#include "trendchart.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvane::trend {

namespace {

constexpr int MinutesPerDay = 24 * 60;
const QColor Ink{0x30, 0x30, 0x30};
const QColor Grid{0xe4, 0xe4, 0xe4};
const QColor GapShade{0xf0, 0xf0, 0xf0};

QColor bandColour(const QColor &c)
{
    // Opaque tints, so the series' own colour never appears in the band.
    return QColor((c.red() + 3 * 255) / 4, (c.green() + 3 * 255) / 4, (c.blue() + 3 * 255) / 4);
}

struct Axis {
    double low = 0, high = 1, step = 1;
};

// A value range padded and rounded out to whole steps of 1, 2 or 5 times a power of ten.
Axis niceAxis(double low, double high)
{
    if (!(high > low)) {
        low -= 1;
        high += 1;
    }
    const double raw = (high - low) / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

struct Panel {
    QRect plot;
    Axis axis;
    QColor colour;
    QString unit;
    double Sample::*value, Sample::*low, Sample::*high;

    [[nodiscard]] double y(double v) const
    {
        return plot.bottom() + 1 - (v - axis.low) / (axis.high - axis.low) * plot.height();
    }
};

double xFor(const QRect &plot, double minute) { return plot.left() + minute / MinutesPerDay * plot.width(); }

QString clock(int minute)
{
    return QStringLiteral("%1:%2").arg(minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0'));
}

QString number(double v) { return QString::number(v, 'f', 1); }

// The columns the plots span, shared by the drawing and the pointer.
std::pair<int, int> plotColumns(const QFontMetrics &fm, const QRect &area)
{
    return {area.left() + fm.horizontalAdvance(QStringLiteral("-100.0")) + 12,
            area.right() - fm.horizontalAdvance(QStringLiteral("24:00")) / 2 - 6};
}

} // namespace

TrendChart::TrendChart(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setMinimumSize(480, 320);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TrendChart::setDay(DayLog day, QString title)
{
    m_day = std::move(day);
    m_gaps = findGaps(m_day.samples);
    m_title = std::move(title);
    m_pointerMinute = -1;
    m_readout.clear();
    update();
}

qsizetype TrendChart::nearestSample(int minute) const
{
    const auto &s = m_day.samples;
    if (s.isEmpty())
        return -1;
    const auto after = std::lower_bound(s.begin(), s.end(), minute,
                                        [](const Sample &a, int m) { return a.minute < m; });
    if (after == s.begin())
        return 0;
    if (after == s.end())
        return s.size() - 1;
    const auto before = after - 1;
    return (minute - before->minute <= after->minute - minute ? before : after) - s.begin();
}

void TrendChart::render(QPainter &p, const QRect &area, int pointerMinute) const
{
    p.save();
    p.fillRect(area, Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm(p.font());
    const int line = fm.height();

    const auto [left, right] = plotColumns(fm, area);
    // Rows above the plots: the title, the pointer's readout, the first panel's name.
    const int top = area.top() + line * 3 + 10;
    const int bottom = area.bottom() - line - 10;
    const int between = line + 8;
    const int panelHeight = std::max(10, (bottom - top - between) / 2);

    Panel panels[2] = {
        {QRect(left, top, right - left, panelHeight), {}, TemperatureColour, QStringLiteral("\u00b0C"),
         &Sample::temperature, &Sample::tempLow, &Sample::tempHigh},
        {QRect(left, top + panelHeight + between, right - left, panelHeight), {}, HumidityColour,
         QStringLiteral("%RH"), &Sample::humidity, &Sample::humLow, &Sample::humHigh},
    };
    for (Panel &panel : panels) {
        double low = 0, high = 0;
        bool first = true;
        for (const Sample &s : m_day.samples)
            for (double v : {s.*panel.value, s.*panel.low, s.*panel.high}) {
                low = first ? v : std::min(low, v);
                high = first ? v : std::max(high, v);
                first = false;
            }
        if (first) {
            low = panel.unit == QLatin1String("%RH") ? 0 : 10;
            high = panel.unit == QLatin1String("%RH") ? 100 : 30;
        }
        panel.axis = niceAxis(low, high);
    }

    // Title and the legend line.
    p.setPen(Ink);
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16, line), Qt::AlignLeft, m_title);
    const QString hint = m_day.samples.isEmpty() ? QStringLiteral("no samples")
                                                 : QStringLiteral("%1 samples").arg(m_day.samples.size());
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16, line), Qt::AlignRight, hint);

    const QList<qsizetype> runStarts = [&] {
        // Indices where a run of samples without a hole begins.
        QList<qsizetype> starts{0};
        for (qsizetype i = 1; i < m_day.samples.size(); ++i)
            for (const Gap &g : m_gaps)
                if (g.from == m_day.samples[i - 1].minute && g.to == m_day.samples[i].minute)
                    starts << i;
        return starts;
    }();
    const auto runEnd = [&](qsizetype run) {
        return run + 1 < runStarts.size() ? runStarts[run + 1] : m_day.samples.size();
    };

    for (const Panel &panel : panels) {
        const QRect &plot = panel.plot;
        // Grid, holes, then bands under the series.
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const Gap &g : m_gaps)
            p.fillRect(QRectF(QPointF(xFor(plot, g.from), plot.top()), QPointF(xFor(plot, g.to), plot.bottom() + 1)),
                       GapShade);
        p.setPen(Grid);
        for (int h = 0; h <= 24; h += 3)
            p.drawLine(QPointF(xFor(plot, h * 60), plot.top()), QPointF(xFor(plot, h * 60), plot.bottom()));
        for (double v = panel.axis.low; v <= panel.axis.high + panel.axis.step / 2; v += panel.axis.step)
            p.drawLine(QPointF(plot.left(), panel.y(v)), QPointF(plot.right(), panel.y(v)));

        const QColor band = bandColour(panel.colour);
        for (qsizetype run = 0; run < runStarts.size() && !m_day.samples.isEmpty(); ++run) {
            const qsizetype from = runStarts[run], to = runEnd(run);
            for (qsizetype i = from; i < to; ++i) {
                const Sample &s = m_day.samples[i];
                // Each sample's set-points hold until the next sample; the last of a run gets a minute.
                const double x0 = xFor(plot, s.minute);
                const double x1 = i + 1 < to ? xFor(plot, m_day.samples[i + 1].minute) : xFor(plot, s.minute + 1);
                const double y0 = panel.y(std::max(s.*panel.low, s.*panel.high));
                const double y1 = panel.y(std::min(s.*panel.low, s.*panel.high));
                p.fillRect(QRectF(QPointF(x0, y0), QPointF(std::max(x1, x0 + 1), y1)), band);
            }
        }

        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(panel.colour, 2));
        for (qsizetype run = 0; run < runStarts.size() && !m_day.samples.isEmpty(); ++run) {
            const qsizetype from = runStarts[run], to = runEnd(run);
            if (to - from == 1) {
                const Sample &s = m_day.samples[from];
                p.drawPoint(QPointF(xFor(plot, s.minute), panel.y(s.*panel.value)));
                continue;
            }
            QPainterPath path;
            for (qsizetype i = from; i < to; ++i) {
                const Sample &s = m_day.samples[i];
                const QPointF at(xFor(plot, s.minute), panel.y(s.*panel.value));
                i == from ? path.moveTo(at) : path.lineTo(at);
            }
            p.drawPath(path);
        }

        // Frame and labels.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Ink);
        p.setBrush(Qt::NoBrush);
        p.drawRect(plot.adjusted(0, 0, -1, -1));
        for (double v = panel.axis.low; v <= panel.axis.high + panel.axis.step / 2; v += panel.axis.step) {
            const QString text = QString::number(v, 'g', 6);
            p.drawText(QRectF(area.left(), panel.y(v) - line / 2.0, left - area.left() - 6, line),
                       Qt::AlignRight | Qt::AlignVCenter, text);
        }
        p.setPen(panel.colour);
        p.drawText(QRect(plot.left() + 6, plot.top() - line - 2, plot.width(), line), Qt::AlignLeft,
                   (panel.unit == QLatin1String("%RH") ? QStringLiteral("Humidity ") : QStringLiteral("Temperature "))
                       + panel.unit + QStringLiteral(" (band: set-points)"));
    }

    p.setPen(Ink);
    const QRect &lowest = panels[1].plot;
    for (int h = 0; h <= 24; h += 3) {
        const double x = xFor(lowest, h * 60);
        p.drawText(QRectF(x - 30, lowest.bottom() + 4, 60, line), Qt::AlignCenter,
                   h == 24 ? QStringLiteral("24:00") : clock(h * 60));
    }

    // The pointer: a line through the nearest sample and its values at the top.
    const qsizetype nearest = pointerMinute >= 0 ? nearestSample(pointerMinute) : -1;
    if (nearest >= 0) {
        const Sample &s = m_day.samples[nearest];
        p.setPen(QPen(Ink, 1, Qt::DashLine));
        for (const Panel &panel : panels) {
            const double x = xFor(panel.plot, s.minute);
            p.drawLine(QPointF(x, panel.plot.top()), QPointF(x, panel.plot.bottom()));
        }
        p.setRenderHint(QPainter::Antialiasing, true);
        for (const Panel &panel : panels) {
            p.setPen(QPen(panel.colour, 2));
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(xFor(panel.plot, s.minute), panel.y(s.*panel.value)), 4, 4);
        }
        p.setPen(Ink);
        p.drawText(QRect(area.left() + 8, area.top() + 4 + line, area.width() - 16, line), Qt::AlignLeft,
                   QStringLiteral("%1   %2 \u00b0C (%3..%4)   %5 %RH (%6..%7)")
                       .arg(clock(s.minute), number(s.temperature), number(s.tempLow), number(s.tempHigh),
                            number(s.humidity), number(s.humLow), number(s.humHigh)));
    }
    p.restore();
}

QImage TrendChart::image(QSize size) const
{
    QImage out(size, QImage::Format_RGB32);
    QPainter p(&out);
    p.setFont(font());
    render(p, out.rect());
    return out;
}

void TrendChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    render(p, rect(), m_pointerMinute);
}

void TrendChart::mouseMoveEvent(QMouseEvent *event)
{
    // The plot spans the same columns in both panels; read the minute from the x position.
    const auto [left, right] = plotColumns(QFontMetrics(font()), rect());
    const double x = event->position().x();
    int minute = -1;
    if (x >= left && x <= right && right > left)
        minute = std::clamp(static_cast<int>(std::lround((x - left) / (right - left) * MinutesPerDay)), 0, MinutesPerDay - 1);
    const qsizetype nearest = minute >= 0 ? nearestSample(minute) : -1;
    QString readout;
    if (nearest >= 0) {
        const Sample &s = m_day.samples[nearest];
        readout = QStringLiteral("%1  %2 \u00b0C  %3 %RH").arg(clock(s.minute), number(s.temperature), number(s.humidity));
    }
    if (minute != m_pointerMinute || readout != m_readout) {
        m_pointerMinute = minute;
        m_readout = readout;
        update();
    }
}

void TrendChart::leaveEvent(QEvent *)
{
    m_pointerMinute = -1;
    m_readout.clear();
    update();
}

} // namespace quorvane::trend
