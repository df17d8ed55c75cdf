#pragma once
// What the screens see of the services: one QML singleton per service, each holding the
// values screens bind to, with one change signal per value, and the calls screens make.
// The composition root provides the live instances (live_services.*) before the QML engine
// loads; the gallery and the screen tests provide fakes of the same types.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The account: whether someone is signed in, as whom, where the subscription stands, and
// the account calls the home screen makes.
class AuthFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Auth)
    QML_SINGLETON
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY statusChanged)
    Q_PROPERTY(QString accountName READ accountName NOTIFY accountNameChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)
    // Empty without a user; else username, emailVerified, unreadNotifications, trialUsed,
    // canClaimTrial, canAttachReferrer, state ("active", "none", "expired", "unknown") and,
    // when set, firstName, email, subscriptionStatus, plan, expires, days (whole days until
    // the expiry) and expiredOn (the local end date "05.03.2025" of the notice or the expiry).
    Q_PROPERTY(QVariantMap user READ user NOTIFY userChanged)
    // What the subscription answer's headers said: text, buttonText, buttonLink, webPageUrl
    // when set, and blocked; empty without a notice.
    Q_PROPERTY(QVariantMap notice READ notice NOTIFY noticeChanged)
    // Unread support answers over all threads.
    Q_PROPERTY(int supportUnread READ supportUnread NOTIFY supportUnreadChanged)
public:
    // Booting until the stored session has been read.
    enum Status { Booting, SignedOut, AwaitingSecondFactor, SignedIn };
    Q_ENUM(Status)

    static AuthFacade* create(QQmlEngine*, QJSEngine*);
    // The instance every QML engine of this process gets; the caller keeps ownership.
    static void provide(AuthFacade* instance);
    static AuthFacade* instance();

    Status status() const { return m_status; }
    bool signedIn() const { return m_status == Status::SignedIn; }
    QString accountName() const { return m_accountName; }
    bool signingOut() const { return m_signingOut; }
    QVariantMap user() const { return m_user; }
    QVariantMap notice() const { return m_notice; }
    int supportUnread() const { return m_supportUnread; }

    // Signs in; gives the text to show when it failed, empty on success.
    virtual QCoro::Task<QString> signIn(QString username, QString password);
    Q_INVOKABLE virtual void signOut() {}

    // Links a server sent are opened only when they are https with a host.
    Q_INVOKABLE static bool mayOpen(const QString& link);
    // Opens the link outside when it may be opened; false when refused or failed.
    Q_INVOKABLE bool openLink(const QString& link);
    // The web account at the path, signed in by a one-time handoff; not awaited.
    Q_INVOKABLE virtual void openWebViaHandoff(const QString& path) {}

    // The account calls; each answers a GateResult (ok, auth with code and message, network).
    virtual QCoro::Task<QVariantMap> claimTrial();
    virtual QCoro::Task<QVariantMap> refresh();
    virtual QCoro::Task<QVariantMap> resendVerificationEmail();
    // ok carries "message" when the backend gave one; auth and network as above.
    virtual QCoro::Task<QVariantMap> joinFamily(QString code);
    // ok with "accepted" (bool), "reason" and "message" of the answer.
    virtual QCoro::Task<QVariantMap> attachReferrer(QString code);
    virtual QCoro::Task<QVariantMap> refreshUser();

    // The invitation codes kept from before the sign-in, and whether a session token is set.
    virtual bool hasToken() const { return signedIn(); }
    virtual QCoro::Task<QString> pendingFamilyCode();
    virtual QCoro::Task<> clearPendingFamilyCode();
    virtual QCoro::Task<QString> pendingRefCode();
    virtual QCoro::Task<> clearPendingRefCode();

signals:
    void statusChanged();
    void accountNameChanged();
    void signingOutChanged();
    void userChanged();
    void noticeChanged();
    void supportUnreadChanged();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit AuthFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setStatus(Status status);
    void setAccountName(const QString& name);
    void setSigningOut(bool on);
    void setUserValue(const QVariantMap& user);
    void setNoticeValue(const QVariantMap& notice);
    void setSupportUnreadValue(int count);
    // The system's opener; the fake records instead.
    virtual bool openExternally(const QUrl& url);

private:
    Status m_status = Status::Booting;
    QString m_accountName;
    bool m_signingOut = false;
    QVariantMap m_user;
    QVariantMap m_notice;
    int m_supportUnread = 0;
};

