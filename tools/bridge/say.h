#pragma once
// The bridge speaks on stderr only: one line per thing worth knowing, prefixed with its name.

#include <QString>

#include <cstdio>

namespace quorvane::bridge {

inline void say(const QString &text)
{
    std::fprintf(stderr, "quorvane-bridge: %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace quorvane::bridge
