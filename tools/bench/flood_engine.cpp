// Engine stand-in for the log flood: prints COUNT engine lines to stderr as fast as it can,
// gathered into writes of up to 64 KiB as a buffered logger does (so the figures tell the
// reader's pace, not the stand-in's own system calls), and records how long its writes were
// held up by a full pipe. With LINES_PER_S it keeps that pace instead: every millisecond the
// lines of that slice, as an engine under steady traffic prints them. The figures go to
// STATS_FILE (not to its output, which the reader counts).
//   flood_engine COUNT STATS_FILE [LINES_PER_S]
#include <QByteArrayList>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <unistd.h>

#include "bench_lines.h"

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: flood_engine COUNT STATS_FILE\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    QByteArrayList lines;
    for (const QString& l : benchlines::realisticMix(4096, 7)) lines << (l + QLatin1Char('\n')).toUtf8();
    using clock = std::chrono::steady_clock;
    constexpr qsizetype kWriteSize = 64 * 1024;
    const auto begin = clock::now();
    double longestMs = 0, heldMs = 0;
    long held = 0;
    QByteArray buffer;
    buffer.reserve(kWriteSize);
    const auto writeOut = [&]() {
        const auto t0 = clock::now();
        const char* p = buffer.constData();
        qsizetype left = buffer.size();
        while (left > 0) {
            const ssize_t w = ::write(2, p, size_t(left));
            if (w <= 0) return false;
            p += w;
            left -= w;
        }
        buffer.resize(0);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        if (ms > 1.0) {
            ++held;
            heldMs += ms;
        }
        longestMs = std::max(longestMs, ms);
        return true;
    };
    const long pace = argc > 3 ? std::atol(argv[3]) : 0;
    constexpr auto kSlice = std::chrono::milliseconds(1);
    const long perSlice = pace > 0 ? std::max(1L, pace / 1000) : count;
    auto sliceEnd = begin;
    for (long n = 0; n < count;) {
        const long sliceLast = std::min(count, n + perSlice);
        for (; n < sliceLast; ++n) {
            const QByteArray& line = lines.at(n % lines.size());
            if (buffer.size() + line.size() > kWriteSize && !writeOut()) return 1;
            buffer += line;
        }
        if (pace <= 0) continue;
        // The slice's lines leave now; the next slice begins on the schedule, not after a held write.
        if (!buffer.isEmpty() && !writeOut()) return 1;
        sliceEnd += kSlice;
        std::this_thread::sleep_until(sliceEnd);
    }
    if (!buffer.isEmpty() && !writeOut()) return 1;
    const double totalS = std::chrono::duration<double>(clock::now() - begin).count();
    QFile stats(QString::fromLocal8Bit(argv[2]));
    if (!stats.open(QIODevice::WriteOnly)) return 1;
    stats.write(QStringLiteral("lines %1\nseconds %2\nlongest_write_ms %3\nwrites_held_over_1ms %4\nheld_ms %5\n")
                    .arg(count).arg(totalS, 0, 'f', 4).arg(longestMs, 0, 'f', 2).arg(held).arg(heldMs, 0, 'f', 1)
                    .toUtf8());
    return 0;
}