// The connection as the home screen shows it: status, the connecting phase, the failure
// flags of the error cards, the indicators, the one-off events, and the calls.
class VpnFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Vpn)
    QML_SINGLETON
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool active READ active NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool proxyMode READ proxyMode NOTIFY proxyModeChanged)
    // Ticks every second while connected; only bindings on it re-evaluate.
    Q_PROPERTY(int uptimeSeconds READ uptimeSeconds NOTIFY uptimeSecondsChanged)
    Q_PROPERTY(Phase connectingPhase READ connectingPhase NOTIFY connectingChanged)
    Q_PROPERTY(QString pendingSwitchLabel READ pendingSwitchLabel NOTIFY connectingChanged)
    // Connecting for more than 18 s.
    Q_PROPERTY(bool slowConnecting READ slowConnecting NOTIFY connectingChanged)
    // "Подключено через «name»" for a channel with a user-facing name, else "Подключено".
    Q_PROPERTY(QString connectedTitle READ connectedTitle NOTIFY indicatorsChanged)
    Q_PROPERTY(bool hasRealTransport READ hasRealTransport NOTIFY indicatorsChanged)
    Q_PROPERTY(bool showsProxyIndicator READ showsProxyIndicator NOTIFY indicatorsChanged)
    Q_PROPERTY(bool tlsFragmentOff READ tlsFragmentOff NOTIFY indicatorsChanged)
    // The country the next countries connect goes to; empty for other profiles.
    Q_PROPERTY(QString pickedCountry READ pickedCountry NOTIFY indicatorsChanged)
    Q_PROPERTY(bool needsAdmin READ needsAdmin NOTIFY failureChanged)
    Q_PROPERTY(bool tlsFragmentUnsupported READ tlsFragmentUnsupported NOTIFY failureChanged)
    Q_PROPERTY(bool tlsFragmentSuggestionDismissed READ tlsFragmentSuggestionDismissed NOTIFY failureChanged)
    Q_PROPERTY(bool proxyFallbackSuggested READ proxyFallbackSuggested NOTIFY failureChanged)
    // The last attempt's engine ran, but the system proxy could not be pointed at it.
    Q_PROPERTY(bool systemProxyFailed READ systemProxyFailed NOTIFY failureChanged)
    Q_PROPERTY(QString deviceLimitMessage READ deviceLimitMessage NOTIFY deviceLimitMessageChanged)
public:
    enum Status { Disconnected, Connecting, Connected, Error };
    Q_ENUM(Status)
    enum Phase { Idle, TunnelStarting, ProbingServers, VerifyRetrying };
    Q_ENUM(Phase)

    // Everything the screen reads, set at once by the subclasses.
    struct State {
        Status status = Status::Disconnected;
        QString errorText;
        bool proxyMode = false;
        qint64 uptimeSeconds = 0;
        Phase connectingPhase = Phase::Idle;
        QString pendingSwitchLabel;
        bool slowConnecting = false;
        QString connectedTitle = QStringLiteral("Подключено");
        bool hasRealTransport = true;
        bool showsProxyIndicator = false;
        bool tlsFragmentOff = false;
        QString pickedCountry;
        bool needsAdmin = false;
        bool tlsFragmentUnsupported = false;
        bool tlsFragmentSuggestionDismissed = false;
        bool proxyFallbackSuggested = false;
        bool systemProxyFailed = false;
        QString deviceLimitMessage;
    };

    static VpnFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(VpnFacade* instance);
    static VpnFacade* instance();

    Status status() const { return m_s.status; }
    // Connected or connecting: the button then stops the tunnel.
    bool active() const { return m_s.status == Status::Connected || m_s.status == Status::Connecting; }
    QString errorText() const { return m_s.errorText; }
    bool proxyMode() const { return m_s.proxyMode; }
    int uptimeSeconds() const { return int(m_s.uptimeSeconds); }
    Phase connectingPhase() const { return m_s.connectingPhase; }
    QString pendingSwitchLabel() const { return m_s.pendingSwitchLabel; }
    bool slowConnecting() const { return m_s.slowConnecting; }
    QString connectedTitle() const { return m_s.connectedTitle; }
    bool hasRealTransport() const { return m_s.hasRealTransport; }
    bool showsProxyIndicator() const { return m_s.showsProxyIndicator; }
    bool tlsFragmentOff() const { return m_s.tlsFragmentOff; }
    QString pickedCountry() const { return m_s.pickedCountry; }
    bool needsAdmin() const { return m_s.needsAdmin; }
    bool tlsFragmentUnsupported() const { return m_s.tlsFragmentUnsupported; }
    bool tlsFragmentSuggestionDismissed() const { return m_s.tlsFragmentSuggestionDismissed; }
    bool proxyFallbackSuggested() const { return m_s.proxyFallbackSuggested; }
    bool systemProxyFailed() const { return m_s.systemProxyFailed; }
    QString deviceLimitMessage() const { return m_s.deviceLimitMessage; }

    // Not awaited; overlapping requests are the connection manager's business.
    Q_INVOKABLE virtual void connectVpn() {}
    Q_INVOKABLE virtual void disconnectVpn() {}
    // Disconnects when connected or connecting, else connects.
    Q_INVOKABLE void toggle();
    Q_INVOKABLE virtual void setProxyMode(bool on) {}
    Q_INVOKABLE virtual void dismissDeviceLimit() {}

