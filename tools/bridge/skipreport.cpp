#include "skipreport.h"

namespace quorvane::bridge {

SkipReporter::SkipReporter(int reportMs, std::function<void(const QString &)> say, QObject *parent)
    : QObject(parent), m_reportMs(reportMs), m_say(std::move(say))
{
    m_timer.setInterval(reportMs);
    connect(&m_timer, &QTimer::timeout, this, &SkipReporter::tell);
}

void SkipReporter::skipped(int copy, const QString &copyName, const QString &what)
{
    Count &c = m_copies[copy];
    c.name = copyName;
    if (c.told < OneByOne && m_toldAtOnce < AtOnce) {
        ++c.told;
        ++m_toldAtOnce;
        const QString counted =
            QStringLiteral("; skipped (further skipped lines of %1 are counted, told every %2 s)");
        m_say(what + (c.told == OneByOne ? counted.arg(copyName).arg(m_reportMs / 1000)
                      : m_toldAtOnce == AtOnce
                          ? counted.arg(QStringLiteral("every copy")).arg(m_reportMs / 1000)
                          : QStringLiteral("; skipped")));
        return;
    }
    ++c.untold;
    m_last = c.last = what;
    if (!m_timer.isActive())
        m_timer.start();
}

void SkipReporter::tell()
{
    m_toldAtOnce = 0;
    int copies = 0;
    qint64 lines = 0;
    for (const auto &[copy, c] : m_copies) {
        copies += c.untold > 0;
        lines += c.untold;
    }
    if (!copies)
        m_timer.stop();
    if (copies > OneByOne)
        m_say(QStringLiteral("%1 more lines skipped in %2 copies (the last: %3)")
                  .arg(lines)
                  .arg(copies)
                  .arg(m_last));
    for (auto &[copy, c] : m_copies) {
        if (c.untold && copies <= OneByOne)
            m_say(QStringLiteral("%1: %2 more lines skipped (the last: %3)")
                      .arg(c.name)
                      .arg(c.untold)
                      .arg(c.last));
        c.untold = 0;
    }
}

} // namespace quorvane::bridge
