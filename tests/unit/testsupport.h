#pragma once
// Helpers shared by the codec suites.

#include <QDebug>
#include <QLocale>
#include <QTest>

#include <clocale>
#include <string>
#include <utility>

// QCOMPARE for std::optional: the engaged state first, then the value, so a failure
// says which of the two went wrong.
#define QUORVANE_COMPARE_OPTIONAL(actual, expected)                                              \
    do {                                                                                         \
        const auto optActual_ = (actual);                                                        \
        const auto optExpected_ = (expected);                                                    \
        QCOMPARE(optActual_.has_value(), optExpected_.has_value());                              \
        if (optExpected_)                                                                        \
            QCOMPARE(*optActual_, *optExpected_);                                                \
    } while (false)

// Switches both the Qt default locale and the C library's locale to German for the lifetime
// of the object. German writes decimal commas, so any code that leans on either locale for
// the wire formats shows up. Machines without the de_DE C locale still get the Qt half.
class ScopedGermanLocale {
public:
    ScopedGermanLocale()
        : m_previousQt(QLocale()), m_previousC(std::setlocale(LC_ALL, nullptr))
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            if (std::setlocale(LC_ALL, name)) {
                m_cSwitched = true;
                break;
            }
        }
        static bool told = false;
        if (!m_cSwitched && !std::exchange(told, true))
            qInfo("de_DE C locale not installed: only the Qt default locale is German");
    }
    ~ScopedGermanLocale()
    {
        std::setlocale(LC_ALL, m_previousC.c_str());
        QLocale::setDefault(m_previousQt);
    }
    ScopedGermanLocale(const ScopedGermanLocale &) = delete;
    ScopedGermanLocale &operator=(const ScopedGermanLocale &) = delete;

    [[nodiscard]] bool cLocaleSwitched() const { return m_cSwitched; }

private:
    QLocale m_previousQt;
    std::string m_previousC;
    bool m_cSwitched = false;
};
