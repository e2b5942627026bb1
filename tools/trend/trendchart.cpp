#include "trendchart.h"

#include "log/logformat.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvane::trend {

namespace {

const QColor Ink{0x30, 0x30, 0x30};
const QColor Grid{0xe4, 0xe4, 0xe4};
const QColor DayLine{0xb8, 0xb8, 0xb8};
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
    float Sample::*value, Sample::*low, Sample::*high;

    [[nodiscard]] double y(double v) const
    {
        return plot.bottom() + 1 - (v - axis.low) / (axis.high - axis.low) * plot.height();
    }
};

double xFor(const QRect &plot, double minute, int total) { return plot.left() + minute / total * plot.width(); }

QString clock(int minute)
{
    minute %= MinutesPerDay;
    return QStringLiteral("%1:%2").arg(minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0'));
}

QString number(double v) { return QString::number(v, 'f', 1); }

QString duration(double minutes)
{
    const long m = std::lround(minutes);
    if (m < 60)
        return QStringLiteral("%1 min").arg(m);
    return QStringLiteral("%1 h %2 min").arg(m / 60).arg(m % 60, 2, 10, QLatin1Char('0'));
}

// The columns the plots span, shared by the drawing and the pointer.
std::pair<int, int> plotColumns(const QFontMetrics &fm, const QRect &area)
{
    return {area.left() + fm.horizontalAdvance(QStringLiteral("-100.0")) + 12,
            area.right() - fm.horizontalAdvance(QStringLiteral("24:00")) / 2 - 6};
}

// Where a run of samples without a hole begins; the next start (or the end) closes it.
QList<qsizetype> runStarts(const QList<Sample> &samples, const QList<Gap> &gaps)
{
    QList<qsizetype> starts{0};
    qsizetype g = 0;
    for (qsizetype i = 1; i < samples.size() && g < gaps.size(); ++i) {
        while (g < gaps.size() && gaps[g].from < samples[i - 1].minute)
            ++g;
        if (g < gaps.size() && gaps[g].from == samples[i - 1].minute && gaps[g].to == samples[i].minute) {
            starts << i;
            ++g;
        }
    }
    return starts;
}

// What a run's samples do within each pixel column: its x, and the first, lowest, highest and last
// value there. Both ways of drawing a run walk its columns alike.
struct ColumnSpan {
    double x;
    float first, low, high, last;
    bool several;
};

template<typename Visit>
void forEachColumn(const QList<Sample> &samples, qsizetype from, qsizetype to, const Panel &panel, int total,
                   Visit visit)
{
    const QRect &plot = panel.plot;
    for (qsizetype i = from; i < to;) {
        const double x = xFor(plot, samples[i].minute, total);
        const int column = int(std::floor(x));
        const float first = samples[i].*panel.value;
        float low = first, high = first, last = first;
        qsizetype j = i + 1;
        for (; j < to && int(std::floor(xFor(plot, samples[j].minute, total))) == column; ++j) {
            last = samples[j].*panel.value;
            low = std::min(low, last);
            high = std::max(high, last);
        }
        visit(ColumnSpan{x, first, low, high, last, j - i > 1});
        i = j;
    }
}

// A run's line, at most four points a pixel column (first, lowest, highest, last), so a month of
// two-second samples draws as fast as a day of two-minute ones.
QPolygonF runLine(const QList<Sample> &samples, qsizetype from, qsizetype to, const Panel &panel, int total)
{
    QPolygonF line;
    forEachColumn(samples, from, to, panel, total, [&](const ColumnSpan &c) {
        line << QPointF(c.x, panel.y(c.first));
        if (c.several) {
            const bool risingFirst = c.low == c.first;
            line << QPointF(c.x, panel.y(risingFirst ? c.low : c.high))
                 << QPointF(c.x, panel.y(risingFirst ? c.high : c.low)) << QPointF(c.x, panel.y(c.last));
        }
    });
    return line;
}

// A run with many samples to a pixel column, as the area the line sweeps: each column from its
// lowest to its highest value, reaching to the neighbouring columns' values so that a step is as
// wide as a slope. A wide pen on a line that zigzags up and down each column costs far more to
// draw than this outline.
QPolygonF runArea(const QList<Sample> &samples, qsizetype from, qsizetype to, const Panel &panel, int total)
{
    struct Column {
        double x, upper, lower, firstY, lastY;
    };
    QList<Column> columns;
    forEachColumn(samples, from, to, panel, total, [&](const ColumnSpan &c) {
        columns << Column{c.x, panel.y(c.high), panel.y(c.low), panel.y(c.first), panel.y(c.last)};
    });
    QPolygonF top, bottom;
    for (qsizetype c = 0; c < columns.size(); ++c) {
        Column at = columns[c];
        for (const double y : {c > 0 ? columns[c - 1].lastY : at.upper,
                               c + 1 < columns.size() ? columns[c + 1].firstY : at.upper}) {
            at.upper = std::min(at.upper, y);
            at.lower = std::max(at.lower, y);
        }
        // One pixel either way: the width of the pen the sparse line is drawn with.
        top << QPointF(c == 0 ? at.x - 1 : at.x, at.upper - 1);
        bottom << QPointF(c == 0 ? at.x - 1 : at.x, at.lower + 1);
        if (c + 1 == columns.size()) {
            top << QPointF(at.x + 1, at.upper - 1);
            bottom << QPointF(at.x + 1, at.lower + 1);
        }
    }
    std::reverse(bottom.begin(), bottom.end());
    return top + bottom;
}

} // namespace

