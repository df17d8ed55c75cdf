#pragma once
// What the update banner and the reinstall dialog see: the offer of the last manifest, the
// banner's phase with the download's progress, and the calls they make. The live subclass
// runs the install flow over the update service; the gallery and the tests provide a fake.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "update/installer_download_service.h"

class QQmlEngine;
class QJSEngine;

// Megabytes of 1,048,576 bytes: one decimal below 10, none from 10 up, then " МБ".
QString megabytesText(qint64 bytes);
// The banner's progress line of a download.
QString bannerProgressLine(const DownloadStatus& status);
// The reinstall dialog's line: after the start, before the first byte, or with bytes.
QString reinstallProgressLine(const DownloadStatus& status, bool launched);


class UpdateFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Update)
    QML_SINGLETON
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY offerChanged)
    // Newer, not dismissed: the home screen's banner shows.
    Q_PROPERTY(bool showBanner READ showBanner NOTIFY offerChanged)
    Q_PROPERTY(QString latest READ latest NOTIFY offerChanged)
    Q_PROPERTY(QString changelog READ changelog NOTIFY offerChanged)
    Q_PROPERTY(bool hasInstaller READ hasInstaller NOTIFY offerChanged)
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY offerChanged)
    Q_PROPERTY(bool needsAdmin READ needsAdmin NOTIFY offerChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString progressLine READ progressLine NOTIFY progressChanged)
    // 0 while the size is not known: the bar then runs indeterminate.
    Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)
    // The reinstall for all users: its dialog is open, its line and bar.
    Q_PROPERTY(bool reinstalling READ reinstalling NOTIFY reinstallChanged)
    Q_PROPERTY(QString reinstallLine READ reinstallLine NOTIFY reinstallChanged)
    Q_PROPERTY(double reinstallFraction READ reinstallFraction NOTIFY reinstallChanged)
public:
    enum Phase { Idle, Downloading, Installing };
    Q_ENUM(Phase)

    struct Offer {
        bool hasResult = false;
        bool showBanner = false;
        QString latest;
        QString changelog;
        bool hasInstaller = false;
        bool canDownload = false;
        bool needsAdmin = false;
        bool operator==(const Offer&) const = default;
    };

    static UpdateFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(UpdateFacade* instance);
    static UpdateFacade* instance();

    bool hasResult() const { return m_offer.hasResult; }
    bool showBanner() const { return m_offer.showBanner; }
    QString latest() const { return m_offer.latest; }
    QString changelog() const { return m_offer.changelog; }
    bool hasInstaller() const { return m_offer.hasInstaller; }
    bool canDownload() const { return m_offer.canDownload; }
    bool needsAdmin() const { return m_offer.needsAdmin; }
    Phase phase() const { return m_phase; }
    QString progressLine() const;
    double fraction() const { return m_status.fraction; }
    bool reinstalling() const { return m_reinstalling; }
    QString reinstallLine() const;
    double reinstallFraction() const;

    // "Позже": the offered version stays hidden until a newer one.
    Q_INVOKABLE virtual void dismiss() {}
    // "Обновить": the silent update; an error comes back as a snack bar.
    Q_INVOKABLE virtual void startUpdate() {}
    // The site's download page in the browser, or its address on the clipboard.
    Q_INVOKABLE void openDownloadPage();
    // The download page: "/download/ru" on the site's host.
    QUrl downloadPageUrl() const;
    // The current release machine-wide, with the elevated start on.
    Q_INVOKABLE virtual void reinstallForAllUsers() {}

    static constexpr const char* kDownloadPagePath = "/download/ru";
    static constexpr const char* kDownloadAction = "Скачать с сайта";

signals:
    void offerChanged();
    void phaseChanged();
    void progressChanged();
    void reinstallChanged();
    // A snack bar: withDownload adds "Скачать с сайта" and keeps it until acted on or closed.
    void snack(const QString& text, int durationMs, bool withDownload);

protected:
    // Made only as the live, the inert or a fake subclass; QML takes the provided instance.
    explicit UpdateFacade(QObject* parent = nullptr) : QObject(parent) {}
    // The site's address; the system's opener and clipboard. The fake records instead.
    virtual QString webBase() const { return QStringLiteral("https://trevalune.app"); }
    virtual bool openExternally(const QUrl& url);
    virtual void copyText(const QString& text);
    void setOffer(const Offer& offer);
    void setPhase(Phase phase);
    void setStatus(const DownloadStatus& status);
    void setReinstall(bool open, const DownloadStatus& status, bool launched);
    // Emits snack() and shows it at the bottom of the window; its download action opens the page.
    void showSnack(const QString& text, int durationMs, bool withDownload);

private:
    Offer m_offer;
    Phase m_phase = Phase::Idle;
    DownloadStatus m_status;
    bool m_reinstalling = false;
    DownloadStatus m_reinstallStatus;
    bool m_launched = false;
};
