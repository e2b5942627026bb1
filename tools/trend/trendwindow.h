#pragma once
// The trend window a user keeps open beside the monitor: it follows the log as the monitor
// writes it and steps through the days that have one.

#include "trendchart.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>

#include <functional>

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
    [[nodiscard]] RangeLog read(QDate end, Span span) const;
};

// "greenhouse: week 2024-03-09 to 2024-03-15", with the damaged lines counted.
[[nodiscard]] QString rangeTitle(const LogSource &source, const RangeLog &range, Span span);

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

    void setSpan(Span span);
    void setEnd(QDate end);
    void previousDay();
    void nextDay();
    void firstDay();
    void latestDay();

signals:
    // The chart shows new samples, another day or another range.
    void changed();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void load(bool keepPointer);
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
    QComboBox *m_spanChoice;
    QLabel *m_notice;
    std::function<QDate()> m_today;
};

} // namespace quorvane::trend
