// The settings file reader on any content, and the file written from what it read read back
// the same. Texts holding a double quote have no written form in this format (the window
// refuses to save them), so they are read but not written back.
#include "settings/settingsfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quorvane;

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &written = {})
{
    std::fprintf(stderr, "fuzz_settings: %s\n%s\n", what, written.toPercentEncoding(" ,\"").constData());
    std::abort();
}

bool same(const settings::Settings &a, const settings::Settings &b)
{
    return a.ComPort == b.ComPort && a.Baud == b.Baud && a.DevPass == b.DevPass && a.STime == b.STime &&
           a.UcApp == b.UcApp && a.LogFlag == b.LogFlag && a.MyLabel == b.MyLabel;
}

bool writable(const settings::Settings &s)
{
    for (const QString *t :
         {&s.Baud, &s.DevPass, &s.UcApp, &s.MyLabel[0], &s.MyLabel[1], &s.MyLabel[2], &s.MyLabel[3]})
        if (!settings::isWritableText(*t))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto read = settings::readSettings(content);
    if (!read.settings)
        return 0;
    if (!read.ucApp || *read.ucApp != read.settings->UcApp)
        fail("the application code kept for a failed load differs from the one read");
    if (!writable(*read.settings))
        return 0;
    const QByteArray written = settings::writeSettings(*read.settings);
    const auto again = settings::readSettings(written);
    if (!again.settings || !same(*again.settings, *read.settings))
        fail("the written file does not read back as what was read", written);
    if (settings::writeSettings(*again.settings) != written)
        fail("writing what was read back gives another file", written);
    return 0;
}
