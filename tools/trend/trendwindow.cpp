#include "trendwindow.h"

#include "log/logline.h"
#include "settings/settingsfile.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace quorvane::trend {

LogSource LogSource::forPath(const QString &path, QDate *day)
{
    LogSource source;
    // Tab completion ends a folder with a slash; the copy's name is the last name in the path.
    QString given = path;
    while (given.size() > 1 && given.endsWith(QLatin1Char('/')))
        given.chop(1);
    const QFileInfo info(given);
    const QDate date = info.isDir() ? QDate() : dateOfLogName(info.fileName());
    // Qt takes ".." away by the letters of the path, the system by where a symlink before it leads:
    // such a path is resolved by the system, as the shell that completed it would. The last name
    // stays as typed, so that a linked folder keeps its copy's name.
    const bool up = given.split(QLatin1Char('/')).contains(QLatin1String(".."));
    const auto real = [](const QString &at) {
        const QString canonical = QFileInfo(at).canonicalFilePath();
        return canonical.isEmpty() ? QFileInfo(at).absoluteFilePath() : canonical;
    };
    const auto resolved = [&](const QFileInfo &at) {
        const QString name = at.fileName();
        if (!up)
            return at.absoluteFilePath();
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return real(at.filePath());
        return QDir(real(at.path())).filePath(name);
    };
    if (info.isDir())
        source.folder = resolved(info);
    else if (date.isValid())
        source.folder = resolved(QFileInfo(info.path()));
    else
        source.file = resolved(info);
    if (day)
        *day = date;
    const QString folderName = source.isFolder() ? QFileInfo(source.folder).fileName() : QString();
    source.copy = log::isLogFolder(folderName) ? log::copyOfLogFolder(folderName) : folderName;
    return source;
}

RangeLog LogSource::read(QDate end, Span span, DayCache *cache, QList<Sample> *reuse) const
{
    return isFolder() ? readRange(folder, end, span, cache, reuse) : readFileRange(file);
}

QString LogSource::settingsFile() const
{
    if (!isFolder() || copy.isEmpty())
        return {};
    return QFileInfo(folder).dir().filePath(log::settingsFileName(copy));
}

int sampleSeconds(const QString &settingsFile)
{
    const auto settings = settings::readSettingsFile(settingsFile);
    return settings ? std::max<int>(settings->STime, 0) : 0;
}

QString rangeTitle(const LogSource &source, const RangeLog &range, Span span, int lastHours)
{
    QString title;
    if (lastHours > 0) {
        title = source.isFolder() ? (source.copy.isEmpty() ? QString() : source.copy + QStringLiteral(": "))
                                  : QFileInfo(source.file).fileName() + QStringLiteral(": ");
        title +=
            lastHours == 1 ? QStringLiteral("last hour") : QStringLiteral("last %1 hours").arg(lastHours);
    } else if (!source.isFolder()) {
        title = QFileInfo(source.file).fileName();
    } else {
        const QDate first = range.first(), last = range.days.isEmpty() ? QDate() : range.days.last().date;
        title = source.copy.isEmpty() ? QString() : source.copy + QStringLiteral(": ");
        if (span == Span::Day)
            title += QLocale::c().toString(first, QStringLiteral("yyyy-MM-dd (ddd)"));
        else
            title += QStringLiteral("%1 %2 to %3")
                         .arg(spanName(span), first.toString(Qt::ISODate), last.toString(Qt::ISODate));
    }
    const int skipped = range.skipped();
    if (skipped > 0)
        title +=
            QStringLiteral("  \u2013 %1 damaged line%2 skipped").arg(skipped).arg(skipped == 1 ? "" : "s");
    return title;
}

// Days read ahead on a thread of their own, taken into the cache when done.
struct TrendWindow::Ahead {
    std::thread thread;
    std::atomic<bool> done{false};
    RangeLog range;
};

