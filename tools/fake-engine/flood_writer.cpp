/*
 * Writes a large number of log lines straight to a file descriptor, at full speed or at a set
 * rate, and measures how long the writes were held up. writeFlood() gathers lines into buffers of
 * about 64 KiB, sends each under the optional output lock and returns its figures as FloodStats.
 * text() and parse() carry those figures through a small file of "key value" lines, so their keys
 * must stay in step.
 */
#include "flood_writer.h"

#include <QList>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

QByteArray FloodStats::text() const
{
    return QStringLiteral("lines %1\nseconds %2\nlongest_write_ms %3\nfull_pipe_writes %4\nfull_pipe_ms %5\nwritten %6\n")
        .arg(lines)
        .arg(seconds, 0, 'f', 4)
        .arg(longestWriteMs, 0, 'f', 2)
        .arg(fullWrites)
        .arg(fullMs, 0, 'f', 1)
        .arg(written ? 1 : 0)
        .toUtf8();
}

FloodStats FloodStats::parse(const QByteArray& text)
{
    FloodStats s;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> kv = line.split(' ');
        // Skips anything that is not exactly a key and a value, including the empty piece after
        // the last newline. Keys that are missing keep their defaults.
        if (kv.size() != 2) continue;
        if (kv[0] == "lines") s.lines = kv[1].toLong();
        else if (kv[0] == "seconds") s.seconds = kv[1].toDouble();
        else if (kv[0] == "longest_write_ms") s.longestWriteMs = kv[1].toDouble();
        else if (kv[0] == "full_pipe_ms") s.fullMs = kv[1].toDouble();
        else if (kv[0] == "full_pipe_writes") s.fullWrites = kv[1].toLong();
        else if (kv[0] == "written") s.written = kv[1] == "1";
    }
    return s;
}

// Repeats the lines in turn until count is reached, and stops at the first failed write with
// written false. The line count then includes lines that were buffered but never got out.
FloodStats writeFlood(int fd, const QByteArrayList& lines, long count, long linesPerS, std::mutex* outputLock)
{
    using clock = std::chrono::steady_clock;
    constexpr qsizetype kWriteSize = 64 * 1024;
    FloodStats stats;
    if (lines.isEmpty()) return stats;
    QByteArray buffer;
    buffer.reserve(kWriteSize);
    // The pipe's size; -1 when the output is no pipe, which never fills.
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    const auto writeOut = [&]() {
        std::unique_lock<std::mutex> lock;
        // Held for the whole buffer, so no log line can land inside it. It is taken before the
        // clock starts, so waiting for the lock does not count as write time.
        if (outputLock) lock = std::unique_lock<std::mutex>(*outputLock);
        int queued = 0;
        // The write will have to wait for the reader if it does not fit in what is left: with a
        // 65536 byte pipe, 40000 queued and 30000 to write, 70000 is too much.
        const bool full = capacity > 0 && ioctl(fd, FIONREAD, &queued) == 0 && queued + buffer.size() > capacity;
        const auto t0 = clock::now();
        const char* p = buffer.constData();
        qsizetype left = buffer.size();
        while (left > 0) {
            // A write may take only part of the buffer, so the loop carries on from where it
            // stopped.
            const ssize_t w = ::write(fd, p, size_t(left));
            if (w <= 0) return false;
            p += w;
            left -= w;
        }
        buffer.resize(0);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        if (full) {
            ++stats.fullWrites;
            stats.fullMs += ms;
        }
        stats.longestWriteMs = std::max(stats.longestWriteMs, ms);
        return true;
    };
    const auto begin = clock::now();
    constexpr auto kSlice = std::chrono::milliseconds(1);
    // Lines for each millisecond: 50000 per second gives 50, and never less than one, so that
    // every slice moves on. Without a rate the whole count is a single slice.
    const long perSlice = linesPerS > 0 ? std::max(1L, linesPerS / 1000) : count;
    auto sliceEnd = begin;
    long n = 0;
    const auto finish = [&](bool written) {
        stats.lines = n;
        stats.written = written;
        stats.seconds = std::chrono::duration<double>(clock::now() - begin).count();
        return stats;
    };
    while (n < count) {
        const long sliceLast = std::min(count, n + perSlice);
        for (; n < sliceLast; ++n) {
            const QByteArray& line = lines.at(n % lines.size());
            // Sent before the line is added, so the buffer passes 64 KiB only when a single line
            // is longer than that.
            if (buffer.size() + line.size() > kWriteSize && !writeOut()) return finish(false);
            buffer += line;
        }
        if (linesPerS <= 0) continue;
        // The slice's lines leave now; the next slice begins on the schedule, not after a held write.
        if (!buffer.isEmpty() && !writeOut()) return finish(false);
        // Advances from the previous deadline, not from the current time. After a write held for 5
        // ms the next sleeps return at once until the schedule is caught up.
        sliceEnd += kSlice;
        std::this_thread::sleep_until(sliceEnd);
    }
    // Without a rate the last partly filled buffer is still waiting here.
    if (!buffer.isEmpty() && !writeOut()) return finish(false);
    return finish(true);
}
