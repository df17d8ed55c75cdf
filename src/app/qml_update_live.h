#pragma once
// The Update singleton over the update service: the offer follows the service, the banner's
// silent update and the reinstall for all users run the install flow.
#include <QCoroTask>
#include <functional>
#include <memory>

#include "qml_update.h"
#include "qml_update_flow.h"

class Clock;
class StorageService;
class UpdateService;

class LiveUpdate : public UpdateFacade {
    Q_OBJECT
public:
    LiveUpdate(UpdateService& update, StorageService& storage, TrackEvent track, Clock& clock, QObject* parent = nullptr);
    ~LiveUpdate() override;

    void dismiss() override;
    void startUpdate() override;
    void reinstallForAllUsers() override;

    // Gets the client out of the installer's way (shutdownForInstaller over the window);
    // nothing when unset.
    std::function<QCoro::Task<>()> shutdown;
    // A download service for one run; the default uses the built-in hosts.
    std::function<std::unique_ptr<InstallerDownloadService>()> makeDownloader;
    // The site's address for the download page; the built-in one when unset.
    std::function<QString()> siteBase;
    // The SID of the account that started the client; none when it is not known.
    std::function<std::optional<QString>()> launchingUserSid;
    // The machine-wide install entry, read before and after a reinstall.
    std::function<AllUsersInstallSnapshot()> readInstall;

    QCoro::Task<> silentUpdate();
    // Ends after the outcome was shown; nothing while a run is on.
    QCoro::Task<> reinstall();

protected:
    QString webBase() const override;

private:
    void follow();
    std::optional<QString> oldUserSid();

    UpdateService& m_update;
    StorageService& m_storage;
    TrackEvent m_track;
    Clock& m_clock;
    std::unique_ptr<InstallerDownloadService> m_downloader; // the banner's, made with it
    bool m_reinstallRunning = false;
};