namespace {

constexpr int HoursChoices[] = {1, 6, 24};

// The end of the page after a week or a month: the month that begins the day after this one
// ends, up to its last day. A month on from 29 February is then up to 31 March, the month that
// a month back from 31 March left, not up to 29 March.
QDate nextPageEnd(QDate end, Span span)
{
    if (span != Span::Month)
        return end.addDays(span == Span::Week ? 7 : 1);
    QDate next = end.addMonths(1);
    while (next.addDays(1).addMonths(-1) == end)
        next = next.addDays(1);
    return next;
}

QString spanTip(Span span, bool back)
{
    switch (span) {
    case Span::Day:
        return back ? QStringLiteral("Previous day with a log (Left)")
                    : QStringLiteral("Next day with a log (Right)");
    case Span::Week:
        return back ? QStringLiteral("Previous week (Left; a day: Shift+Left)")
                    : QStringLiteral("Next week (Right; a day: Shift+Right)");
    case Span::Month:
        return back ? QStringLiteral("Previous month (Left; a day: Shift+Left)")
                    : QStringLiteral("Next month (Right; a day: Shift+Right)");
    }
    return {};
}

} // namespace

TrendWindow::TrendWindow(LogSource source, Span span, QDate end, QWidget *parent,
                         std::function<QDate()> today)
    : QWidget(parent), m_source(std::move(source)), m_span(span), m_end(end), m_chart(new TrendChart(this)),
      m_today(today ? std::move(today) : [] { return QDate::currentDate(); }),
      m_now([] { return QDateTime::currentDateTime(); })
{
    const auto button = [&](const QString &text, const QString &tip) {
        auto *b = new QPushButton(text, this);
        b->setToolTip(tip);
        b->setFocusPolicy(Qt::NoFocus); // the arrow keys stay with the chart
        return b;
    };
    m_first = button(QStringLiteral("|\u25c0"), QStringLiteral("First day with a log (Home)"));
    m_previous = button(QStringLiteral("\u25c0"), spanTip(m_span, true));
    m_next = button(QStringLiteral("\u25b6"), spanTip(m_span, false));
    m_latest = button(QStringLiteral("\u25b6|"), QStringLiteral("Latest day (End)"));
    m_fit = button(QStringLiteral("Fit"), QStringLiteral("Fit the view to the data shown (F)"));
    m_whole =
        button(QStringLiteral("All"), QStringLiteral("The whole range (A or Esc; drag to zoom, wheel to zoom "
                                                     "around the pointer, Shift+drag to pan)"));
    for (QPushButton *b : {m_first, m_previous, m_next, m_latest, m_fit, m_whole})
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 16);
    m_spanChoice = new QComboBox(this);
    m_spanChoice->addItems({QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month"),
                            QStringLiteral("Last hour"), QStringLiteral("Last 6 hours"),
                            QStringLiteral("Last 24 hours")});
    m_spanChoice->setCurrentIndex(int(m_span));
    m_spanChoice->setToolTip(
        QStringLiteral("Range shown, ending with the chosen day (D, W, M), or the last hours "
                       "following the log (H)"));
    m_spanChoice->setFocusPolicy(Qt::NoFocus);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    // A month of later-dated days or a long path would otherwise make the window as wide as the
    // text, past the screen's edge: the line shows what fits, the tooltip the rest.
    m_notice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);

    auto *bar = new QHBoxLayout;
    bar->addWidget(m_first);
    bar->addWidget(m_previous);
    bar->addWidget(m_next);
    bar->addWidget(m_latest);
    bar->addSpacing(8);
    bar->addWidget(m_spanChoice);
    bar->addSpacing(8);
    bar->addWidget(m_fit);
    bar->addWidget(m_whole);
    bar->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    // The last sample and the quiet room on a line of their own: in the bar they would widen the
    // window kept narrow beside the monitor.
    layout->addWidget(m_status);
    layout->addWidget(m_notice);
    layout->addWidget(m_chart, 1);
    m_notice->hide();
    m_chart->setFocus();

    connect(m_first, &QPushButton::clicked, this, &TrendWindow::firstDay);
    connect(m_previous, &QPushButton::clicked, this, &TrendWindow::previousRange);
    connect(m_next, &QPushButton::clicked, this, &TrendWindow::nextRange);
    connect(m_latest, &QPushButton::clicked, this, &TrendWindow::latestDay);
    connect(m_fit, &QPushButton::clicked, m_chart, &TrendChart::fitToData);
    connect(m_whole, &QPushButton::clicked, m_chart, &TrendChart::showWhole);
    // All (the button, A, Esc, a double-click) in the last hours is the hours followed again.
    connect(m_chart, &TrendChart::viewChanged, this, [this] {
        if (m_lastHours > 0 && !m_chart->zoomed() && !m_chart->following())
            follow();
    });
    connect(m_spanChoice, &QComboBox::activated, this, [this](int index) {
        if (index >= 3)
            setLastHours(HoursChoices[index - 3]);
        else
            setSpan(Span(index));
    });

    m_settle.setSingleShot(true);
    m_settle.setInterval(0);
    connect(&m_settle, &QTimer::timeout, this, &TrendWindow::refresh);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(m_chart, &TrendChart::painted, this, [this] {
        if (m_aheadWanted) {
            m_aheadWanted = false;
            QTimer::singleShot(0, this, &TrendWindow::readAhead);
        }
    });
    m_aheadPoll.setInterval(20);
    connect(&m_aheadPoll, &QTimer::timeout, this, &TrendWindow::takeAhead);
    // The quiet verdict and a view of the last hours move with the clock, not only with the log.
    m_tick.setInterval(10000);
    m_tick.setTimerType(Qt::CoarseTimer);
    connect(&m_tick, &QTimer::timeout, this, &TrendWindow::tick);
    m_tick.start();

    if (m_source.isFolder()) {
        m_days = logDays(m_source.folder);
        if (!m_end.isValid())
            m_end = m_days.isEmpty() ? m_today() : latest();
    }
    // How long the log has been still already: from its newest day file's last write, as the
    // bridge counts it.
    const QString newest =
        m_source.isFolder()
            ? (m_days.isEmpty() ? QString() : QDir(m_source.folder).filePath(log::logFileName(m_days.last())))
            : m_source.file;
    m_lastGrowth = newest.isEmpty() ? m_now() : QFileInfo(newest).lastModified();
    load(false);
}

