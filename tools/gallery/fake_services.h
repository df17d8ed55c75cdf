#pragma once
// Fakes of the window's service singletons, for the screen gallery and the screen tests:
// states are set directly, calls are counted.
#include <QObject>

#include "fake_account.h"
#include "fake_settings.h"
#include "fake_help.h"
#include "fake_support.h"
#include "fake_home.h"
#include "fake_update.h"
#include <QStringList>
#include <QVariantMap>

#include "qml_gate.h"
#include "qml_services.h"

class FakeAuth : public AuthFacade {
    Q_OBJECT
    // What the next sign-in gives: empty signs in, a text is the failure shown.
    Q_PROPERTY(QString nextError MEMBER m_nextError)
    // Sign-ins wait for release() while this holds.
    Q_PROPERTY(bool holdSignIn MEMBER m_hold)
    Q_PROPERTY(int signInCalls MEMBER m_signInCalls NOTIFY callsChanged)
    Q_PROPERTY(int signOutCalls MEMBER m_signOutCalls NOTIFY callsChanged)
    Q_PROPERTY(QString lastUsername MEMBER m_lastUsername NOTIFY callsChanged)
    Q_PROPERTY(QString lastPassword MEMBER m_lastPassword NOTIFY callsChanged)
    // The account calls, recorded as "op(arg)" and answered from `results` (ok when none is
    // set); they wait for releaseCalls() while holdCalls holds.
    Q_PROPERTY(QVariantMap results MEMBER m_results)
    Q_PROPERTY(bool holdCalls MEMBER m_holdCalls)
    Q_PROPERTY(QStringList calls MEMBER m_calls NOTIFY callsChanged)
    Q_PROPERTY(QStringList openedUrls MEMBER m_opened NOTIFY callsChanged)
    Q_PROPERTY(QString pendingFamily MEMBER m_pendingFamily NOTIFY callsChanged)
    Q_PROPERTY(QString pendingRef MEMBER m_pendingRef NOTIFY callsChanged)
    Q_PROPERTY(bool tokenSet MEMBER m_tokenSet)
public:
    FakeAuth() = default;
    Q_INVOKABLE void enter(AuthFacade::Status status, const QString& accountName = {});
    Q_INVOKABLE void setSigningOutValue(bool on) { setSigningOut(on); }
    // The user map as the live facade gives it (see AuthFacade::user).
    Q_INVOKABLE void setUser(const QVariantMap& user) { setUserValue(user); }
    Q_INVOKABLE void setNotice(const QVariantMap& notice) { setNoticeValue(notice); }
    Q_INVOKABLE void setSupportUnread(int count) { setSupportUnreadValue(count); }
    // Lets a held sign-in finish (one resume per held attempt).
    Q_INVOKABLE void release();
    Q_INVOKABLE void releaseCalls() { emit callsReleased(); }
    void reset();

    QCoro::Task<QString> signIn(QString username, QString password) override;
    void signOut() override;
    void openWebViaHandoff(const QString& path) override;
    QCoro::Task<QVariantMap> claimTrial() override;
    QCoro::Task<QVariantMap> refresh() override;
    QCoro::Task<QVariantMap> resendVerificationEmail() override;
    QCoro::Task<QVariantMap> joinFamily(QString code) override;
    QCoro::Task<QVariantMap> attachReferrer(QString code) override;
    QCoro::Task<QVariantMap> refreshUser() override;
    bool hasToken() const override { return m_tokenSet; }
    QCoro::Task<QString> pendingFamilyCode() override;
    QCoro::Task<> clearPendingFamilyCode() override;
    QCoro::Task<QString> pendingRefCode() override;
    QCoro::Task<> clearPendingRefCode() override;

signals:
    void callsChanged();
    void released();
    void callsReleased();

protected:
    bool openExternally(const QUrl& url) override;

private:
    QCoro::Task<QVariantMap> answer(QString op, QString arg = {});
    void record(const QString& call);
    QString m_nextError;
    bool m_hold = false;
    bool m_waiting = false;
    int m_generation = 0; // a reset ends what an earlier held sign-in would still do
    int m_signInCalls = 0;
    int m_signOutCalls = 0;
    QString m_lastUsername;
    QString m_lastPassword;
    QVariantMap m_results;
    bool m_holdCalls = false;
    QStringList m_calls;
    QStringList m_opened;
    QString m_pendingFamily;
    QString m_pendingRef;
    bool m_tokenSet = true;
};

