#include <QTemporaryDir>
#include <QTest>

#include "core/swallowed.h"
#include "engines/day_log_writer.h"
#include "privacy/report_redaction.h"

namespace {

// Engine lines with what the disk must not get: a host, an address, a share link.
QStringList engineLines(int count, int from = 0)
{
    QStringList lines;
    for (int i = from; i < from + count; ++i)
        lines << QStringLiteral("INFO[%1] [%2] outbound/vless[node-1]: outbound connection to host%1.example.com:443 via "
                                "203.0.113.%3 from vless://0b3f1c2e-5d4a-4e7b-9c1d-2a3b4c5d6e7f@198.51.100.4:443")
                     .arg(i)
                     .arg(1882335000 + i)
                     .arg(i % 250);
    return lines;
}

QString joinedLines(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines) text += line + u'\n';
    return text;
}

struct SwallowedLines {
    QStringList lines;
    SwallowedLines()
    {
        setSwallowedSink([this](const QString& l) { lines << l; });
    }
    ~SwallowedLines() { setSwallowedSink(nullptr); }
};

} // namespace

class DayLogWriterTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath(QStringLiteral("sing-box.log")); }
    std::unique_ptr<DayLogWriter> open()
    {
        auto file = std::make_unique<QFile>(path());
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) return nullptr;
        return std::make_unique<DayLogWriter>(std::move(file));
    }
    QString written() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void init() { QFile::remove(path()); }

    // Notes and batches of engine lines reach the file in the order they were written, the
    // engine lines in their redacted form; a sync hands all of it to the system.
    void writesInOrderRedacted()
    {
        auto writer = open();
        QVERIFY(writer);
        const QStringList first = engineLines(300), second = engineLines(300, 300);
        writer->addText(QStringLiteral("--- session start ---"));
        writer->addLines(first);
        writer->addText(QStringLiteral("[приложение] note between the batches"));
        writer->addLines(second);
        writer->sync();
        const QString expected = QStringLiteral("--- session start ---\n") + joinedLines(redactLogLinesOf(first))
            + QStringLiteral("[приложение] note between the batches\n") + joinedLines(redactLogLinesOf(second));
        QCOMPARE(written(), expected);
        QVERIFY(!written().contains(QStringLiteral("198.51.100.4")));
    }

    // Many batches and one of 48,000 lines: every line arrives once, in order, and ending
    // the writer without a sync still writes all of it.
    void aFloodLosesNothing()
    {
        QString expected;
        {
            auto writer = open();
            QVERIFY(writer);
            for (int batch = 0; batch < 60; ++batch) {
                const QStringList lines = engineLines(400, batch * 400);
                writer->addLines(lines);
                expected += joinedLines(redactLogLinesOf(lines));
            }
            const QStringList big = engineLines(48000, 24000);
            writer->addLines(big);
            expected += joinedLines(redactLogLinesOf(big));
        }
        QCOMPARE(written(), expected);
    }

    // A line the redaction cannot take is withheld, and the redaction's report reaches the
    // sink once.
    void aLineTheRedactionCannotTakeIsWithheldAndReported()
    {
        SwallowedLines swallowedLines;
        auto writer = open();
        QVERIFY(writer);
        const QString loneSurrogate = QStringLiteral("WARN[0001] broken ") + QChar(0xD800) + QStringLiteral(" text");
        writer->addLines({QStringLiteral("INFO[0000] before"), loneSurrogate, QStringLiteral("INFO[0002] after")});
        writer->sync();
        QCOMPARE(written(), QStringLiteral("INFO[0000] before\n") + redaction::kHidden + QStringLiteral("\nINFO[0002] after\n"));
        QCOMPARE(swallowedLines.lines.size(), 1);
        QVERIFY2(swallowedLines.lines.first().startsWith(QStringLiteral("[проглочено] маскирование текста")),
                 qPrintable(swallowedLines.lines.first()));
    }

private:
    static QStringList redactLogLinesOf(const QStringList& lines)
    {
        QStringList out;
        for (const QString& line : lines) out << redactLogLineForDisk(line);
        return out;
    }
};

QTEST_GUILESS_MAIN(DayLogWriterTest)
#include "test_day_log_writer.moc"
