// Micro-benchmarks of the receive path, each beside the plainest way to do the same job, so a
// figure reads as "how far from the floor" rather than as a bare number of this machine.
#include "fakeport.h"
#include "link/protocol.h"
#include "window/controls.h"
#include "window/formtellavo1.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace quorvane;

namespace {

// A flood as the device would send it: value lines with changing numbers, CR LF ended.
QByteArray valueLines(qsizetype bytes)
{
    QByteArray out;
    out.reserve(bytes + 32);
    for (unsigned i = 0; out.size() < bytes; ++i) {
        const unsigned v = i % 400;
        out += (i & 1 ? "PV01=" : "PV04=") + QByteArray::number(10 + v / 10) + '.' +
               QByteArray::number(v % 10) + "\r\n";
    }
    return out;
}

const QByteArray &flood()
{
    static const QByteArray bytes = valueLines(1 << 20);
    return bytes;
}

void BM_LineAssembler(benchmark::State &state)
{
    const QByteArray &bytes = flood();
    const qsizetype chunk = state.range(0);
    protocol::LineAssembler assembler;
    qsizetype lines = 0;
    for (auto _ : state) {
        for (qsizetype at = 0; at < bytes.size(); at += chunk)
            assembler.feed(QByteArrayView(bytes).sliced(at, std::min(chunk, bytes.size() - at)),
                           [&](const QByteArray &line) {
                               lines += 1;
                               benchmark::DoNotOptimize(line.constData());
                           });
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
// 1 is the window's own read size (InputLen 1); 4096 a bulk read.
BENCHMARK(BM_LineAssembler)->Arg(1)->Arg(4096);

// The floor: find each CR with memchr and hand on a view, dropping the LF after it.
void BM_MemchrSplit(benchmark::State &state)
{
    const QByteArray &bytes = flood();
    qsizetype lines = 0;
    for (auto _ : state) {
        const char *p = bytes.constData();
        const char *const end = p + bytes.size();
        while (p < end) {
            if (*p == '\n') {
                ++p;
                continue;
            }
            const char *cr = static_cast<const char *>(std::memchr(p, '\r', end - p));
            if (!cr)
                break;
            std::string_view line(p, cr - p);
            benchmark::DoNotOptimize(line.data());
            ++lines;
            p = cr + 1;
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_MemchrSplit);

const std::vector<QString> &numberTexts()
{
    static const std::vector<QString> texts = {
        QStringLiteral("23.4"), QStringLiteral("-5.25"), QStringLiteral("61.9"),  QStringLiteral("1013"),
        QStringLiteral("0"),    QStringLiteral("1"),     QStringLiteral("19.75"), QStringLiteral("100.0"),
    };
    return texts;
}

// Each iteration reads one value, so the time column is the time per value.
void BM_ReadDeviceNumber(benchmark::State &state)
{
    const auto &texts = numberTexts();
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(protocol::readDeviceNumber(texts[i++ % texts.size()]));
}
BENCHMARK(BM_ReadDeviceNumber);

// The floor: strtod under the C locale, on the same text already in bytes.
void BM_StrtodCLocale(benchmark::State &state)
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    std::vector<std::string> texts;
    for (const QString &t : numberTexts())
        texts.push_back(t.toStdString());
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(strtod_l(texts[i++ % texts.size()].c_str(), nullptr, c));
}
BENCHMARK(BM_StrtodCLocale);

void BM_FormatSingle(benchmark::State &state)
{
    const float values[] = {23.4f, -5.25f, 61.9f, 1013.0f, 0.0f, 1.0f, 19.75f, 3.1415927f};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(protocol::formatSingle(values[i++ % std::size(values)], QLatin1Char('.')));
}
BENCHMARK(BM_FormatSingle);

// A window on a port double in a folder of its own, found and sampling no more: only the lines
// handed to it do anything.
struct BenchWindow {
    QTemporaryDir dir;
    std::unique_ptr<window::FormTellavo1> w;
    BenchWindow()
    {
        window::Environment env;
        env.executablePath = QDir(dir.path()).filePath(QStringLiteral("bench"));
        env.exitQuestion = [](QWidget *) { return QMessageBox::No; };
        env.noResponseQuestion = [](QWidget *) { return QMessageBox::Yes; };
        env.exitProgram = [] {};
        env.saveProblem = [](QWidget *, const QString &) {};
        w = std::make_unique<window::FormTellavo1>(std::make_unique<FakePort>(), std::move(env));
        for (QTimer *t : {w->Timer1, w->TimerCom, w->Timer2, w->StTimer})
            t->stop();
        w->show();
        QApplication::processEvents();
    }
};

std::vector<QString> replyLines(bool values)
{
    std::vector<QString> out;
    for (int i = 0; i < 400; ++i)
        out.push_back(values ? QStringLiteral("PV0%1=%2.%3").arg(i & 1 ? 1 : 4).arg(10 + i / 10).arg(i % 10)
                             : QStringLiteral("OK %1").arg(i));
    return out;
}

// range(0): 1 for value lines, 0 for lines that only reach the status line;
// range(1): 1 to let the window paint after every line, as a slow line gives it time to.
void BM_HandleReply(benchmark::State &state)
{
    BenchWindow bw;
    const auto lines = replyLines(state.range(0) != 0);
    const bool paint = state.range(1) != 0;
    std::size_t i = 0;
    for (auto _ : state) {
        bw.w->HandleReply(lines[i++ % lines.size()]);
        if (paint)
            QApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(state.range(0) ? "value" : "status-only") + (paint ? "+paint" : ""));
}
BENCHMARK(BM_HandleReply)->ArgsProduct({{1, 0}, {0, 1}});

// The whole receive event on the port double: bytes waiting, one onComm, lines out.
void BM_ReceiveEvent(benchmark::State &state)
{
    BenchWindow bw;
    auto *port = static_cast<FakePort *>(bw.w->MSComm1.get());
    port->setInputLen(1); // as the search leaves it
    const QByteArray bytes = valueLines(state.range(0));
    for (auto _ : state)
        port->receive(bytes);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ReceiveEvent)->Arg(12)->Arg(4096);

// What a sample costs the screen: the sample cycle turns the window off and on again around the
// value query.
void BM_SampleCycleRepaint(benchmark::State &state)
{
    BenchWindow bw;
    bw.w->frmTemp[1]->setEnabled(true); // as once the device is found
    QApplication::processEvents();
    for (auto _ : state) {
        bw.w->setWindowEnabled(false);
        QApplication::processEvents();
        bw.w->setWindowEnabled(true);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SampleCycleRepaint);

// The sample clock's tick as the status line shows it, once a second.
void BM_StatusTickRepaint(benchmark::State &state)
{
    BenchWindow bw;
    int n = 0;
    for (auto _ : state) {
        bw.w->lblStatus->setText(QStringLiteral("STime:2 STimer:") + QString::number(n++ & 1));
        QApplication::processEvents();
    }
}
BENCHMARK(BM_StatusTickRepaint);

} // namespace

int main(int argc, char **argv)
{
    // Widgets without a display: the offscreen platform still lays out and paints.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
