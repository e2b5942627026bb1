#include "trendwindow.h"

#include "log/logline.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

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

RangeLog LogSource::read(QDate end, Span span) const
{
    return isFolder() ? readRange(folder, end, span) : readFileRange(file);
}

QString rangeTitle(const LogSource &source, const RangeLog &range, Span span)
{
    QString title;
    if (!source.isFolder()) {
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
        title += QStringLiteral("  \u2013 %1 damaged line%2 skipped").arg(skipped).arg(skipped == 1 ? "" : "s");
    return title;
}

TrendWindow::TrendWindow(LogSource source, Span span, QDate end, QWidget *parent, std::function<QDate()> today)
    : QWidget(parent), m_source(std::move(source)), m_span(span), m_end(end), m_chart(new TrendChart(this)),
      m_today(today ? std::move(today) : [] { return QDate::currentDate(); })
{
    const auto button = [&](const QString &text, const QString &tip) {
        auto *b = new QPushButton(text, this);
        b->setToolTip(tip);
        b->setFocusPolicy(Qt::NoFocus); // the arrow keys stay with the chart
        return b;
    };
    m_first = button(QStringLiteral("|\u25c0"), QStringLiteral("First day with a log (Home)"));
    m_previous = button(QStringLiteral("\u25c0"), QStringLiteral("Previous day with a log (Left)"));
    m_next = button(QStringLiteral("\u25b6"), QStringLiteral("Next day with a log (Right)"));
    m_latest = button(QStringLiteral("\u25b6|"), QStringLiteral("Latest day (End)"));
    m_spanChoice = new QComboBox(this);
    m_spanChoice->addItems({QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month")});
    m_spanChoice->setCurrentIndex(int(m_span));
    m_spanChoice->setToolTip(QStringLiteral("Range shown, ending with the chosen day (D, W, M)"));
    m_spanChoice->setFocusPolicy(Qt::NoFocus);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setTextFormat(Qt::PlainText);
    // A month of later-dated days or a long path would otherwise make the window as wide as the
    // text, past the screen's edge: the bar shows what fits, the tooltip the rest.
    m_notice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *bar = new QHBoxLayout;
    bar->addWidget(m_first);
    bar->addWidget(m_previous);
    bar->addWidget(m_next);
    bar->addWidget(m_latest);
    bar->addSpacing(12);
    bar->addWidget(m_spanChoice);
    bar->addSpacing(12);
    bar->addWidget(m_notice, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_chart, 1);
    m_chart->setFocus();

    connect(m_first, &QPushButton::clicked, this, &TrendWindow::firstDay);
    connect(m_previous, &QPushButton::clicked, this, &TrendWindow::previousDay);
    connect(m_next, &QPushButton::clicked, this, &TrendWindow::nextDay);
    connect(m_latest, &QPushButton::clicked, this, &TrendWindow::latestDay);
    connect(m_spanChoice, &QComboBox::activated, this, [this](int index) { setSpan(Span(index)); });

    m_settle.setSingleShot(true);
    m_settle.setInterval(0);
    connect(&m_settle, &QTimer::timeout, this, &TrendWindow::refresh);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));

    if (m_source.isFolder()) {
        m_days = logDays(m_source.folder);
        if (!m_end.isValid())
            m_end = m_days.isEmpty() ? m_today() : latest();
    }
    load(false);
}

void TrendWindow::setSpan(Span span)
{
    if (span == m_span || !m_source.isFolder())
        return;
    m_span = span;
    m_spanChoice->setCurrentIndex(int(span));
    load(false);
}

void TrendWindow::setEnd(QDate end)
{
    if (!end.isValid() || end == m_end)
        return;
    m_end = end;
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

QDate TrendWindow::latest() const { return trend::latestDay(m_days, m_today()); }

void TrendWindow::latestDay()
{
    if (!m_days.isEmpty())
        setEnd(latest());
}

void TrendWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        previousDay();
        break;
    case Qt::Key_Right:
        nextDay();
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
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TrendWindow::load(bool keepPointer)
{
    RangeLog range = m_source.read(m_end, m_span);
    const QString title = rangeTitle(m_source, range, m_span);
    m_chart->setRange(std::move(range), title, keepPointer);
    showTitle();
    watch();
    emit changed();
}

void TrendWindow::refresh()
{
    if (m_source.isFolder()) {
        const bool onLatest = m_days.isEmpty() || m_end >= latest();
        m_days = logDays(m_source.folder);
        // After midnight the monitor starts a new file: a view on the latest day moves on to it.
        // A day dated later than today is not the one the monitor writes, and is no reason to move.
        if (onLatest && !m_days.isEmpty() && latest() > m_end) {
            m_end = latest();
            load(true);
            return;
        }
    }
    if (rangeIsCurrent(m_chart->range())) {
        watch(); // something else in the folder changed
        return;
    }
    RangeLog range = m_chart->takeRange();
    const bool changed = refreshRange(range);
    const QString title = rangeTitle(m_source, range, m_span);
    m_chart->setRange(std::move(range), title, true);
    showTitle();
    watch();
    if (changed)
        emit this->changed();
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
    m_latest->setEnabled(folder && !m_days.isEmpty() && latest() != m_end);
    m_spanChoice->setEnabled(folder);
    showNotice();
}

QString TrendWindow::notice() const { return m_notice->text(); }

void TrendWindow::showNotice()
{
    QStringList said = m_chart->range().problems();
    const QDate today = m_today();
    QStringList later;
    for (auto day = std::upper_bound(m_days.cbegin(), m_days.cend(), today); day != m_days.cend(); ++day)
        later << log::logFileName(*day);
    if (!later.isEmpty())
        said << QStringLiteral("dated after today (%1), shown only when asked for: %2")
                    .arg(QLocale::c().toString(today, QStringLiteral("yyyy-MM-dd")), later.join(QStringLiteral(", ")));
    const QString text = said.join(QLatin1Char('\n'));
    if (m_notice->text() != text) {
        m_notice->setText(text);
        m_notice->setToolTip(text);
    }
}

void TrendWindow::showTitle() { setWindowTitle(m_chart->title() + QStringLiteral(" \u2013 Quorvane trend")); }

} // namespace quorvane::trend
