// Engine stand-in for the flood's reference: prints COUNT engine lines of the realistic mix to
// stderr as the engine stand-in's flood does (flood_writer.h), into whatever reads it, and
// writes its figures to STATS_FILE (not to its output, which the reader counts). With
// LINES_PER_S it keeps that pace instead.
//   flood_engine COUNT STATS_FILE [LINES_PER_S]
#include <QByteArrayList>
#include <QFile>
#include <cstdio>
#include <cstdlib>

#include "bench_lines.h"
#include "flood_writer.h"

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: flood_engine COUNT STATS_FILE [LINES_PER_S]\n");
        return 2;
    }
    QByteArrayList lines;
    for (const QString& l : benchlines::realisticMix(4096, 7)) lines << (l + QLatin1Char('\n')).toUtf8();
    const FloodStats stats = writeFlood(2, lines, std::atol(argv[1]), argc > 3 ? std::atol(argv[3]) : 0);
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly) || out.write(stats.text()) < 0) return 1;
    return stats.written ? 0 : 1;
}
