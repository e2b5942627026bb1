// Received bytes in chunks cut where the input says, through line assembly and then through
// what reply handling does with each line: the prefix, the number, the single and 16-bit
// narrowing and the log line. A plain model of the assembler says which lines must come out.
#include "link/protocol.h"
#include "log/logline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace quorvane;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_lines: %s\n", what);
    std::abort();
}

// LF dropped anywhere, CR ends a non-empty line, a line keeps at most MaxLine bytes.
struct ModelAssembler {
    std::string line;
    std::vector<std::string> lines;
    void feed(const std::string &bytes)
    {
        for (char c : bytes) {
            if (c == '\n')
                continue;
            if (c == '\r') {
                if (!line.empty())
                    lines.push_back(std::exchange(line, std::string()));
                continue;
            }
            if (line.size() < std::size_t(protocol::LineAssembler::MaxLine))
                line.push_back(c);
        }
    }
};

const char *const Prefixes[] = {
    "PV01=", "PV02=", "PV03=", "PV04=", "PV05=", "PV06=", "SV01=", "SV02=", "SV03=", "SV04="};
bool isIndicator(QStringView prefix)
{
    return prefix.startsWith(u"PV0") && prefix[3] != u'1' && prefix[3] != u'4';
}

void handleLine(const QByteArray &line)
{
    if (line.isEmpty() || line.contains('\r') || line.contains('\n'))
        fail("a handed-on line is empty or holds a line end");
    if (line.size() > protocol::LineAssembler::MaxLine)
        fail("a line grew past MaxLine");
    const QString text = protocol::lineText(line);
    if (text.size() != line.size())
        fail("one byte must give one character");

    bool known = false;
    for (const char *p : Prefixes)
        known = known || QStringView(text).left(5) == QLatin1String(p);
    if (!known)
        return;
    const double number = protocol::readDeviceNumber(QStringView(text).mid(5));
    const auto single = protocol::toSingle(number);
    if (!single)
        return;
    if (isIndicator(QStringView(text).left(5))) {
        const auto style = protocol::toInt16(*single);
        if (style && std::abs(double(*style) - double(*single)) > 0.5)
            fail("16-bit narrowing moved the value by more than a half");
        if (!style && double(*single) > -32768.5 && double(*single) < 32767.5)
            fail("a value inside the 16-bit range was refused");
    }
    // The value as the window shows it and the log writes it.
    const QString shown = protocol::formatSingle(*single, QLatin1Char('.'));
    if (shown.isEmpty() || shown.size() > 16)
        fail("shown number empty or too long");
    std::array<float, 7> readings{};
    readings.fill(*single);
    const QByteArray logged = log::logLine(QTime(23, 59), readings);
    if (!logged.endsWith("\r\n") || logged.count('\r') != 1 || logged.count('\n') != 1 ||
        logged.count(',') != 6)
        fail("log line is not one line of seven fields");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Header: a flag byte and up to eight chunk lengths; the rest is what the port delivers.
    if (size < 2)
        return 0;
    const bool flood = data[0] & 0x80; // each chunk arrives 40 times: lines past MaxLine
    const std::size_t lengths = 1 + data[0] % 8;
    if (size < 1 + lengths)
        return 0;
    const std::uint8_t *cut = data + 1;
    const std::string body(reinterpret_cast<const char *>(data + 1 + lengths), size - 1 - lengths);

    protocol::LineAssembler assembler;
    ModelAssembler model;
    std::vector<QByteArray> got;
    const auto deliver = [&](const std::string &chunk) {
        assembler.feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())),
                       [&](const QByteArray &line) { got.push_back(line); });
        model.feed(chunk);
    };
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < body.size(); ++i) {
        std::size_t len = cut[i % lengths];
        if (len == 0) {
            deliver(std::string()); // an empty read changes nothing
            len = 1;
        }
        len = std::min(len, body.size() - pos);
        const std::string chunk = body.substr(pos, len);
        for (int r = 0; r < (flood ? 40 : 1); ++r)
            deliver(chunk);
        pos += len;
    }

    if (got.size() != model.lines.size())
        fail("number of lines differs from the model");
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::string(got[i].constData(), std::size_t(got[i].size())) != model.lines[i])
            fail("a line differs from the model");
        handleLine(got[i]);
    }
    const QByteArray &pending = assembler.pending();
    if (std::string(pending.constData(), std::size_t(pending.size())) != model.line)
        fail("the line under way differs from the model");
    return 0;
}