class FakeVpn : public VpnFacade {
    Q_OBJECT
    Q_PROPERTY(int toggleCalls READ toggleCalls NOTIFY callsChanged)
    Q_PROPERTY(int connectCalls MEMBER m_connectCalls NOTIFY callsChanged)
    Q_PROPERTY(int disconnectCalls MEMBER m_disconnectCalls NOTIFY callsChanged)
    Q_PROPERTY(int dismissDeviceLimitCalls MEMBER m_dismissCalls NOTIFY callsChanged)
    Q_PROPERTY(int proxyModeCalls MEMBER m_proxyModeCalls NOTIFY callsChanged)
public:
    FakeVpn() = default;
    Q_INVOKABLE void enter(VpnFacade::Status status, const QString& errorText = {});
    // Sets the named values of the state (the property names), leaving the rest.
    Q_INVOKABLE void set(const QVariantMap& values);
    Q_INVOKABLE void setProxyModeState(bool on) { set({{QStringLiteral("proxyMode"), on}}); }
    Q_INVOKABLE void setUptime(qint64 seconds) { set({{QStringLiteral("uptimeSeconds"), seconds}}); }
    // Raises an event: staleConfig, engineDied, orphanProxyReverted, failedOver(arg),
    // profileSwitchFailed(arg), xhttpQuotaExhausted.
    Q_INVOKABLE void fire(const QString& event, const QString& arg = {});
    void reset();
    int toggleCalls() const { return m_connectCalls + m_disconnectCalls; }

    void connectVpn() override;
    void disconnectVpn() override;
    void setProxyMode(bool on) override;
    void dismissDeviceLimit() override;

signals:
    void callsChanged();

private:
    int m_connectCalls = 0;
    int m_disconnectCalls = 0;
    int m_dismissCalls = 0;
    int m_proxyModeCalls = 0;
};

class FakeSettings : public SettingsFacade {
    Q_OBJECT
public:
    FakeSettings() = default;
    void reset();
    Q_INVOKABLE void setSplitModeState(SettingsFacade::SplitMode mode) { setSplitTunnelModeValue(mode); }
};

// The entry screens' extras: flags set directly, every operation recorded as
// "op(arg|arg)" and answered from `results` (ok when none is set), links recorded.
class FakeGate : public GateFacade {
    Q_OBJECT
    // op name -> the GateResult map it answers.
    Q_PROPERTY(QVariantMap results MEMBER m_results)
    // Operations wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    Q_PROPERTY(QStringList calls MEMBER m_calls NOTIFY callsChanged)
    Q_PROPERTY(QStringList openedUrls MEMBER m_opened NOTIFY callsChanged)
    // Schemes whose links the system fails to open.
    Q_PROPERTY(QStringList failingSchemes MEMBER m_failingSchemes)
    Q_PROPERTY(QString clipboard MEMBER m_clipboard)
    Q_PROPERTY(QString signOutNotice MEMBER m_signOutNotice)
    Q_PROPERTY(QString pendingRef MEMBER m_pendingRef NOTIFY callsChanged)
    Q_PROPERTY(QString pendingFamily MEMBER m_pendingFamily NOTIFY callsChanged)
public:
    explicit FakeGate(FakeAuth& auth) : m_auth(auth) {}
    void reset();
    Q_INVOKABLE void release();
    Q_INVOKABLE void setFlags(bool newUser, bool needsPrivacy, bool analyticsRequired) { setAccountFlags(newUser, needsPrivacy, analyticsRequired); }
    Q_INVOKABLE void setPrivacyVersion(const QString& v) { setPrivacyRequiredVersion(v); }
    Q_INVOKABLE void setRefreshFailures(int n) { setStartupRefreshFailures(n); }
    Q_INVOKABLE void setDeeplinkError(const QString& t) { setDeeplinkErrorValue(t); }
    // {required, title, message, url, links: [{name, url}], published}
    Q_INVOKABLE void setUpdate(const QVariantMap& demand);

    QString consumeSignOutNotice() override;
    QString consumeDeeplinkError() override;
    void dismissWelcome() override;
    void cancelTwoFactor() override;
    QString pendingRefCode() override { return m_pendingRef; }
    void writePendingRefCode(const QString& code) override;
    void clearPendingRefCode() override;
    void writePendingFamilyCode(const QString& code) override;
    QString clipboardText() override { return m_clipboard; }

    QCoro::Task<QVariantMap> signIn(QString username, QString password) override;
    QCoro::Task<QVariantMap> signInKey(QString key) override;
    QCoro::Task<QVariantMap> verifyTwoFactor(QString code) override;
    QCoro::Task<QVariantMap> signUp(QString username, QString password, QString email, QString refCode) override;
    QCoro::Task<QVariantMap> changeEmail(QString address) override;
    QCoro::Task<QVariantMap> acceptPrivacy() override;
    QCoro::Task<QVariantMap> setAnalyticsConsent(bool accepted) override;
    QCoro::Task<QVariantMap> startDeeplinkLogin() override;

signals:
    void callsChanged();
    void released();

protected:
    bool openExternally(const QUrl& url) override;

private:
    // Records the call, waits while held, and gives the answer set for it.
    QCoro::Task<QVariantMap> answer(QString op, QStringList args);
    void record(const QString& call);

