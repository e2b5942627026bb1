#include "trendchart.h"

#include "log/logformat.h"

#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>

namespace quorvane::trend {

namespace {

const QColor Ink{0x30, 0x30, 0x30};
const QColor Grid{0xe4, 0xe4, 0xe4};
const QColor DayLine{0xb8, 0xb8, 0xb8};
const QColor GapShade{0xf0, 0xf0, 0xf0};
const QColor Selection{0x90, 0x90, 0x90, 0x50};

// The shortest view: a few samples at the longest zoom still read as a line.
constexpr double ShortestView = 5;

QColor bandColour(const QColor &c)
{
    // Opaque tints, so the series' own colour never appears in the band.
    return QColor((c.red() + 3 * 255) / 4, (c.green() + 3 * 255) / 4, (c.blue() + 3 * 255) / 4);
}

struct Axis {
    double low = 0, high = 1, step = 1;
};

double niceStep(double raw)
{
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    return 10 * power;
}

// The least span an axis around a value gets: a float holds a reading far beyond the double's
// resolution of a degree (a damaged value, 5e15), and a step too fine for it never advances.
double leastSpan(double least, double low, double high)
{
    return std::max(least, std::max(std::abs(low), std::abs(high)) * 1e-6);
}

// A value range padded and rounded out to whole steps of 1, 2 or 5 times a power of ten. The
// padding keeps a value at either end (a room held at its set-point, a round value) off the
// frame, which would hide it.
Axis niceAxis(double low, double high)
{
    if (!(high > low)) {
        const double half = leastSpan(2, low, high) / 2;
        low -= half;
        high += half;
    }
    const double pad = (high - low) * 0.02;
    low -= pad;
    high += pad;
    const double step = niceStep((high - low) / 5);
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

// The round values inside an axis, counted rather than added up, so that no step can fail to
// move on.
QList<double> valueTicks(const Axis &axis)
{
    QList<double> out;
    const double first = std::ceil(axis.low / axis.step - 1e-9) * axis.step;
    for (int i = 0; i <= 100; ++i) {
        const double v = first + i * axis.step;
        if (!(v <= axis.high + axis.step * 1e-6))
            break;
        out << v;
    }
    return out;
}

// A value range the data fills: a little room above and below, ticks at round values inside.
Axis fittedAxis(double low, double high, double least)
{
    least = leastSpan(least, low, high);
    if (high - low < least) {
        const double middle = (low + high) / 2;
        low = middle - least / 2;
        high = middle + least / 2;
    }
    const double pad = (high - low) * 0.06;
    low -= pad;
    high += pad;
    return {low, high, niceStep((high - low) / 4)};
}

const float Sample::*const ValueOf[2] = {&Sample::temperature, &Sample::humidity};
const float Sample::*const LowOf[2] = {&Sample::tempLow, &Sample::humLow};
const float Sample::*const HighOf[2] = {&Sample::tempHigh, &Sample::humHigh};

QString clock(int minute)
{
    minute %= MinutesPerDay;
    return QStringLiteral("%1:%2")
        .arg(minute / 60, 2, 10, QLatin1Char('0'))
        .arg(minute % 60, 2, 10, QLatin1Char('0'));
}

QString offsetText(int seconds)
{
    const int m = std::abs(seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(m / 60, 2, 10, QLatin1Char('0'))
        .arg(m % 60, 2, 10, QLatin1Char('0'));
}

// The wall clock at a minute of the range: with the date when the range has several days, and
// with the offset from UTC on a day the clocks change, where a time alone may have come twice.
QString when(const RangeLog &range, double minute, bool withDate)
{
    const ClockTime t = range.clockAt(int(std::floor(minute)));
    QString text = clock(t.minute);
    const qsizetype d = range.dayAt(int(std::floor(minute)));
    if (d < range.days.size() && !range.days[d].clock.even())
        text += offsetText(t.offset);
    if (withDate && t.date.isValid())
        text.prepend(t.date.toString(Qt::ISODate) + QLatin1Char(' '));
    return text;
}

QString number(double v)
{
    return QString::number(v, 'f', 1);
}

QString duration(double minutes)
{
    const long m = std::lround(minutes);
    if (m < 60)
        return QStringLiteral("%1 min").arg(m);
    return QStringLiteral("%1 h %2 min").arg(m / 60).arg(m % 60, 2, 10, QLatin1Char('0'));
}

// The columns the plots span: room for the value labels on the left, half a time label on the right.
std::pair<int, int> plotSpan(const QFontMetrics &fm, const QRect &area)
{
    return {area.left() + fm.horizontalAdvance(QStringLiteral("-100.0")) + 12,
            area.right() - fm.horizontalAdvance(QStringLiteral("24:00")) / 2 - 6};
}

// Where the parts of the chart go in an area.
struct Layout {
    QRect plots[2];
    QStringList figures; // as wrapped into the width
    int line = 0;
};

} // namespace

// What the view draws, a pixel column at a time: for each run of samples without a hole, each
// column's first, lowest, highest and last value, and the stretches of equal set-points. Made
// for one plot width and view; a line appended adds to the last column or a new one.
struct TrendChartCacheView {
    struct Column {
        int c;
        double x;
        float first, low, high, last;
    };
    struct Stretch {
        double from, to;
        float low, high;
    };
    struct Run {
        QList<Column> columns;
        QList<Stretch> bands;
        qsizetype samples = 0;
    };
    bool valid = false;
    int left = 0, width = 0;
    double from = 0, to = 0;
    int limit = 0;
    qsizetype taken = 0; // the next sample to add
    bool toEnd = false;  // every sample from the first in view to the last is in
    QList<Run> runs[2];

    // Adds samples [from, to). A month of two-second samples is more than a million of them: the
    // two panels are made side by side then.
    void add(const QList<Sample> &samples, qsizetype from, qsizetype to)
    {
        if (to - from < 200000) {
            addTo(0, samples, from, to);
            addTo(1, samples, from, to);
            return;
        }
        auto other = std::async(std::launch::async, [&] { addTo(1, samples, from, to); });
        addTo(0, samples, from, to);
        other.get();
    }

    void addTo(int k, const QList<Sample> &samples, qsizetype from, qsizetype to)
    {
        const Sample *s = samples.constData();
        const double scale = width / (this->to - this->from);
        QList<Run> &list = runs[k];
        for (qsizetype i = from; i < to; ++i) {
            if (list.isEmpty() || i == 0 || s[i].minute - s[i - 1].minute > limit)
                list.append(Run{});
            const double x = left + (s[i].minute - this->from) * scale;
            const int c = int(std::floor(x));
            Run &run = list.data()[list.size() - 1];
            const float v = s[i].*ValueOf[k];
            Column *col = run.columns.isEmpty() ? nullptr : run.columns.data() + run.columns.size() - 1;
            if (col && col->c == c) {
                col->low = std::min(col->low, v);
                col->high = std::max(col->high, v);
                col->last = v;
            } else {
                run.columns.append(Column{c, x, v, v, v, v});
            }
            const float a = s[i].*LowOf[k], b = s[i].*HighOf[k];
            const float low = std::min(a, b), high = std::max(a, b);
            Stretch *band = run.bands.isEmpty() ? nullptr : run.bands.data() + run.bands.size() - 1;
            if (band && band->low == low && band->high == high) {
                band->to = s[i].minute + 1;
            } else {
                if (band)
                    band->to = s[i].minute;
                run.bands.append(Stretch{double(s[i].minute), double(s[i].minute + 1), low, high});
            }
            ++run.samples;
        }
    }
};

namespace {

// A panel's value axis: the values in view (from the columns inside the frame) and the bands
// there; fitted, the band only when it is near the data rather than squashing it.
Axis axisFor(const TrendChartCacheView &cache, int k, const QRect &plot, double from, double to, bool fit)
{
    double dataLow = 0, dataHigh = 0, bandLow = 0, bandHigh = 0;
    bool data = false, band = false;
    for (const auto &run : cache.runs[k]) {
        for (const auto &col : run.columns)
            if (col.c >= plot.left() && col.c <= plot.right()) {
                dataLow = data ? std::min<double>(dataLow, col.low) : col.low;
                dataHigh = data ? std::max<double>(dataHigh, col.high) : col.high;
                data = true;
            }
        for (const auto &st : run.bands)
            if (st.to > from && st.from < to && !(st.low == 0 && st.high == 0)) {
                bandLow = band ? std::min<double>(bandLow, st.low) : st.low;
                bandHigh = band ? std::max<double>(bandHigh, st.high) : st.high;
                band = true;
            }
    }
    const double least = k == 0 ? 1.0 : 2.0;
    if (!data && !band)
        return k == 0 ? niceAxis(10, 30) : niceAxis(0, 100);
    if (!fit || !data) {
        const double low = data && band ? std::min(dataLow, bandLow) : data ? dataLow : bandLow;
        const double high = data && band ? std::max(dataHigh, bandHigh) : data ? dataHigh : bandHigh;
        return niceAxis(low, high);
    }
    double low = dataLow, high = dataHigh;
    if (band && std::max(high, bandHigh) - std::min(low, bandLow) <= 3 * std::max(high - low, least)) {
        low = std::min(low, bandLow);
        high = std::max(high, bandHigh);
    }
    return fittedAxis(low, high, least);
}

} // namespace

struct TrendChart::Cache : TrendChartCacheView {};

TrendChart::TrendChart(QWidget *parent) : QWidget(parent), m_cache(new Cache)
{
    setMouseTracking(true);
    setMinimumSize(480, 360);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

TrendChart::~TrendChart()
{
    delete m_cache;
}

void TrendChart::tallyAfresh()
{
    m_tally = Tally();
    m_tally.extend(m_range.samples);
    m_figures = m_tally.figures();
    m_cache->valid = false;
    noteTaken();
}

void TrendChart::noteTaken()
{
    m_dayStarts.clear();
    for (const RangeDay &day : m_range.days)
        m_dayStarts.append({day.date, day.start});
    if (!m_range.samples.isEmpty())
        m_lastTaken = m_range.samples.last();
}

void TrendChart::setRange(RangeLog range, QString title, bool keepPointer)
{
    // Where the axis began, kept apart: the range itself may have been handed out meanwhile.
    const std::optional<qint64> before = m_midnight;
    m_range = std::move(range);
    m_midnight = m_range.days.isEmpty() || !m_range.days.first().clock.dated
                     ? std::optional<qint64>()
                     : m_range.days.first().clock.midnight;
    m_title = std::move(title);
    m_tally = Tally();
    m_tally.count(m_range.samples);
    m_cache->valid = false;
    if (!keepPointer) {
        m_pointerX = -1;
        m_mode = Mode::Auto;
    } else if (const std::optional<qint64> after = m_midnight; m_mode == Mode::User && before != after) {
        // The range moved on (a new day at midnight): the view stays on the hours it showed, and
        // starts afresh when they are no longer in the range.
        const double shift = before && after ? double(*before - *after) / 60 : 0;
        m_from += shift;
        m_to += shift;
        if (!before || !after || m_to <= 0 || m_from >= wholeSpan())
            m_mode = Mode::Auto;
    }
    autoView();
    if (isVisible() && m_range.samples.size() > 200000) {
        // A month at a short sample time: its holes and figures are tallied while the pixel
        // columns of the view are made (they need to know only what a hole is).
        auto rest = std::async(std::launch::async, [this] { m_tally.takeUp(m_range.samples); });
        const auto [left, right] = plotSpan(QFontMetrics(font()), rect());
        (void)columns(QRect(left, 0, std::max(1, right - left), 1));
        rest.get();
    } else {
        m_tally.takeUp(m_range.samples);
    }
    m_figures = m_tally.figures();
    noteTaken();
    updateReadout();
    update();
}

void TrendChart::grow(RangeLog range, QString title)
{
    const qsizetype before = m_tally.taken();
    bool sameDays = range.days.size() == m_dayStarts.size() && before > 0 && range.samples.size() >= before;
    for (qsizetype d = 0; sameDays && d < range.days.size(); ++d)
        sameDays = range.days[d].date == m_dayStarts[d].first && range.days[d].start == m_dayStarts[d].second;
    // The samples taken before must still be where they were: the last of them tells.
    if (sameDays) {
        const Sample &a = range.samples[before - 1], &b = m_lastTaken;
        sameDays = a.minute == b.minute && a.temperature == b.temperature && a.humidity == b.humidity &&
                   a.tempLow == b.tempLow && a.tempHigh == b.tempHigh && a.humLow == b.humLow &&
                   a.humHigh == b.humHigh;
    }
    if (!sameDays) {
        setRange(std::move(range), std::move(title), true);
        return;
    }
    m_range = std::move(range);
    m_title = std::move(title);
    // Tallied afresh, the holes may have moved throughout (the usual interval changed).
    const bool afresh = !m_tally.extend(m_range.samples);
    if (afresh) {
        tallyAfresh();
    } else {
        m_figures = m_tally.figures();
        noteTaken();
    }
    autoView();
    updateReadout();
    // Most lines change a few pixel columns, the texts above and the figures below: only those
    // are painted again, unless the view or a value axis moved.
    // A figure that wraps onto one more row (or one fewer) moves the panels: all of it again.
    bool same = before > 0 && !afresh && m_from == m_shownFrom && m_to == m_shownTo &&
                m_shownSize == size() && plotRect(0) == m_shownPlots[0] && plotRect(1) == m_shownPlots[1];
    for (int k = 0; k < 2 && same; ++k) {
        const auto [low, high] = valueAxis(k);
        same = low == m_shownAxes[k][0] && high == m_shownAxes[k][1];
    }
    if (!same || m_range.samples.size() == before || m_pointerX >= 0) {
        update();
        return;
    }
    const QRect plot = plotRect(0), lower = plotRect(1);
    const auto x = [&](double minute) {
        return plot.left() + (minute - m_from) / (m_to - m_from) * plot.width();
    };
    const int x0 = int(std::floor(x(m_range.samples[before - 1].minute))) - 4;
    const int x1 = int(std::ceil(x(m_range.samples.last().minute + 1))) + 4;
    QRegion changed(QRect(std::max(0, x0), 0, std::max(1, x1 - std::max(0, x0)), lower.bottom() + 2));
    changed += QRect(0, 0, width(), plot.top() - fontMetrics().height() - 4);
    changed += QRect(0, lower.bottom() + fontMetrics().height() + 6, width(), height());
    update(changed);
}

void TrendChart::setDay(DayLog day, QString title)
{
    RangeLog range;
    range.days << RangeDay{day.date, QString(), true, day.skipped, 0, day.samples.size()};
    range.samples = std::move(day.samples);
    setRange(std::move(range), std::move(title));
}

void TrendChart::setView(double from, double to, Mode mode, bool fitValues)
{
    const double total = wholeSpan();
    double span = std::clamp(to - from, ShortestView, total);
    if (mode == Mode::User && span >= total)
        mode = Mode::Whole;
    from = std::clamp(from, 0.0, total - span);
    to = from + span;
    const bool changed = from != m_from || to != m_to || mode != m_mode || fitValues != m_fitValues;
    m_from = from;
    m_to = to;
    m_mode = mode;
    m_fitValues = fitValues;
    if (changed) {
        updateReadout();
        update();
        emit viewChanged();
    }
}

void TrendChart::autoView()
{
    const double total = wholeSpan();
    const auto &s = m_range.samples;
    switch (m_mode) {
    case Mode::Auto:
        // Minutes of data on a day's axis would be a needle at its edge: the first view of a day
        // shows them across the chart until they cover a good part of it. A week or a month was
        // asked for as such, its empty days with it.
        if (!s.isEmpty() && m_range.days.size() <= 1 && s.last().minute - s.first().minute < total / 3) {
            const double first = s.first().minute, last = s.last().minute + 1;
            const double pad = std::max((last - first) * 0.04, 0.5);
            double from = first - pad, to = last + pad;
            if (to - from < ShortestView) {
                const double middle = (from + to) / 2;
                from = middle - ShortestView / 2;
                to = middle + ShortestView / 2;
            }
            setView(from, to, Mode::Auto, true);
        } else {
            setView(0, total, Mode::Auto, false);
        }
        break;
    case Mode::Whole:
        setView(0, total, Mode::Whole, false);
        break;
    case Mode::Follow:
        break; // the owner moves it with the clock
    case Mode::User:
        setView(m_from, m_to, Mode::User, m_fitValues); // a range shorter than before
        break;
    }
}

void TrendChart::zoomTo(double from, double to)
{
    setView(std::min(from, to), std::max(from, to), Mode::User, m_fitValues);
}

void TrendChart::zoomAround(double minute, double factor)
{
    // Bounded first: setView() would keep the span and move the view off the minute instead.
    const double span = std::clamp((m_to - m_from) * factor, ShortestView, wholeSpan());
    const double at = m_to > m_from ? (minute - m_from) / (m_to - m_from) : 0.5;
    setView(minute - at * span, minute - at * span + span, Mode::User, m_fitValues);
}

void TrendChart::pan(double fraction)
{
    const double by = (m_to - m_from) * fraction;
    setView(m_from + by, m_to + by, Mode::User, m_fitValues);
}

void TrendChart::fitToData()
{
    const auto &s = m_range.samples;
    if (s.isEmpty())
        return;
    auto first =
        std::lower_bound(s.begin(), s.end(), m_from, [](const Sample &a, double m) { return a.minute < m; });
    auto last =
        std::upper_bound(s.begin(), s.end(), m_to, [](double m, const Sample &a) { return m < a.minute; });
    if (first == last) {
        first = s.begin();
        last = s.end();
    }
    const double from = first->minute, to = (last - 1)->minute + 1;
    const double pad = std::max((to - from) * 0.02, 0.5);
    setView(from - pad, to + pad, Mode::User, true);
}

// The range's own length: 23 hours the spring day, so no blank hour trails it. A range without
// days (no log yet) shows a day's axis.
double TrendChart::wholeSpan() const
{
    return m_range.minutes() > 0 ? m_range.minutes() : MinutesPerDay;
}

void TrendChart::showWhole()
{
    setView(0, wholeSpan(), Mode::Whole, false);
}

void TrendChart::followLast(int minutes, double nowMinute)
{
    m_followMinutes = minutes;
    setView(nowMinute - minutes, nowMinute, Mode::Follow, false);
}

qsizetype TrendChart::nearestSample(double minute) const
{
    const auto &s = m_range.samples;
    if (s.isEmpty())
        return -1;
    const auto after =
        std::lower_bound(s.begin(), s.end(), minute, [](const Sample &a, double m) { return a.minute < m; });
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

QStringList TrendChart::figureLines(const QFontMetrics &fm, int width) const
{
    // Each series' figures wrap where they part ("   ", then "  "); a part wider than the whole
    // line (a very narrow PNG) is shortened, never cut.
    QStringList out;
    for (const QString &whole : figureLines()) {
        QStringList parts;
        for (const QString &group : whole.split(QStringLiteral("   ")))
            parts << group;
        if (fm.horizontalAdvance(whole) <= width) {
            out << whole;
            continue;
        }
        QStringList pieces;
        for (const QString &group : parts) {
            if (fm.horizontalAdvance(group) <= width) {
                pieces << group;
                continue;
            }
            // "Temperature  min 16.0  max 26.5  mean 21.4 °C" itself too wide: its figures one by one.
            const QStringList words = group.split(QStringLiteral("  "));
            pieces << words;
        }
        QString current;
        for (const QString &piece : pieces) {
            const QString joined = current.isEmpty() ? piece : current + QStringLiteral("   ") + piece;
            if (fm.horizontalAdvance(joined) <= width) {
                current = joined;
                continue;
            }
            if (!current.isEmpty())
                out << current;
            current =
                fm.horizontalAdvance(piece) <= width ? piece : fm.elidedText(piece, Qt::ElideRight, width);
        }
        if (!current.isEmpty())
            out << current;
    }
    return out;
}

namespace {

Layout layoutFor(const TrendChart &chart, const QFontMetrics &fm, const QRect &area)
{
    Layout l;
    l.line = fm.height();
    const auto [left, right] = plotSpan(fm, area);
    l.figures = chart.figureLines(fm, area.right() - 4 - left);
    // Rows above the plots: the title, the pointer's readout, the first panel's name. Below: the
    // time axis and the lines of figures.
    const int top = area.top() + l.line * 3 + 10;
    const int figureRows = std::max<int>(2, int(l.figures.size()));
    const int bottom = area.bottom() - l.line * (1 + figureRows) - 16;
    const int between = l.line + 8;
    const int panelHeight = std::max(10, (bottom - top - between) / 2);
    l.plots[0] = QRect(left, top, std::max(1, right - left), panelHeight);
    l.plots[1] = QRect(left, top + panelHeight + between, std::max(1, right - left), panelHeight);
    return l;
}

} // namespace

QRect TrendChart::plotRect(int panel, const QRect &area) const
{
    return layoutFor(*this, QFontMetrics(font()), area).plots[std::clamp(panel, 0, 1)];
}

TrendChart::Cache &TrendChart::columns(const QRect &plot) const
{
    Cache &c = *m_cache;
    const auto &s = m_range.samples;
    const int limit = m_tally.holeLongerThan();
    if (!c.valid || c.left != plot.left() || c.width != plot.width() || c.from != m_from || c.to != m_to ||
        c.limit != limit || c.taken > s.size()) {
        static_cast<TrendChartCacheView &>(c) = TrendChartCacheView{};
        c.valid = true;
        c.left = plot.left();
        c.width = plot.width();
        c.from = m_from;
        c.to = m_to;
        c.limit = limit;
        // The samples in view, and one either side so the lines run on to the frame.
        const auto first = std::lower_bound(s.begin(), s.end(), m_from,
                                            [](const Sample &a, double m) { return a.minute < m; });
        const auto last = std::upper_bound(s.begin(), s.end(), m_to,
                                           [](double m, const Sample &a) { return m < a.minute; });
        const qsizetype i0 = std::max<qsizetype>(0, (first - s.begin()) - 1);
        const qsizetype i1 = std::min<qsizetype>(s.size(), (last - s.begin()) + 1);
        c.add(s, i0, i1);
        c.taken = i1;
        c.toEnd = i1 == s.size();
    } else if (c.toEnd && c.taken < s.size()) {
        // Lines appended while the view stayed: only they are added.
        c.add(s, c.taken, s.size());
        c.taken = s.size();
    }
    return c;
}

std::pair<double, double> TrendChart::valueAxis(int panel) const
{
    // As render() finds it for the chart's own size.
    const QRect plot = plotRect(panel);
    const Axis axis = axisFor(columns(plotRect(0)), std::clamp(panel, 0, 1), plot, m_from, m_to, m_fitValues);
    return {axis.low, axis.high};
}

namespace {

struct Panel {
    QRect plot;
    Axis axis;
    QColor colour;
    QString unit;

    [[nodiscard]] double y(double v) const
    {
        return plot.bottom() + 1 - (v - axis.low) / (axis.high - axis.low) * plot.height();
    }
};

} // namespace

void TrendChart::render(QPainter &p, const QRect &area, double pointerMinute, int xFrom, int xTo) const
{
    p.save();
    p.fillRect(area, Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm(p.font());
    const Layout layout = layoutFor(*this, fm, area);
    const int line = layout.line;
    const QList<Sample> &samples = m_range.samples;
    const int days = std::max<int>(1, int(m_range.days.size()));
    const double from = m_from, to = m_to;
    const QLocale c = QLocale::c();

    Panel panels[2] = {
        {layout.plots[0], {}, TemperatureColour, QString::fromUtf8(log::Temperature.label)},
        {layout.plots[1], {}, HumidityColour, QString::fromUtf8(log::Humidity.label)},
    };
    Cache &cache = columns(layout.plots[0]);
    const auto xAt = [&](const QRect &plot, double minute) {
        return plot.left() + (minute - from) / (to - from) * plot.width();
    };

    for (int k = 0; k < 2; ++k)
        panels[k].axis = axisFor(cache, k, layout.plots[k], from, to, m_fitValues);
    if (p.device() == this && area == rect()) {
        for (int k = 0; k < 2; ++k) {
            m_shownAxes[k][0] = panels[k].axis.low;
            m_shownAxes[k][1] = panels[k].axis.high;
        }
        m_shownFrom = from;
        m_shownTo = to;
        m_shownSize = area.size();
        m_shownPlots[0] = layout.plots[0];
        m_shownPlots[1] = layout.plots[1];
    }

    // Title and the count of samples.
    p.setPen(Ink);
    const QString hint = samples.isEmpty()     ? QStringLiteral("no samples")
                         : samples.size() == 1 ? QStringLiteral("1 sample")
                                               : QStringLiteral("%1 samples").arg(samples.size());
    const int hintWidth = fm.horizontalAdvance(hint) + 16;
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16 - hintWidth, line), Qt::AlignLeft,
               fm.elidedText(m_title, Qt::ElideRight, area.width() - 16 - hintWidth));
    p.drawText(QRect(area.left() + 8, area.top() + 4, area.width() - 16, line), Qt::AlignRight, hint);

    // The time axis's marks: clock times while a few days or less are in view, days beyond.
    const double span = to - from;
    const int width = layout.plots[0].width();
    QList<double> ticks;
    bool clockTicks = span <= 3.0 * MinutesPerDay;
    int every = 1;
    if (clockTicks) {
        const int wanted = fm.horizontalAdvance(QStringLiteral("Wed 30")) + 16;
        double step = 1440;
        for (double m : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 180.0, 360.0, 720.0, 1440.0})
            if (m / span * width >= wanted) {
                step = m;
                break;
            }
        for (double t = std::ceil(from / step) * step; t <= to + 1e-9; t += step)
            ticks << t;
    } else {
        double dayWidth = double(width) / (span / MinutesPerDay);
        const QString widest =
            span <= 8.0 * MinutesPerDay ? QStringLiteral("Wed 30 Sep") : QStringLiteral("30 Sep");
        every = std::max(1, int(std::ceil((fm.horizontalAdvance(widest) + 8) / dayWidth)));
    }

    for (const Panel &panel : panels) {
        const QRect &plot = panel.plot;
        p.save();
        p.setClipRect(plot);
        // Holes, days without a sample, grid, then bands under the series.
        p.setRenderHint(QPainter::Antialiasing, false);
        const auto shade = [&](double a, double b) {
            if (b > from && a < to)
                p.fillRect(
                    QRectF(QPointF(xAt(plot, a), plot.top()), QPointF(xAt(plot, b), plot.bottom() + 1)),
                    GapShade);
        };
        for (const Gap &g : m_tally.gaps())
            shade(g.from, g.to);
        for (qsizetype d = 0; d < m_range.days.size(); ++d) {
            const RangeDay &day = m_range.days[d];
            if (day.count == 0 && !(d == m_range.days.size() - 1 && day.present))
                shade(day.start, day.start + day.clock.length);
        }
        p.setPen(Grid);
        for (double t : ticks)
            p.drawLine(QPointF(xAt(plot, t), plot.top()), QPointF(xAt(plot, t), plot.bottom()));
        p.setPen(DayLine);
        for (qsizetype d = 1; d < m_range.days.size(); ++d)
            if (m_range.days[d].start > from && m_range.days[d].start < to)
                p.drawLine(QPointF(xAt(plot, m_range.days[d].start), plot.top()),
                           QPointF(xAt(plot, m_range.days[d].start), plot.bottom()));
        p.setPen(Grid);
        const QList<double> values = valueTicks(panel.axis);
        for (double v : values)
            p.drawLine(QPointF(plot.left(), panel.y(v)), QPointF(plot.right(), panel.y(v)));

        // Each sample's set-points hold until the next sample; the last of a run gets a minute.
        const int k = &panel == &panels[0] ? 0 : 1;
        const QColor bandTint = bandColour(panel.colour);
        for (const TrendChartCacheView::Run &run : cache.runs[k])
            for (const TrendChartCacheView::Stretch &st : run.bands) {
                if (st.to <= from || st.from >= to || (st.low == 0 && st.high == 0))
                    continue;
                const double x0 = xAt(plot, st.from), x1 = xAt(plot, st.to);
                p.fillRect(
                    QRectF(QPointF(x0, panel.y(st.high)), QPointF(std::max(x1, x0 + 1), panel.y(st.low))),
                    bandTint);
            }

        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(panel.colour, 2));
        const double drawFrom = double(xFrom) - 4, drawTo = double(xTo) + 4;
        for (const TrendChartCacheView::Run &run : cache.runs[k]) {
            if (run.columns.isEmpty() || run.columns.last().x < drawFrom || run.columns.first().x > drawTo)
                continue;
            if (run.samples == 1) {
                p.drawPoint(QPointF(run.columns.first().x, panel.y(run.columns.first().first)));
                continue;
            }
            // The columns to draw: those in the part painted again, and a neighbour either side
            // for the line to come in from.
            const auto byX = [](const TrendChartCacheView::Column &col, double x) { return col.x < x; };
            const qsizetype c0 = std::max<qsizetype>(
                0, (std::lower_bound(run.columns.begin(), run.columns.end(), drawFrom, byX) -
                    run.columns.begin()) -
                       1);
            const qsizetype c1 = std::min<qsizetype>(
                run.columns.size(), (std::lower_bound(run.columns.begin(), run.columns.end(), drawTo, byX) -
                                     run.columns.begin()) +
                                        1);
            const double runWidth = run.columns.last().x - run.columns.first().x;
            if (double(run.samples) > 2 * std::max(runWidth, 1.0)) {
                // Many samples to a pixel column: the area the line sweeps, each column from its
                // lowest to its highest value, reaching to the neighbours' so a step is as wide as a
                // slope. A wide pen on a line zigzagging up and down each column costs far more.
                QPolygonF top, bottom;
                const auto &cols = run.columns;
                for (qsizetype i = c0; i < c1; ++i) {
                    double upper = panel.y(cols[i].high), lower = panel.y(cols[i].low);
                    for (const double y : {i > 0 ? panel.y(cols[i - 1].last) : upper,
                                           i + 1 < cols.size() ? panel.y(cols[i + 1].first) : upper}) {
                        upper = std::min(upper, y);
                        lower = std::max(lower, y);
                    }
                    const double x = i == 0 ? cols[i].x - 1 : cols[i].x;
                    top << QPointF(x, upper - 1);
                    bottom << QPointF(x, lower + 1);
                    if (i + 1 == cols.size()) {
                        top << QPointF(cols[i].x + 1, upper - 1);
                        bottom << QPointF(cols[i].x + 1, lower + 1);
                    }
                }
                std::reverse(bottom.begin(), bottom.end());
                p.setPen(Qt::NoPen);
                p.setBrush(panel.colour);
                p.drawPolygon(top + bottom);
                p.setPen(QPen(panel.colour, 2));
                p.setBrush(Qt::NoBrush);
            } else {
                // At most four points a column (first, lowest, highest, last).
                QPolygonF line;
                for (qsizetype i = c0; i < c1; ++i) {
                    const TrendChartCacheView::Column &col = run.columns[i];
                    line << QPointF(col.x, panel.y(col.first));
                    if (col.low != col.high) {
                        const bool risingFirst = col.low == col.first;
                        line << QPointF(col.x, panel.y(risingFirst ? col.low : col.high))
                             << QPointF(col.x, panel.y(risingFirst ? col.high : col.low))
                             << QPointF(col.x, panel.y(col.last));
                    }
                }
                p.drawPolyline(line);
            }
        }
        p.restore();

        // Frame and labels.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Ink);
        p.setBrush(Qt::NoBrush);
        p.drawRect(plot.adjusted(0, 0, -1, -1));
        for (double v : values) {
            const QString text = QString::number(std::abs(v) < panel.axis.step * 1e-6 ? 0.0 : v, 'g', 6);
            p.drawText(QRectF(area.left(), panel.y(v) - line / 2.0, plot.left() - area.left() - 6, line),
                       Qt::AlignRight | Qt::AlignVCenter, text);
        }
        p.setPen(panel.colour);
        p.drawText(QRect(plot.left() + 6, plot.top() - line - 2, plot.width(), line), Qt::AlignLeft,
                   (k == 1 ? log::Humidity.title : log::Temperature.title) + u' ' + panel.unit +
                       QStringLiteral(" (band: set-points)"));
    }

    // The time axis.
    p.setPen(Ink);
    const QRect &lowest = panels[1].plot;
    if (clockTicks) {
        for (double t : ticks) {
            const double x = xAt(lowest, t);
            const ClockTime at = m_range.clockAt(int(std::lround(t)));
            const bool dayStart = days > 1 && at.minute == 0 && at.date.isValid();
            QString text = dayStart ? c.toString(at.date, QStringLiteral("ddd d")) : clock(at.minute);
            if (!dayStart && t >= m_range.minutes() && m_range.minutes() > 0)
                text = QStringLiteral("24:00");
            p.drawText(QRectF(x - 40, lowest.bottom() + 4, 80, line), Qt::AlignCenter, text);
        }
    } else {
        // The days' names for a week, day numbers for a month, with the month's name where one begins.
        int shown = 0;
        for (qsizetype d = 0; d < m_range.days.size(); ++d) {
            const RangeDay &day = m_range.days[d];
            if (day.start + day.clock.length <= from || day.start >= to)
                continue;
            if (shown++ % every != 0)
                continue;
            const QDate date = day.date;
            const bool monthName = shown == 1 || date.day() <= every;
            const QString text = !date.isValid()               ? QString()
                                 : span <= 8.0 * MinutesPerDay ? c.toString(date, QStringLiteral("ddd d MMM"))
                                 : monthName                   ? c.toString(date, QStringLiteral("d MMM"))
                                                               : QString::number(date.day());
            const double x = xAt(lowest, day.start + day.clock.length / 2.0);
            const double w = double(lowest.width()) / (span / MinutesPerDay) * every;
            p.drawText(QRectF(x - w / 2, lowest.bottom() + 4, w, line), Qt::AlignCenter, text);
        }
    }

    // The figures of the range, wrapped to the width.
    p.setPen(Ink);
    for (int i = 0; i < layout.figures.size(); ++i)
        p.drawText(QRect(lowest.left(), lowest.bottom() + 8 + line * (i + 1),
                         area.right() - 4 - lowest.left(), line),
                   Qt::AlignLeft, layout.figures[i]);

    // The pointer: a line through the nearest sample and its values at the top.
    const qsizetype nearest = pointerMinute >= 0 ? nearestSample(pointerMinute) : -1;
    if (nearest >= 0) {
        const Sample &s = samples[nearest];
        p.setPen(QPen(Ink, 1, Qt::DashLine));
        for (const Panel &panel : panels) {
            const double x = xAt(panel.plot, s.minute);
            if (x >= panel.plot.left() && x <= panel.plot.right())
                p.drawLine(QPointF(x, panel.plot.top()), QPointF(x, panel.plot.bottom()));
        }
        p.setRenderHint(QPainter::Antialiasing, true);
        for (const Panel &panel : panels) {
            const double x = xAt(panel.plot, s.minute);
            if (x < panel.plot.left() || x > panel.plot.right())
                continue;
            p.setPen(QPen(panel.colour, 2));
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(x, panel.y(s.*ValueOf[&panel == &panels[0] ? 0 : 1])), 4, 4);
        }
        p.setPen(Ink);
        p.drawText(QRect(area.left() + 8, area.top() + 4 + line, area.width() - 16, line), Qt::AlignLeft,
                   fm.elidedText(readoutFor(pointerMinute, true), Qt::ElideRight, area.width() - 16));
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

void TrendChart::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(this);
        // A line appended repaints a strip of the plots (and the texts above and below): only the
        // series' columns in it are drawn.
        const QRect plots = plotRect(0).united(plotRect(1));
        const QRect strip = (event->region() & plots).boundingRect();
        render(p, rect(), pointerMinute(), strip.isEmpty() ? plots.left() : strip.left(),
               strip.isEmpty() ? plots.left() : strip.right());
        if (m_dragFrom >= 0 && m_dragTo >= 0 && !m_panning) {
            const QRect top = plotRect(0), bottom = plotRect(1);
            p.fillRect(QRect(QPoint(std::min(m_dragFrom, m_dragTo), top.top()),
                             QPoint(std::max(m_dragFrom, m_dragTo), bottom.bottom())),
                       Selection);
        }
    }
    emit painted();
}

QString TrendChart::readoutFor(double pointerMinute, bool full) const
{
    const qsizetype nearest = pointerMinute >= 0 ? nearestSample(pointerMinute) : -1;
    if (nearest < 0)
        return {};
    const Sample &s = m_range.samples[nearest];
    const bool withDate = m_range.days.size() > 1;
    QString text =
        full ? QStringLiteral("%1   %2 \u00b0C (%3..%4)   %5 %RH (%6..%7)")
                   .arg(when(m_range, s.minute, withDate), number(s.temperature), number(s.tempLow),
                        number(s.tempHigh), number(s.humidity), number(s.humLow), number(s.humHigh))
             : QStringLiteral("%1  %2 \u00b0C  %3 %RH")
                   .arg(when(m_range, s.minute, withDate), number(s.temperature), number(s.humidity));
    // In a hole, or off to one side of the samples, the nearest may be hours away: say where the
    // pointer is, so that its time is not taken for the sample's.
    if (std::abs(pointerMinute - s.minute) > std::max(2, m_tally.holeLongerThan()))
        text += QStringLiteral("  (nearest to %1)").arg(when(m_range, pointerMinute, withDate));
    return text;
}

void TrendChart::updateReadout()
{
    m_readout = readoutFor(pointerMinute(), false);
}

double TrendChart::minuteAt(double x) const
{
    const QRect plot = plotRect(0);
    return m_from + (x - plot.left()) / std::max(1, plot.width()) * (m_to - m_from);
}

void TrendChart::mousePressEvent(QMouseEvent *event)
{
    const QRect plot = plotRect(0);
    const int x = std::clamp(int(event->position().x()), plot.left(), plot.right());
    m_dragFrom = x;
    m_dragTo = -1;
    m_panning = event->button() != Qt::LeftButton || (event->modifiers() & Qt::ShiftModifier);
    m_panFrom = m_from;
    m_panTo = m_to;
    event->accept();
}

void TrendChart::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_dragFrom >= 0 && m_dragTo >= 0 && !m_panning && std::abs(m_dragTo - m_dragFrom) >= 4) {
        const double a = minuteAt(m_dragFrom), b = minuteAt(m_dragTo);
        m_dragFrom = m_dragTo = -1;
        zoomTo(a, b);
    }
    m_dragFrom = m_dragTo = -1;
    m_panning = false;
    update();
    event->accept();
}