TrendChart::TrendChart(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setMinimumSize(480, 360);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

void TrendChart::setRange(RangeLog range, QString title, bool keepPointer)
{
    m_range = std::move(range);
    m_gaps = findGaps(m_range.samples);
    m_figures = figuresFor(m_range.samples, m_gaps);
    m_title = std::move(title);
    if (!keepPointer)
        m_pointerMinute = -1;
    updateReadout();
    update();
}

void TrendChart::setDay(DayLog day, QString title)
{
    RangeLog range;
    range.days << RangeDay{day.date, QString(), true, day.skipped, 0, day.samples.size()};
    range.samples = std::move(day.samples);
    setRange(std::move(range), std::move(title));
}

qsizetype TrendChart::nearestSample(int minute) const
{
    const auto &s = m_range.samples;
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

QStringList TrendChart::figureLines() const
{
    if (m_figures.samples == 0)
        return {};
    const auto line = [](const QString &name, const QString &unit, const SeriesFigures &f) {
        return QStringLiteral("%1  min %2  max %3  mean %4 %5   below band %6   above band %7")
            .arg(name, number(f.min), number(f.max), number(f.mean), unit, duration(f.minutesBelow),
                 duration(f.minutesAbove));
    };
    return {line(log::Temperature.title, QString::fromUtf8(log::Temperature.label), m_figures.temperature),
            line(log::Humidity.title, QString::fromUtf8(log::Humidity.label), m_figures.humidity)};
}

void TrendChart::render(QPainter &p, const QRect &area, int pointerMinute) const
{
    p.save();
    p.fillRect(area, Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm(p.font());
    const int line = fm.height();
    const QList<Sample> &samples = m_range.samples;
    const int days = std::max<int>(1, int(m_range.days.size()));
    const int total = days * MinutesPerDay;

    const auto [left, right] = plotColumns(fm, area);
    // Rows above the plots: the title, the pointer's readout, the first panel's name. Below: the
    // time axis and the two lines of figures.
    const int top = area.top() + line * 3 + 10;
    const int bottom = area.bottom() - line * 3 - 16;
    const int between = line + 8;
    const int panelHeight = std::max(10, (bottom - top - between) / 2);

    Panel panels[2] = {
        {QRect(left, top, right - left, panelHeight), {}, TemperatureColour, QString::fromUtf8(log::Temperature.label),
         &Sample::temperature, &Sample::tempLow, &Sample::tempHigh},
        {QRect(left, top + panelHeight + between, right - left, panelHeight), {}, HumidityColour,
         QString::fromUtf8(log::Humidity.label), &Sample::humidity, &Sample::humLow, &Sample::humHigh},
    };
    for (Panel &panel : panels) {
        float low = 0, high = 0;
        bool first = true;
        for (const Sample &s : samples)
            for (float v : {s.*panel.value, s.*panel.low, s.*panel.high}) {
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

    // Title and the count of samples.
    p.setPen(Ink);
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16, line), Qt::AlignLeft, m_title);
    const QString hint = samples.isEmpty() ? QStringLiteral("no samples") : QStringLiteral("%1 samples").arg(samples.size());
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16, line), Qt::AlignRight, hint);

    const QList<qsizetype> starts = runStarts(samples, m_gaps);
    const auto runEnd = [&](qsizetype run) { return run + 1 < starts.size() ? starts[run + 1] : samples.size(); };

    for (const Panel &panel : panels) {
        const QRect &plot = panel.plot;
        // Holes, days without a sample, grid, then bands under the series.
        p.setRenderHint(QPainter::Antialiasing, false);
        const auto shade = [&](double from, double to) {
            p.fillRect(QRectF(QPointF(xFor(plot, from, total), plot.top()),
                              QPointF(xFor(plot, to, total), plot.bottom() + 1)),
                       GapShade);
        };
        for (const Gap &g : m_gaps)
            shade(g.from, g.to);
        for (int d = 0; d < m_range.days.size(); ++d)
            if (m_range.days[d].count == 0 && !(d == m_range.days.size() - 1 && m_range.days[d].present))
                shade(d * MinutesPerDay, (d + 1) * MinutesPerDay);
        const int gridHours = days == 1 ? 3 : days <= 7 ? 6 : 24;
        for (int h = 0; h <= days * 24; h += gridHours) {
            p.setPen(h % 24 == 0 && days > 1 ? DayLine : Grid);
            p.drawLine(QPointF(xFor(plot, h * 60, total), plot.top()), QPointF(xFor(plot, h * 60, total), plot.bottom()));
        }
        p.setPen(Grid);
        for (double v = panel.axis.low; v <= panel.axis.high + panel.axis.step / 2; v += panel.axis.step)
            p.drawLine(QPointF(plot.left(), panel.y(v)), QPointF(plot.right(), panel.y(v)));

        // Each sample's set-points hold until the next sample; the last of a run gets a minute.
        // Samples with the same set-points make one stretch of band.
        const QColor band = bandColour(panel.colour);
        for (qsizetype run = 0; run < starts.size() && !samples.isEmpty(); ++run) {
            const qsizetype to = runEnd(run);
            for (qsizetype i = starts[run]; i < to;) {
                const float low = samples[i].*panel.low, high = samples[i].*panel.high;
                qsizetype j = i + 1;
                while (j < to && samples[j].*panel.low == low && samples[j].*panel.high == high)
                    ++j;
                const double x0 = xFor(plot, samples[i].minute, total);
                const double x1 = xFor(plot, j < to ? samples[j].minute : samples[j - 1].minute + 1, total);
                p.fillRect(QRectF(QPointF(x0, panel.y(std::max(low, high))),
                                  QPointF(std::max(x1, x0 + 1), panel.y(std::min(low, high)))),
                           band);
                i = j;
            }
        }

        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(panel.colour, 2));
        for (qsizetype run = 0; run < starts.size() && !samples.isEmpty(); ++run) {
            const qsizetype from = starts[run], to = runEnd(run);
            if (to - from == 1) {
                const Sample &s = samples[from];
                p.drawPoint(QPointF(xFor(plot, s.minute, total), panel.y(s.*panel.value)));
                continue;
            }
            const double width = xFor(plot, samples[to - 1].minute, total) - xFor(plot, samples[from].minute, total);
            if (double(to - from) > 2 * std::max(width, 1.0)) {
                p.setPen(Qt::NoPen);
                p.setBrush(panel.colour);
                p.drawPolygon(runArea(samples, from, to, panel, total));
                p.setPen(QPen(panel.colour, 2));
                p.setBrush(Qt::NoBrush);
            } else {
                p.drawPolyline(runLine(samples, from, to, panel, total));
            }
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
                   (panel.unit == QString::fromUtf8(log::Humidity.label) ? log::Humidity.title : log::Temperature.title)
                       + u' ' + panel.unit + QStringLiteral(" (band: set-points)"));
    }

    // The time axis: hours for a day, the days' names for a week, day numbers for a month.
    p.setPen(Ink);
    const QRect &lowest = panels[1].plot;
    const QLocale c = QLocale::c();
    if (days == 1) {
        for (int h = 0; h <= 24; h += 3) {
            const double x = xFor(lowest, h * 60, total);
            p.drawText(QRectF(x - 30, lowest.bottom() + 4, 60, line), Qt::AlignCenter,
                       h == 24 ? QStringLiteral("24:00") : clock(h * 60));
        }
    } else {
        const double dayWidth = double(lowest.width()) / days;
        const QString widest = days <= 7 ? QStringLiteral("Wed 30 Sep") : QStringLiteral("30");
        const int every = std::max(1, int(std::ceil((fm.horizontalAdvance(widest) + 8) / dayWidth)));
        for (int d = 0; d < days; d += every) {
            const QDate date = m_range.days[d].date;
            const QString text = !date.isValid() ? QString()
                : days <= 7                      ? c.toString(date, QStringLiteral("ddd d MMM"))
                                                 : QString::number(date.day());
            const double x = xFor(lowest, (d + 0.5) * MinutesPerDay, total);
            p.drawText(QRectF(x - dayWidth * every / 2, lowest.bottom() + 4, dayWidth * every, line), Qt::AlignCenter,
                       text);
        }
    }

    // The figures of the range, one line for each series.
    const QStringList figures = figureLines();
    p.setPen(Ink);
    for (int i = 0; i < figures.size(); ++i) {
        p.drawText(QRect(left, lowest.bottom() + 8 + line * (i + 1), area.right() - left, line), Qt::AlignLeft,
                   figures[i]);
    }

    // The pointer: a line through the nearest sample and its values at the top.
    const qsizetype nearest = pointerMinute >= 0 ? nearestSample(pointerMinute) : -1;
    if (nearest >= 0) {
        const Sample &s = samples[nearest];
        p.setPen(QPen(Ink, 1, Qt::DashLine));
        for (const Panel &panel : panels) {
            const double x = xFor(panel.plot, s.minute, total);
            p.drawLine(QPointF(x, panel.plot.top()), QPointF(x, panel.plot.bottom()));
        }
        p.setRenderHint(QPainter::Antialiasing, true);
        for (const Panel &panel : panels) {
            p.setPen(QPen(panel.colour, 2));
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(xFor(panel.plot, s.minute, total), panel.y(s.*panel.value)), 4, 4);
        }
        p.setPen(Ink);
        const QDate date = m_range.first().isValid() ? m_range.first().addDays(s.minute / MinutesPerDay) : QDate();
        const QString when = days > 1 && date.isValid()
            ? c.toString(date, QStringLiteral("ddd yyyy-MM-dd ")) + clock(s.minute)
            : clock(s.minute);
        p.drawText(QRect(area.left() + 8, area.top() + 4 + line, area.width() - 16, line), Qt::AlignLeft,
                   QStringLiteral("%1   %2 \u00b0C (%3..%4)   %5 %RH (%6..%7)")
                       .arg(when, number(s.temperature), number(s.tempLow), number(s.tempHigh), number(s.humidity),
                            number(s.humLow), number(s.humHigh)));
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
    {
        QPainter p(this);
        render(p, rect(), m_pointerMinute);
    }
    emit painted();
}