TrendWindow::~TrendWindow()
{
    if (m_ahead && m_ahead->thread.joinable())
        m_ahead->thread.join();
}

void TrendWindow::setClock(std::function<QDateTime()> now)
{
    m_now = std::move(now);
    tick();
}

void TrendWindow::setSpan(Span span)
{
    if (!m_source.isFolder() || (span == m_span && m_lastHours == 0))
        return;
    m_span = span;
    m_lastHours = 0;
    m_spanChoice->setCurrentIndex(int(span));
    load(false);
}

void TrendWindow::setLastHours(int hours)
{
    if (hours == m_lastHours)
        return;
    m_lastHours = hours;
    if (hours == 0) {
        m_spanChoice->setCurrentIndex(int(m_span));
    } else {
        for (int i = 0; i < 3; ++i)
            if (HoursChoices[i] == hours)
                m_spanChoice->setCurrentIndex(3 + i);
        if (m_source.isFolder() && !m_days.isEmpty())
            m_end = latest();
    }
    load(false);
}

void TrendWindow::leaveLastHours()
{
    if (m_lastHours == 0)
        return;
    m_lastHours = 0;
    m_spanChoice->setCurrentIndex(int(m_span));
    load(false);
}

void TrendWindow::setEnd(QDate end)
{
    if (!end.isValid() || (end == m_end && m_lastHours == 0))
        return;
    m_end = end;
    m_lastHours = 0;
    m_spanChoice->setCurrentIndex(int(m_span));
    load(false);
}

void TrendWindow::previousDay()
{
    const auto before = std::lower_bound(m_days.cbegin(), m_days.cend(), m_end);
    if (before != m_days.cbegin())
        setEnd(*(before - 1));
}

void TrendWindow::nextDay()
{
    const auto after = std::upper_bound(m_days.cbegin(), m_days.cend(), m_end);
    if (after != m_days.cend())
        setEnd(*after);
}

void TrendWindow::previousRange()
{
    leaveLastHours();
    if (m_span == Span::Day) {
        previousDay();
        return;
    }
    const QDate end = m_span == Span::Week ? m_end.addDays(-7) : m_end.addMonths(-1);
    if (!m_days.isEmpty() && m_days.first() <= end)
        setEnd(end);
    else if (!m_days.isEmpty() && m_days.first() < rangeStart(m_end, m_span))
        firstDay(); // the range that begins with the first day
}