    FakeAuth& m_auth;
    QVariantMap m_results;
    bool m_hold = false;
    int m_generation = 0;
    QStringList m_calls;
    QStringList m_opened;
    QStringList m_failingSchemes;
    QString m_clipboard;
    QString m_signOutNotice;
    QString m_pendingRef;
    QString m_pendingFamily;
};

// The imported profiles: a list set directly, calls recorded, an import answered from
// `importResult` (ok adds "Свой профиль" when none is set).
class FakeImportedProfiles : public ImportedProfilesFacade {
    Q_OBJECT
    Q_PROPERTY(QVariantMap importResult MEMBER m_importResult)
    Q_PROPERTY(bool hold MEMBER m_hold)
    Q_PROPERTY(QStringList calls MEMBER m_calls NOTIFY callsChanged)
public:
    FakeImportedProfiles() = default;
    void reset();
    Q_INVOKABLE void release();
    // Adds a card {id, name} with colours from the id.
    Q_INVOKABLE void addProfile(const QString& id, const QString& name);
    Q_INVOKABLE void setActive(const QString& id) { setActiveId(id); }

    void connectProfile(const QString& id) override;
    void rename(const QString& id, const QString& name) override;
    void remove(const QString& id) override;
    QCoro::Task<QVariantMap> import(QString text) override;

signals:
    void callsChanged();
    void released();

private:
    void record(const QString& call);
    QVariantMap m_importResult;
    bool m_hold = false;
    int m_generation = 0;
    QStringList m_calls;
};

// The fakes, provided as the singletons, and reachable from tests as one object.
class FakeServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(FakeAuth* auth READ auth CONSTANT)
    Q_PROPERTY(FakeVpn* vpn READ vpn CONSTANT)
    Q_PROPERTY(FakeSettings* settings READ settings CONSTANT)
    Q_PROPERTY(StartupFacade* startup READ startup CONSTANT)
    Q_PROPERTY(FakeAccount* account READ account CONSTANT)
    Q_PROPERTY(FakePayments* payments READ payments CONSTANT)
    Q_PROPERTY(FakeGate* gate READ gate CONSTANT)
    Q_PROPERTY(FakeImportedProfiles* profiles READ profiles CONSTANT)
    Q_PROPERTY(FakeSettingsBridge* settingsBridge READ settingsBridge CONSTANT)
    Q_PROPERTY(FakeHelp* help READ help CONSTANT)
    Q_PROPERTY(FakeSupport* support READ support CONSTANT)
    Q_PROPERTY(FakeHome* home READ home CONSTANT)
    Q_PROPERTY(FakeUpdate* update READ update CONSTANT)
    Q_PROPERTY(FakeAnnouncements* announcements READ announcements CONSTANT)
public:
    FakeServices();
    // Provides every fake as its singleton.
    void provide();
    // Back to a signed-out, disconnected, ready start with no calls counted.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void setStoreNotice(const QString& text) { m_startup.setStoreNotice(text); }

    FakeAuth* auth() { return &m_auth; }
    FakeVpn* vpn() { return &m_vpn; }
    FakeSettings* settings() { return &m_settings; }
    StartupFacade* startup() { return &m_startup; }
    FakeAccount* account() { return &m_account; }
    FakePayments* payments() { return &m_payments; }
    FakeGate* gate() { return &m_gate; }
    FakeImportedProfiles* profiles() { return &m_profiles; }
    FakeSettingsBridge* settingsBridge() { return &m_settingsBridge; }
    FakeHelp* help() { return &m_help; }
    FakeSupport* support() { return &m_support; }
    FakeHome* home() { return &m_home; }
    FakeUpdate* update() { return &m_update; }
    FakeAnnouncements* announcements() { return &m_announcements; }

private:
    FakeAuth m_auth;
    FakeVpn m_vpn;
    FakeSettings m_settings;
    StartupFacade m_startup;
    FakeAccount m_account;
    FakePayments m_payments;
    FakeGate m_gate{m_auth};
    FakeImportedProfiles m_profiles;
    FakeSettingsBridge m_settingsBridge;
    FakeHelp m_help;
    FakeSupport m_support;
    FakeHome m_home;
    FakeUpdate m_update;
    FakeAnnouncements m_announcements;
};
