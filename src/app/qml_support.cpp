#include "qml_support.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QQmlEngine>
#include <QUrl>
#include <cmath>

#include "qml_singleton.h"
#include "support/support_video.h"

SupportFacade* SupportFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<SupportFacade>(); }
void SupportFacade::provide(SupportFacade* instance) { qmlsingleton::provided<SupportFacade>() = instance; }
SupportFacade* SupportFacade::instance() { return qmlsingleton::provided<SupportFacade>(); }

QString SupportFacade::formatSupportTime(const QDateTime& local, const QDateTime& nowLocal)
{
    const QString clock = local.toString(QStringLiteral("HH:mm"));
    if (local.date() == nowLocal.date()) return clock;
    return local.toString(QStringLiteral("dd.MM")) + QLatin1Char(' ') + clock;
}

QString SupportFacade::pendingCaption(const std::optional<QString>& holdReason)
{
    if (holdReason && !holdReason->isEmpty()) return QStringLiteral("Ждёт отправки. ") + *holdReason;
    return QStringLiteral("Ждёт отправки — уйдёт само, как только появится связь");
}

QString SupportFacade::sizeLabel(qint64 bytes)
{
    if (bytes >= 1048576) return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" МБ");
    if (bytes >= 1024) return QString::number(std::llround(double(bytes) / 1024.0)) + QStringLiteral(" КБ");
    return QString::number(bytes) + QStringLiteral(" Б");
}

QString SupportFacade::fileFilter(FileKind kind)
{
    if (kind == FileKind::video) return QStringLiteral("Видео (*.mp4 *.mov *.m4v *.webm *.mkv)");
    return QStringLiteral("Изображение или PDF (*.png *.jpg *.jpeg *.webp *.heic *.pdf)");
}

std::optional<qint64> SupportFacade::videoDuration(const QString& path) { return videoDurationMs(path); }

bool SupportFacade::openExternal(const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }

void SupportFacade::openTelegram()
{
    reportTelegramOpened();
    openExternal(telegramUrl());
}

std::optional<SupportThread> SupportFacade::thread(const QString& threadId) const
{
    for (const SupportThread& t : m_threads)
        if (t.threadId == threadId) return t;
    return std::nullopt;
}

void SupportFacade::setState(const State& s)
{
    m_threads = s.threads;
    m_threadsLoaded = s.threadsLoaded;
    m_unreachable = s.unreachable;
    m_busy = s.busy;
    m_outbox = s.outbox;
    m_holdReason = s.holdReason;
    m_lastRejected = s.lastRejected;
    m_threadsModel.follow(m_threads, nowLocal());
    m_pendingModel.follow(m_outbox, m_holdReason);
    emit changed();
}