signals:
    void statusChanged();
    void errorTextChanged();
    void proxyModeChanged();
    void uptimeSecondsChanged();
    void connectingChanged();
    void indicatorsChanged();
    void failureChanged();
    void deviceLimitMessageChanged();
    // The connection manager's one-off events.
    void staleConfig();
    void engineDied();
    void orphanProxyReverted();
    void failedOver(const QString& outboundTag);
    void profileSwitchFailed(const QString& label);
    void xhttpQuotaExhausted();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit VpnFacade(QObject* parent = nullptr) : QObject(parent) {}
    const State& state() const { return m_s; }
    // Takes the new state; each group's signal fires only when one of its values changed.
    void setState(const State& next);

private:
    State m_s;
};

// The user's settings: theme, language, automatic switching and split tunnelling.
class SettingsFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON
    Q_PROPERTY(ThemeMode themeMode READ themeMode NOTIFY themeModeChanged)
    // Empty: as the system.
    Q_PROPERTY(QString localeCode READ localeCode NOTIFY localeCodeChanged)
    Q_PROPERTY(bool autoSwitchMode READ autoSwitchMode NOTIFY autoSwitchModeChanged)
    Q_PROPERTY(SplitMode splitTunnelMode READ splitTunnelMode NOTIFY splitTunnelModeChanged)
    // The program list as typed; splitTunnelApps: its names, trimmed, empty lines dropped.
    Q_PROPERTY(QString splitTunnelAppsRaw READ splitTunnelAppsRaw NOTIFY splitTunnelAppsRawChanged)
    Q_PROPERTY(QStringList splitTunnelApps READ splitTunnelApps NOTIFY splitTunnelAppsRawChanged)
public:
    enum ThemeMode { System, Light, Dark };
    Q_ENUM(ThemeMode)
    enum SplitMode { SplitOff, SplitInclude, SplitExclude };
    Q_ENUM(SplitMode)

    static SettingsFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(SettingsFacade* instance);
    static SettingsFacade* instance();

    ThemeMode themeMode() const { return m_themeMode; }
    QString localeCode() const { return m_localeCode; }
    bool autoSwitchMode() const { return m_autoSwitchMode; }
    SplitMode splitTunnelMode() const { return m_splitMode; }
    QString splitTunnelAppsRaw() const { return m_appsRaw; }
    QStringList splitTunnelApps() const;

    // Each stores only a changed value; the value shows at once.
    Q_INVOKABLE virtual void setThemeMode(SettingsFacade::ThemeMode mode) { setThemeModeValue(mode); }
    Q_INVOKABLE virtual void setLocaleCode(const QString& code) { setLocaleCodeValue(code); }
    Q_INVOKABLE virtual void setAutoSwitchMode(bool on) { setAutoSwitchModeValue(on); }
    Q_INVOKABLE virtual void setSplitTunnelAppsRaw(const QString& raw) { setSplitTunnelAppsRawValue(raw); }
    // Ends once the mode is stored.
    virtual QCoro::Task<> setSplitTunnelMode(SettingsFacade::SplitMode mode);

signals:
    void themeModeChanged();
    void localeCodeChanged();
    void autoSwitchModeChanged();
    void splitTunnelModeChanged();
    void splitTunnelAppsRawChanged();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit SettingsFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setThemeModeValue(ThemeMode mode);
    void setLocaleCodeValue(const QString& code);
    void setAutoSwitchModeValue(bool on);
    void setSplitTunnelModeValue(SplitMode mode);
    void setSplitTunnelAppsRawValue(const QString& raw);

private:
    ThemeMode m_themeMode = ThemeMode::System;
    QString m_localeCode;
    bool m_autoSwitchMode = false;
    SplitMode m_splitMode = SplitMode::SplitOff;
    QString m_appsRaw;
};

// What the start-up itself has to say: whether it finished, and the notice of a store set aside.
class StartupFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Startup)
    QML_SINGLETON
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QString storeNotice READ storeNotice NOTIFY storeNoticeChanged)
public:
    // No default constructor: QML takes the provided instance instead of making one.
    explicit StartupFacade(QObject* parent) : QObject(parent) {}
    static StartupFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(StartupFacade* instance);
    static StartupFacade* instance();

    bool ready() const { return m_ready; }
    // Shown once when a damaged store was set aside at this start; empty otherwise.
    QString storeNotice() const { return m_storeNotice; }
    Q_INVOKABLE void dismissStoreNotice() { setStoreNotice({}); }

    void setReady(bool ready);
    void setStoreNotice(const QString& text);

signals:
    void readyChanged();
    void storeNoticeChanged();

private:
    bool m_ready = false;
    QString m_storeNotice;
};