void TrendWindow::nextRange()
{
    leaveLastHours();
    if (m_span == Span::Day) {
        nextDay();
        return;
    }
    if (m_days.isEmpty() || m_days.last() <= m_end)
        return;
    QDate end = nextPageEnd(m_end, m_span);
    // Paging on reaches the day the monitor writes, and stops there before any later-dated day.
    const QDate writing = latest();
    if (m_end < writing && end > writing)
        end = writing;
    else if (end > m_days.last())
        end = m_days.last();
    setEnd(end);
}

void TrendWindow::firstDay()
{
    if (m_days.isEmpty())
        return;
    // The range that begins with the first day, not one that ends with it and is empty before.
    const QDate first = m_days.first();
    QDate end = first;
    while (end < m_days.last() && rangeStart(end.addDays(1), m_span) <= first)
        end = end.addDays(1);
    setEnd(end);
}

QDate TrendWindow::latest() const
{
    return trend::latestDay(m_days, m_today());
}

void TrendWindow::latestDay()
{
    if (!m_days.isEmpty())
        setEnd(latest());
}

void TrendWindow::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Left:
        shift ? previousDay() : previousRange();
        break;
    case Qt::Key_Right:
        shift ? nextDay() : nextRange();
        break;
    case Qt::Key_PageUp:
        previousRange();
        break;
    case Qt::Key_PageDown:
        nextRange();
        break;
    case Qt::Key_Home:
        firstDay();
        break;
    case Qt::Key_End:
        latestDay();
        break;
    case Qt::Key_D:
        setSpan(Span::Day);
        break;
    case Qt::Key_W:
        setSpan(Span::Week);
        break;
    case Qt::Key_M:
        setSpan(Span::Month);
        break;
    case Qt::Key_H: {
        // 1, 6 and 24 hours in turn.
        int next = HoursChoices[0];
        for (int i = 0; i < 3; ++i)
            if (HoursChoices[i] == m_lastHours)
                next = HoursChoices[(i + 1) % 3];
        setLastHours(next);
        break;
    }
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TrendWindow::load(bool keepPointer)
{
    RangeLog range;
    if (m_lastHours > 0 && m_source.isFolder()) {
        // The days the hours up to now fall on: today's, and yesterday's for a day's worth.
        const QDateTime now = m_now();
        range = readDays(m_source.folder, now.addSecs(-3600 * m_lastHours).date(), now.date(), &m_cache);
    } else {
        QList<Sample> shown = m_chart->takeRange().samples;
        range = m_source.read(m_end, m_span, &m_cache, &shown);
    }
    const QString title = rangeTitle(m_source, range, m_span, m_lastHours);
    m_chart->setRange(std::move(range), title, keepPointer);
    follow();
    showTitle();
    watch();
    // Read ahead once this page is drawn, not while it is being drawn.
    m_aheadWanted = true;
    emit changed();
}

void TrendWindow::follow()
{
    // A view the user zoomed or panned into the hours stays as chosen; All follows again.
    if (m_lastHours == 0 || m_chart->zoomed())
        return;
    const RangeLog &range = m_chart->range();
    double now = 0;
    if (!range.days.isEmpty() && range.days.first().clock.dated)
        now = (m_now().toSecsSinceEpoch() - range.days.first().clock.midnight) / 60.0;
    else if (!range.samples.isEmpty())
        now = range.samples.last().minute + 1;
    m_chart->followLast(m_lastHours * 60, now);
}

void TrendWindow::readAhead()
{
    // The pages either side of a week or a month, read while the user looks at this one, so that
    // stepping to them takes the kept days.
    if (m_ahead || !m_source.isFolder() || m_lastHours > 0 || m_span == Span::Day || m_days.isEmpty())
        return;
    const QDate ends[] = {m_span == Span::Week ? m_end.addDays(-7) : m_end.addMonths(-1),
                          nextPageEnd(m_end, m_span)};
    for (const QDate end : ends) {
        const QDate first = rangeStart(end, m_span);
        if (end < m_days.first() || first > m_days.last())
            continue;
        bool wanted = false;
        for (QDate d = first; d <= end && !wanted; d = d.addDays(1)) {
            const QString file = QDir(m_source.folder).filePath(log::logFileName(d));
            wanted = std::binary_search(m_days.cbegin(), m_days.cend(), d) &&
                     !m_cache.holds(QFileInfo(file).absoluteFilePath());
        }
        if (!wanted)
            continue;
        m_ahead = std::make_unique<Ahead>();
        Ahead *ahead = m_ahead.get();
        ahead->thread = std::thread([ahead, folder = m_source.folder, first, end] {
            ahead->range = readDays(folder, first, end);
            ahead->done = true;
        });
        m_aheadPoll.start();
        return;
    }
}

