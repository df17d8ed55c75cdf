#pragma once
// Fake of the Home singleton: the state set field by field, the manifest and the account
// as the backend sends them (read by the real parsers), calls recorded as "op(arg)",
// answers chosen per test, operations held until release().
#include <QStringList>
#include <QVariantMap>

#include "qml_home.h"

class FakeHome : public HomeFacade {
    Q_OBJECT
    Q_PROPERTY(QStringList calls MEMBER m_calls NOTIFY callsChanged)
    // Operations wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    // What the switches and the selector read answer.
    Q_PROPERTY(bool switchOk MEMBER m_switchOk)
    Q_PROPERTY(QVariantMap selector MEMBER m_selector)
    // What the administrator card's operations answer, as CallResult's fields
    // ({outcome, text, data keys}).
    Q_PROPERTY(QVariantMap restartResult MEMBER m_restartResult)
    Q_PROPERTY(QVariantMap enableResult MEMBER m_enableResult)
    Q_PROPERTY(bool adminAlways MEMBER m_adminAlways)
    Q_PROPERTY(bool adminReinstall MEMBER m_adminReinstall)
public:
    FakeHome() = default;
    void reset();
    Q_INVOKABLE void release();
    Q_INVOKABLE int count(const QString& op) const;

    // "disconnected", "connected" or "error".
    Q_INVOKABLE void setStatus(const QString& status);
    // A built-in profile by name ("smart", "manual", ...).
    Q_INVOKABLE void setProfile(const QString& name);
    Q_INVOKABLE void setServerOnlyMode(const QString& mode);
    // {"profiles": [...]} as the backend sends it; every entry kept, visible or not.
    Q_INVOKABLE void setManifestJson(const QString& json);
    // The account's user object as the backend sends it; empty: signed out.
    Q_INVOKABLE void setUserJson(const QString& json);
    Q_INVOKABLE void setRollbackMode(const QString& mode);
    Q_INVOKABLE void setSubstitution(const QString& asked, const QString& served, bool dismissed = false);
    // Tags with a number have a latency, with null a failed measurement; ageSeconds is how
    // long ago the last one was seen (negative: never).
    Q_INVOKABLE void setLatencies(const QVariantMap& latencies, int ageSeconds = 0);
    Q_INVOKABLE void setOutbounds(const QString& manualTag, const QString& countryTag, const QString& picked);
    Q_INVOKABLE void setCountries(const QStringList& countries, bool loading = false);
    // needsAdmin, tlsUnsupported, tlsOff, tlsDismissed, proxySuggested.
    Q_INVOKABLE void setFailure(const QVariantMap& flags);
    // [{h, s}] with h relative to the current hour (0: now, -1: an hour ago).
    Q_INVOKABLE void setHistory(const QVariantList& hours);

    void dismissSubstitution() override;
    void dismissTlsSuggestion() override;
    void dismissProxySuggestion() override;
    void openLogs() override { record(QStringLiteral("openLogs")); }

    QCoro::Task<> refreshLatencies() override;
    QCoro::Task<std::optional<ProxySelectorState>> fetchManualOutboundList() override;
    QCoro::Task<bool> selectManualOutbound(QString tag) override;
    QCoro::Task<bool> selectCountryOutbound(QString tag) override;
    QCoro::Task<> pickCountry(QString tag) override;
    QCoro::Task<> prefetchCountries() override;
    QCoro::Task<> checkAdminOffer() override;
    QCoro::Task<CallResult> restartAsAdmin() override;
    QCoro::Task<CallResult> enableAlways() override;
    QCoro::Task<> reinstallForAllUsers() override;
    QCoro::Task<> setTlsFragmentOff() override;
    QCoro::Task<> setProxyModeOn() override;
    QCoro::Task<> connectVpn() override;

signals:
    void callsChanged();
    void released();

protected:
    QDateTime now() const override { return m_now; }
    void refreshUser() override { record(QStringLiteral("refreshUser")); }
    void reportSkippedProfiles(const QStringList& labels) override;
    void selectProfile(VpnProfile profile) override;
    void selectProfileByMode(const QString& mode) override;

private:
    void record(const QString& call);
    // Records the call and waits while held; false when a reset came meanwhile.
    QCoro::Task<bool> enter(QString call);
    template <typename Change>
    void change(Change c)
    {
        HomeState s = state();
        c(s);
        setState(s);
    }

    QStringList m_calls;
    bool m_hold = false;
    int m_generation = 0;
    bool m_switchOk = true;
    QVariantMap m_selector;
    QVariantMap m_restartResult;
    QVariantMap m_enableResult;
    bool m_adminAlways = false;
    bool m_adminReinstall = false;
    QDateTime m_now = QDateTime::fromSecsSinceEpoch(1780000000, Qt::UTC);
};
