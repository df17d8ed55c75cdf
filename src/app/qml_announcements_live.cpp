/*
 * Feeds the announcements facade from three services. A listener on the announcement service works
 * out anew what is shown, and reports and dismissals go back to that same service. The update
 * service supplies the newest version and the changelog, and the storage keeps the last seen
 * version. Errors of the update poll and of the storage calls end here: they are handed to
 * swallowed() and the caller gets an ordinary answer.
 */
#include "qml_announcements_live.h"

#include "core/swallowed.h"
#include "storage/storage_service.h"
#include "update/update_service.h"

LiveAnnouncements::LiveAnnouncements(AnnouncementService& announcements, UpdateService& update, StorageService& storage,
                                     QObject* parent)
    : AnnouncementsFacade(parent), m_announcements(announcements), m_update(update), m_storage(storage)
{
    m_announcements.addListener([this] { follow(); }, this);
    // Fills in the announcement the service already holds, without waiting for a change.
    follow();
}

void LiveAnnouncements::follow()
{
    const std::optional<Announcement>& current = m_announcements.announcement();
    // A rejected announcement becomes nullopt, so one already on display is taken down once its id
    // counts as dismissed.
    setShown(shouldShowAnnouncement(current, m_announcements.dismissedIds()) ? current : std::nullopt);
}

QCoro::Task<> LiveAnnouncements::sendShown(Announcement announcement) { return m_announcements.reportShown(announcement); }

QCoro::Task<> LiveAnnouncements::sendClick(Announcement announcement, AnnouncementAction action)
{
    return m_announcements.reportClick(announcement, action);
}

QCoro::Task<> LiveAnnouncements::sendDismiss(Announcement announcement) { return m_announcements.dismiss(announcement); }

QCoro::Task<bool> LiveAnnouncements::pollForUpdate()
{
    try {
        co_await m_update.pollNow();
    } catch (...) {
        swallowed(QStringLiteral("объявление: проверка обновления"), std::current_exception());
    }
    // Read after a failed poll too: whatever result the service holds still decides, and no result
    // means false.
    const auto& result = m_update.lastResult();
    co_return result && UpdateCheckResult::versionGreater(result->latest, runningVersion());
}

QString LiveAnnouncements::runningVersion() const
{
    return versionOverride ? versionOverride() : AnnouncementsFacade::runningVersion();
}

QCoro::Task<QString> LiveAnnouncements::readLastSeenVersion()
{
    try {
        const std::optional<QString> stored = co_await m_storage.readLastSeenVersion();
        // Nothing stored and a failed read both come out as an empty string, so the caller cannot
        // tell them apart.
        co_return stored.value_or(QString());
    } catch (...) {
        swallowed(QStringLiteral("что нового: чтение версии"), std::current_exception());
    }
    co_return QString();
}

QCoro::Task<> LiveAnnouncements::writeLastSeenVersion(QString version)
{
    try {
        co_await m_storage.writeLastSeenVersion(version);
    } catch (...) {
        swallowed(QStringLiteral("что нового: запись версии"), std::current_exception());
    }
}

QString LiveAnnouncements::manifestChangelog() const
{
    const auto& result = m_update.lastResult();
    return result ? result->changelogRu : QString();
}