void TrendWindow::takeAhead()
{
    if (!m_ahead || !m_ahead->done)
        return;
    m_ahead->thread.join();
    m_cache.keepRange(m_ahead->range);
    m_ahead.reset();
    m_aheadPoll.stop();
    readAhead(); // the other side
}

void TrendWindow::refresh()
{
    if (m_source.isFolder()) {
        const bool onLatest = m_days.isEmpty() || m_end >= latest();
        const qsizetype daysBefore = m_days.size();
        m_days = logDays(m_source.folder);
        if (m_days.size() > daysBefore)
            m_lastGrowth = m_now();
        // After midnight the monitor starts a new file: a view on the latest day moves on to it.
        // A day dated later than today is not the one the monitor writes, and is no reason to move.
        if (onLatest && !m_days.isEmpty() && latest() > m_end) {
            m_end = latest();
            load(true);
            showStatus();
            return;
        }
    }
    if (rangeIsCurrent(m_chart->range())) {
        watch(); // something else in the folder changed
        return;
    }
    RangeLog range = m_chart->takeRange();
    const bool changed = refreshRange(range, &m_cache);
    if (changed)
        m_lastGrowth = m_now();
    const QString title = rangeTitle(m_source, range, m_span, m_lastHours);
    m_chart->grow(std::move(range), title);
    follow();
    showTitle();
    watch();
    if (changed)
        emit this->changed();
}

void TrendWindow::tick()
{
    // The hours may have moved past the days read (midnight, and no line yet in a new day's
    // file): the days they fall on now are read, or the view would stop at the last day's end.
    if (m_lastHours > 0 && m_source.isFolder()) {
        const QDateTime now = m_now();
        const RangeLog &range = m_chart->range();
        if (range.days.isEmpty() || range.days.last().date < now.date() ||
            range.first() > now.addSecs(-3600 * m_lastHours).date())
            load(true);
    }
    follow();
    showStatus();
}

QString TrendWindow::status() const
{
    return m_status->text();
}

