#pragma once
// The Announcements singleton over the announcement service, the update service and the
// store's last seen version.
#include "qml_announcements.h"

class StorageService;
class UpdateService;

class LiveAnnouncements : public AnnouncementsFacade {
    Q_OBJECT
public:
    LiveAnnouncements(AnnouncementService& announcements, UpdateService& update, StorageService& storage,
                      QObject* parent = nullptr);

    // The running version; the package's when unset.
    std::function<QString()> versionOverride;

protected:
    QCoro::Task<> sendShown(Announcement announcement) override;
    QCoro::Task<> sendClick(Announcement announcement, AnnouncementAction action) override;
    QCoro::Task<> sendDismiss(Announcement announcement) override;
    QCoro::Task<bool> pollForUpdate() override;
    QString runningVersion() const override;
    QCoro::Task<QString> readLastSeenVersion() override;
    QCoro::Task<> writeLastSeenVersion(QString version) override;
    QString manifestChangelog() const override;

private:
    void follow();
    AnnouncementService& m_announcements;
    UpdateService& m_update;
    StorageService& m_storage;
};
