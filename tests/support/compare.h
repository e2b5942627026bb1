#pragma once
// QCOMPARE for what QCOMPARE does not take as it is; the codec suites use it.

#include <QDebug>
#include <QTest>

// QCOMPARE for std::optional: the engaged state first, then the value, so a failure
// says which of the two went wrong.
#define QUORVANE_COMPARE_OPTIONAL(actual, expected)                                                          \
    do {                                                                                                     \
        const auto optActual_ = (actual);                                                                    \
        const auto optExpected_ = (expected);                                                                \
        QCOMPARE(optActual_.has_value(), optExpected_.has_value());                                          \
        if (optExpected_)                                                                                    \
            QCOMPARE(*optActual_, *optExpected_);                                                            \
    } while (false)
