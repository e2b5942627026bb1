#pragma once
// The trend window a user keeps open beside the monitor: it follows the log as the monitor
// writes it and steps through the days that have one.

#include "trendchart.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>

#include <QDateTime>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPushButton;

namespace quorvane::trend {

// Where the samples come from: a folder of day logs (also when a yymmdd.txt in it was named),
// or one file of another name, shown on its own.
struct LogSource {
    QString folder;
    QString file;
    QString copy; // the monitor copy the logs belong to, from "<copy>Log"

    // The day the path names: its date for a day log, otherwise invalid.
    [[nodiscard]] static LogSource forPath(const QString &path, QDate *day = nullptr);
    [[nodiscard]] bool isFolder() const { return file.isEmpty(); }
    [[nodiscard]] RangeLog read(QDate end, Span span, DayCache *cache = nullptr,
                                QList<Sample> *reuse = nullptr) const;
    // The copy's settings file, <name>.ini beside its log folder, as the bridge reads it.
    [[nodiscard]] QString settingsFile() const;
};

// The log's sample time in seconds from a settings file; 0 when it cannot be read.
[[nodiscard]] int sampleSeconds(const QString &settingsFile);

// "greenhouse: week 2024-03-09 to 2024-03-15", with the damaged lines counted; lastHours > 0:
// "greenhouse: last 6 hours".
[[nodiscard]] QString rangeTitle(const LogSource &source, const RangeLog &range, Span span,
                                 int lastHours = 0);

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    // today: the clock's date, unless a test gives its own; the day the monitor writes is the
    // latest not after it.
    TrendWindow(LogSource source, Span span, QDate end, QWidget *parent = nullptr,
                std::function<QDate()> today = {});

    [[nodiscard]] TrendChart *chart() const { return m_chart; }
    [[nodiscard]] QDate end() const { return m_end; }
    [[nodiscard]] Span span() const { return m_span; }
    [[nodiscard]] const QList<QDate> &days() const { return m_days; } // with a log, oldest first
    // What the bar says beside the buttons: days dated after today, files that cannot be read.
    [[nodiscard]] QString notice() const;
    // The last sample's time, and whether the room has gone quiet.
    [[nodiscard]] QString status() const;
    [[nodiscard]] bool quiet() const { return m_quiet; }
    // The wall clock, unless a test gives its own; call tick() after moving it.
    void setClock(std::function<QDateTime()> now);
    // Judges whether the log still grows and moves a view of the last hours on with the clock.
    void tick();
    // Days read and kept, for paging without reading them again.
    [[nodiscard]] const DayCache &cache() const { return m_cache; }
    // Whether days are being read ahead, for the next page.
    [[nodiscard]] bool readingAhead() const { return bool(m_ahead); }

    void setSpan(Span span);
    void setEnd(QDate end);
    // The last hours up to now, following the log (0: back to the span).
    void setLastHours(int hours);
    [[nodiscard]] int lastHours() const { return m_lastHours; }
    void previousDay();
    void nextDay();
    // A page back or on: a day (the previous or next with a log), a week or a month.
    void previousRange();
    void nextRange();
    void firstDay();
    void latestDay();

signals:
    // The chart shows new samples, another day or another range.
    void changed();

protected:
    void keyPressEvent(QKeyEvent *event) override;

public:
    ~TrendWindow() override;

private:
    struct Ahead;
    void load(bool keepPointer);
    void follow();
    void readAhead();
    void takeAhead();
    void showStatus();
    void leaveLastHours();
    void refresh();
    void watch();
    void showTitle();
    void showNotice();
    [[nodiscard]] QDate latest() const;

    LogSource m_source;
    Span m_span;
    QDate m_end;
    QList<QDate> m_days; // with a log, oldest first
    QFileSystemWatcher m_watcher;
    QTimer m_settle; // one refresh for a burst of change signals
    TrendChart *m_chart;
    QPushButton *m_first, *m_previous, *m_next, *m_latest;
    QPushButton *m_fit, *m_whole;
    QComboBox *m_spanChoice;
    QLabel *m_notice, *m_status;
    std::function<QDate()> m_today;
    std::function<QDateTime()> m_now;
    int m_lastHours = 0;
    DayCache m_cache;
    std::unique_ptr<Ahead> m_ahead;
    QTimer m_aheadPoll, m_tick;
    bool m_aheadWanted = false; // once the new page is on screen
    QDateTime m_lastGrowth;     // when the log last grew
    bool m_quiet = false;
};

} // namespace quorvane::trend
