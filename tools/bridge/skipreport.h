#pragma once
// Tells what the follower skips without drowning the log: the first few skipped lines of each
// copy one by one, then only counts, told now and then. Junk in a thousand copies is a few lines.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>

namespace quorvane::bridge {

class SkipReporter : public QObject {
public:
    // Skipped lines told one by one per copy before they are only counted.
    static constexpr int OneByOne = 5;
    // And of all copies together between two counts.
    static constexpr int AtOnce = 20;

    SkipReporter(int reportMs, std::function<void(const QString &)> say, QObject *parent = nullptr);

    // A skipped line of the copy; what: "<name>/<file> line <n> <reason>".
    void skipped(int copy, const QString &copyName, const QString &what);
    // Tells the skipped lines counted and not yet told.
    void tell();

private:
    struct Count {
        QString name;
        int told = 0;   // told one by one
        int untold = 0; // counted since the last report
        QString last;
    };

    int m_reportMs;
    std::function<void(const QString &)> m_say;
    std::map<int, Count> m_copies; // by copy, in order: the counts are told in that order
    QTimer m_timer;
    int m_toldAtOnce = 0; // told one by one since the last count
    QString m_last;
};

} // namespace quorvane::bridge
