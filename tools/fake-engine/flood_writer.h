#pragma once
// An engine printing lines as fast as it can, or at a steady pace, the way a buffered logger
// does: the lines gathered into writes of up to 64 KiB. A write that finds the pipe too full
// to take it waits for the reader: those writes are counted and timed, apart from the time a
// write takes anyway (a busy machine may hold any thread up for a while).
#include <QByteArray>
#include <QByteArrayList>
#include <mutex>

struct FloodStats {
    long lines = 0;
    double seconds = 0, longestWriteMs = 0;
    long fullWrites = 0;   // writes that found no room in the pipe: the reader held them up
    double fullMs = 0;     // the time those writes took
    bool written = false; // false when a write failed

    QByteArray text() const;
    static FloodStats parse(const QByteArray& text);
};

// Writes `count` lines to `fd`, going round `lines` (each with its "\n"). With `linesPerS`
// above 0, every millisecond the lines of that slice leave at once and the next slice waits
// for its time, as an engine under steady traffic prints them. `outputLock`, when given, is
// held around each write, so that other writers' lines never land inside one.
FloodStats writeFlood(int fd, const QByteArrayList& lines, long count, long linesPerS, std::mutex* outputLock = nullptr);