void TrendChart::updateReadout()
{
    const qsizetype nearest = m_pointerMinute >= 0 ? nearestSample(m_pointerMinute) : -1;
    if (nearest < 0) {
        m_readout.clear();
        return;
    }
    const Sample &s = m_range.samples[nearest];
    QString when = clock(s.minute);
    if (m_range.days.size() > 1 && m_range.first().isValid())
        when.prepend(m_range.first().addDays(s.minute / MinutesPerDay).toString(Qt::ISODate) + QLatin1Char(' '));
    m_readout = QStringLiteral("%1  %2 \u00b0C  %3 %RH").arg(when, number(s.temperature), number(s.humidity));
}

void TrendChart::mouseMoveEvent(QMouseEvent *event)
{
    // The plot spans the same columns in both panels; read the minute from the x position.
    const auto [left, right] = plotColumns(QFontMetrics(font()), rect());
    const int total = std::max<int>(1, int(m_range.days.size())) * MinutesPerDay;
    const double x = event->position().x();
    int minute = -1;
    if (x >= left && x <= right && right > left)
        minute = std::clamp(static_cast<int>(std::lround((x - left) / (right - left) * total)), 0, total - 1);
    const QString before = m_readout;
    const int pointerBefore = m_pointerMinute;
    m_pointerMinute = minute;
    updateReadout();
    if (minute != pointerBefore || m_readout != before)
        update();
}

void TrendChart::leaveEvent(QEvent *)
{
    m_pointerMinute = -1;
    m_readout.clear();
    update();
}

} // namespace quorvane::trend