void TrendWindow::showStatus()
{
    // The last sample's time from the range when it holds the day being written; otherwise the
    // last write of the newest day file says it.
    const RangeLog &range = m_chart->range();
    QString last;
    const bool holdsLatest =
        !m_source.isFolder() || m_days.isEmpty() ||
        (!range.days.isEmpty() && range.days.last().date >= latest() && range.first() <= latest());
    if (holdsLatest && !range.samples.isEmpty()) {
        const ClockTime t = range.clockAt(range.samples.last().minute);
        const QString clockText = QStringLiteral("%1:%2")
                                      .arg(t.minute / 60, 2, 10, QLatin1Char('0'))
                                      .arg(t.minute % 60, 2, 10, QLatin1Char('0'));
        last = QStringLiteral("last sample %1")
                   .arg(t.date.isValid() && t.date != m_now().date()
                            ? t.date.toString(Qt::ISODate) + QLatin1Char(' ') + clockText
                            : clockText);
    } else if (m_lastGrowth.isValid() && !m_days.isEmpty()) {
        last = QStringLiteral("last written %1")
                   .arg(QLocale::c().toString(m_lastGrowth, QStringLiteral("yyyy-MM-dd HH:mm")));
    }
    // Quiet: three sample times without a new line (never less than a minute), as the bridge
    // judges a room. A view of earlier days watches no file the monitor writes: the newest day
    // file's last write counts as well.
    if (m_source.isFolder() && !m_days.isEmpty()) {
        const QDateTime written =
            QFileInfo(QDir(m_source.folder).filePath(log::logFileName(m_days.last()))).lastModified();
        if (written.isValid() && written > m_lastGrowth)
            m_lastGrowth = written;
    }
    const qint64 sample = sampleSeconds(m_source.settingsFile());
    const qint64 limit = std::max<qint64>(60, 3 * sample);
    const qint64 still = m_lastGrowth.isValid() ? m_lastGrowth.secsTo(m_now()) : 0;
    m_quiet = still >= limit && !m_days.isEmpty();
    if (m_quiet)
        last += QStringLiteral("%1quiet: nothing logged for %2")
                    .arg(last.isEmpty() ? QString() : QStringLiteral(" \u2013 "),
                         still < 3600 ? QStringLiteral("%1 min").arg(still / 60)
                                      : QStringLiteral("%1 h %2 min")
                                            .arg(still / 3600)
                                            .arg(still % 3600 / 60, 2, 10, QLatin1Char('0')));
    if (m_status->text() != last)
        m_status->setText(last);
    m_status->setToolTip(
        QStringLiteral("The log counts as quiet after three sample times without a line (%1), "
                       "never less than a minute")
            .arg(sample > 0 ? QStringLiteral("%1 s each, from %2")
                                  .arg(sample)
                                  .arg(QFileInfo(m_source.settingsFile()).fileName())
                            : QStringLiteral("no settings file read")));
}
void TrendWindow::watch()
{
    // Files come and go (a new day, a log moved away), and a replaced file loses its watch:
    // watch afresh what the range shows now.
    const QStringList files = m_watcher.files();
    if (!files.isEmpty())
        m_watcher.removePaths(files);
    QStringList paths;
    for (const RangeDay &day : m_chart->range().days)
        if (QFileInfo::exists(day.file))
            paths << day.file;
    // The folder itself may go (moved away, cleared by hand) and come back with the monitor's
    // next sample: while it is missing, its parent tells when it is there again.
    if (m_source.isFolder()) {
        const QString parent = QFileInfo(m_source.folder).absolutePath();
        const QString wanted = QFileInfo(m_source.folder).isDir() ? m_source.folder : parent;
        const QStringList directories = m_watcher.directories();
        if (directories != QStringList{wanted}) {
            if (!directories.isEmpty())
                m_watcher.removePaths(directories);
            if (QFileInfo(wanted).isDir())
                paths << wanted;
        }
    }
    if (!paths.isEmpty())
        m_watcher.addPaths(paths);
    // A line written between the reading and the watching would wait for the next one.
    if (!rangeIsCurrent(m_chart->range()))
        m_settle.start();

    const bool folder = m_source.isFolder();
    const bool hasBefore = folder && !m_days.isEmpty() && m_days.first() < m_end;
    const bool hasAfter = folder && !m_days.isEmpty() && m_days.last() > m_end;
    m_first->setEnabled(hasBefore);
    m_previous->setEnabled(hasBefore);
    m_next->setEnabled(hasAfter);
    m_previous->setToolTip(spanTip(m_span, true));
    m_next->setToolTip(spanTip(m_span, false));
    m_latest->setEnabled(folder && !m_days.isEmpty() && (latest() != m_end || m_lastHours > 0));
    m_spanChoice->setEnabled(folder);
    showNotice();
    showStatus();
}

QString TrendWindow::notice() const
{
    return m_notice->text();
}

void TrendWindow::showNotice()
{
    QStringList said = m_chart->range().problems();
    const QDate today = m_today();
    QStringList later;
    for (auto day = std::upper_bound(m_days.cbegin(), m_days.cend(), today); day != m_days.cend(); ++day)
        later << log::logFileName(*day);
    if (!later.isEmpty())
        said << QStringLiteral("dated after today (%1), shown only when asked for: %2")
                    .arg(QLocale::c().toString(today, QStringLiteral("yyyy-MM-dd")),
                         later.join(QStringLiteral(", ")));
    const QString text = said.join(QLatin1Char('\n'));
    if (m_notice->text() != text) {
        m_notice->setText(text);
        m_notice->setToolTip(text);
    }
    m_notice->setVisible(!text.isEmpty());
}

void TrendWindow::showTitle()
{
    setWindowTitle(m_chart->title() + QStringLiteral(" \u2013 Quorvane trend"));
}

} // namespace quorvane::trend