void TrendChart::mouseDoubleClickEvent(QMouseEvent *event)
{
    showWhole();
    event->accept();
}

void TrendChart::wheelEvent(QWheelEvent *event)
{
    const double notches = event->angleDelta().y() / 120.0;
    if (notches != 0)
        zoomAround(minuteAt(event->position().x()), std::pow(0.8, notches));
    event->accept();
}

void TrendChart::mouseMoveEvent(QMouseEvent *event)
{
    const double x = event->position().x();
    if (m_dragFrom >= 0 && (event->buttons() != Qt::NoButton)) {
        const QRect plot = plotRect(0);
        if (m_panning) {
            const double by = -(x - m_dragFrom) / std::max(1, plot.width()) * (m_panTo - m_panFrom);
            setView(m_panFrom + by, m_panTo + by, Mode::User, m_fitValues);
        } else {
            m_dragTo = std::clamp(int(x), plot.left(), plot.right());
            update();
        }
    }
    // The plot spans the same columns in both panels; the minute is read from the x position.
    const QRect plot = plotRect(0);
    const double pointerX = x >= plot.left() && x <= plot.right() &&
                                    event->position().y() >= plot.top() - 4 && !m_range.samples.isEmpty()
                                ? x
                                : -1;
    const QString before = m_readout;
    const double pointerBefore = m_pointerX;
    m_pointerX = pointerX;
    updateReadout();
    if (pointerX != pointerBefore || m_readout != before)
        update();
}

void TrendChart::leaveEvent(QEvent *)
{
    m_pointerX = -1;
    m_readout.clear();
    update();
}

void TrendChart::keyPressEvent(QKeyEvent *event)
{
    const bool plain = !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    switch (event->key()) {
    case Qt::Key_F:
        fitToData();
        break;
    case Qt::Key_A:
    case Qt::Key_Escape:
        showWhole();
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoomAround((m_from + m_to) / 2, 0.5);
        break;
    case Qt::Key_Minus:
        zoomAround((m_from + m_to) / 2, 2);
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
        // Zoomed in, the arrows move the view; otherwise the window pages.
        if (!plain || !zoomed()) {
            event->ignore();
            return;
        }
        pan(event->key() == Qt::Key_Left ? -0.25 : 0.25);
        break;
    default:
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace quorvane::trend
