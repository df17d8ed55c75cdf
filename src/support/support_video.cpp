#include "support/support_video.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

quint32 be32(const QByteArray& b, qsizetype at)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8)
           | quint32(quint8(b[at + 3]));
}

quint64 be64(const QByteArray& b, qsizetype at) { return (quint64(be32(b, at)) << 32) | be32(b, at + 4); }

qint64 megabytesRounded(qint64 bytes) { return std::llround(double(bytes) / 1048576.0); }

} // namespace

bool attachmentFits(const QList<qint64>& chosenSizes, qint64 newSize)
{
    qint64 total = newSize;
    for (qint64 s : chosenSizes) total += s;
    return total <= kSupportAttachmentsMaxBytes;
}

VideoCheck checkVideo(int videosInMessage, qint64 sizeBytes, std::optional<qint64> durationMs, int videosSentToday)
{
    VideoCheck v;
    if (videosInMessage > 0) {
        v.message = QStringLiteral("В одно сообщение можно приложить одно видео. Отправьте это, а следующее — отдельным сообщением.");
        return v;
    }
    if (videosSentToday > kSupportVideosPerDay - 1) {
        v.message = QStringLiteral("Сегодня уже отправлено пять видео. Следующее можно будет отправить завтра — а пока опишите "
                                   "словами, мы разберёмся.");
        return v;
    }
    if (sizeBytes > kSupportVideoMaxBytes) {
        v.message = QStringLiteral("Видео весит ") + QString::number(megabytesRounded(sizeBytes)) + QStringLiteral(" МБ, а можно до ")
                    + QString::number(kSupportVideoMaxBytes / 1048576)
                    + QStringLiteral(" МБ. Запишите покороче или уменьшите качество.");
        return v;
    }
    if (!durationMs) {
        v.ok = true;
        v.warning = QStringLiteral("Длительность проверить не удалось. Если видео длиннее минуты, оно не отправится.");
        return v;
    }
    v.durationMs = durationMs;
    if (*durationMs <= kSupportVideoMaxMs) {
        v.ok = true;
        return v;
    }
    v.message = QStringLiteral("Видео длиннее минуты (") + formatVideoDuration(*durationMs)
                + QStringLiteral("). Запишите покороче — обычно хватает 20–30 секунд.");
    return v;
}

std::optional<QString> videoSizeHint(qint64 sizeBytes)
{
    if (sizeBytes < kSupportVideoHintBytes) return std::nullopt;
    return QStringLiteral("Видео весит ") + QString::number(megabytesRounded(sizeBytes))
           + QStringLiteral(" МБ. На медленном интернете отправка займёт несколько минут — если можно, запишите покороче.");
}

QString formatVideoDuration(qint64 durationMs)
{
    const qint64 total = durationMs / 1000;
    const qint64 m = total / 60;
    const qint64 s = total % 60;
    if (m == 0) return QString::number(s) + QStringLiteral(" с");
    return QString::number(m) + QStringLiteral(" мин ") + QString::number(s) + QStringLiteral(" с");
}

std::optional<qint64> parseMvhdDuration(const QByteArray& box)
{
    if (box.size() < 20) return std::nullopt;
    const int version = quint8(box[8]);
    quint64 scale = 0;
    quint64 duration = 0;
    if (version == 0) {
        if (box.size() < 32) return std::nullopt;
        scale = be32(box, 20);
        duration = be32(box, 24);
    } else if (version == 1) {
        if (box.size() < 44) return std::nullopt;
        scale = be32(box, 28);
        duration = be64(box, 32);
    } else {
        return std::nullopt;
    }
    if (scale == 0) return std::nullopt;
    const long double ms = (long double)duration * 1000.0L / (long double)scale;
    if (ms > (long double)std::numeric_limits<qint64>::max()) return std::nullopt;
    return qint64(std::llroundl(ms));
}

std::optional<qint64> mvhdInside(const QByteArray& moov)
{
    qsizetype offset = 0;
    while (offset + 8 <= moov.size()) {
        const quint32 size = be32(moov, offset);
        if (size < 8) return std::nullopt;
        if (qint64(size) > moov.size() - offset) return std::nullopt;
        if (moov.mid(offset + 4, 4) == "mvhd") return parseMvhdDuration(moov.mid(offset, size));
        offset += size;
    }
    return std::nullopt;
}

std::optional<qint64> videoDurationMs(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const quint64 length = quint64(std::max<qint64>(0, file.size()));
    quint64 position = 0;
    while (position + 8 <= length) {
        if (!file.seek(qint64(position))) return std::nullopt;
        const QByteArray head = file.read(8);
        if (head.size() < 8) return std::nullopt;
        quint64 size = be32(head, 0);
        quint64 header = 8;
        if (size == 1) {
            const QByteArray wide = file.read(8);
            if (wide.size() < 8) return std::nullopt;
            size = be64(wide, 0);
            header = 16;
        } else if (size == 0) {
            size = length - position;
        }
        if (size < header) return std::nullopt;
        if (head.mid(4, 4) == "moov") {
            if (!file.seek(qint64(position + header))) return std::nullopt;
            const quint64 body = size - header;
            const QByteArray bytes = file.read(qint64(std::min<quint64>(body, quint64(kSupportMoovReadBytes))));
            return mvhdInside(bytes);
        }
        if (size > length - position) return std::nullopt; // runs past the end: no "moov" after it
        position += size;
    }
    return std::nullopt;
}

QList<qint64> parseVideoLog(const std::optional<QString>& text)
{
    QList<qint64> out;
    if (!text || text->isEmpty()) return out;
    for (const QString& piece : text->split(QLatin1Char(','))) {
        bool ok = false;
        const qint64 v = piece.trimmed().toLongLong(&ok);
        if (ok && v > 0) out.append(v);
    }
    return out;
}

QString formatVideoLog(const QList<qint64>& times)
{
    QStringList parts;
    for (qint64 t : times) parts.append(QString::number(t));
    return parts.join(QLatin1Char(','));
}
