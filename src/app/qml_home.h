#pragma once
// What the home screen's parts see beyond the connect button: the profile card and the
// picker, the exit server and country rows with their latencies, the failure cards and the
// activity chart. The subclasses feed one HomeState (the live one from the services, the
// fake one set directly); everything shown is derived from it here. Provided like the
// singletons of qml_services.h; without a provided instance QML gets an inert one.
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "qml_call.h"
#include <functional>
#include <optional>

#include "account/auth_service.h"
#include "connection/connection_history_service.h"
#include "engines/clash_api.h"
#include "profiles/server_profile.h"
#include "profiles/vpn_profile.h"

class QQmlEngine;
class QJSEngine;

// The services' values the home screen's parts are drawn from.
struct HomeState {
    bool connected = false;
    bool error = false;
    VpnProfile profile = VpnProfile::main;
    std::optional<QString> serverOnlyMode;
    // The manifest's visible entries in order; none until one was loaded.
    std::optional<QList<ServerProfile>> manifest;
    std::optional<AuthUser> user;
    // The mode the smart profile was rolled back to.
    std::optional<QString> rollbackMode;
    std::optional<QString> askedMode;
    std::optional<QString> servedMode;
    bool substitutionDismissed = false;

    std::optional<QString> manualOutboundTag;
    std::optional<QString> countryOutboundTag;
    std::optional<QString> pickedCountry;
    QStringList availableCountries;
    bool countriesLoading = false;
    // Outbound tag to milliseconds; none: the measurement failed.
    QHash<QString, std::optional<int>> latencies;
    std::optional<QDateTime> lastLatencyAt;

    bool needsAdmin = false;
    bool tlsFragmentUnsupported = false;
    bool tlsFragmentOff = false;
    bool tlsSuggestionDismissed = false;
    bool proxyFallbackSuggested = false;

    QList<HistoryHour> hours;
    qint64 currentHour = 0;
};

// The picker's list: manifest modes, or built-in profile names when there is no manifest,
// and the labels of the entries left out as duplicates.
struct PickerList {
    bool fromManifest = false;
    QStringList keys;
    QStringList skipped;
};

class HomeFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Home)
    QML_SINGLETON
    // title, subtitle, icon, badge, rollbackLine (absent keys: not set).
    Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
    // [{label, icon}] of the account's add-ons.
    Q_PROPERTY(QVariantList addOns READ addOns NOTIFY addOnsChanged)
    // The substitution banner's first line; empty while it is not shown.
    Q_PROPERTY(QString substitutionText READ substitutionText NOTIFY substitutionChanged)
    // The built-in profile's name ("manual", "countries", ...).
    Q_PROPERTY(QString profile READ profile NOTIFY profileChanged)
    // The open picker's tiles: [{key, title, subtitle, fastChannel, icon, badge, selected}].
    Q_PROPERTY(QVariantList pickerTiles READ pickerTiles NOTIFY pickerTilesChanged)
    Q_PROPERTY(QString manualOutboundTag READ manualOutboundTag NOTIFY outboundsChanged)
    Q_PROPERTY(QString countryOutboundTag READ countryOutboundTag NOTIFY outboundsChanged)
    Q_PROPERTY(QString pickedCountry READ pickedCountry NOTIFY outboundsChanged)
    Q_PROPERTY(QStringList availableCountries READ availableCountries NOTIFY outboundsChanged)
    Q_PROPERTY(bool countriesLoading READ countriesLoading NOTIFY outboundsChanged)
    // Tag to milliseconds; a null value: the measurement failed; absent: not measured.
    Q_PROPERTY(QVariantMap latencies READ latencies NOTIFY latenciesChanged)
    // Some outbound has a latency value.
    Q_PROPERTY(bool anyLatency READ anyLatency NOTIFY latenciesChanged)
    // "admin", "tls", "proxy", or empty: the card the status line shows after a failure.
    Q_PROPERTY(QString failureCard READ failureCard NOTIFY failureCardChanged)
    Q_PROPERTY(bool offerAlways READ offerAlways NOTIFY adminOfferChanged)
    Q_PROPERTY(bool offerReinstall READ offerReinstall NOTIFY adminOfferChanged)
    Q_PROPERTY(bool hasHistory READ hasHistory NOTIFY historyChanged)
    // 24 fractions between 0 and 1, the hour 23 hours ago first.
    Q_PROPERTY(QVariantList historyFractions READ historyFractions NOTIFY historyChanged)
public:
    static HomeFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(HomeFacade* instance);
    static HomeFacade* instance();

    QVariantMap card() const { return m_card; }
    QVariantList addOns() const { return m_addOns; }
    QString substitutionText() const { return m_substitution; }
    QString profile() const { return vpnProfileName(m_state.profile); }
    QVariantList pickerTiles() const { return m_tiles; }
    QString manualOutboundTag() const { return m_state.manualOutboundTag.value_or(QString()); }
    QString countryOutboundTag() const { return m_state.countryOutboundTag.value_or(QString()); }
    QString pickedCountry() const { return m_state.pickedCountry.value_or(QString()); }
    QStringList availableCountries() const { return m_state.availableCountries; }
    bool countriesLoading() const { return m_state.countriesLoading; }
    QVariantMap latencies() const { return m_latencies; }
    bool anyLatency() const;
    QString failureCard() const { return m_failureCard; }
    bool offerAlways() const { return m_offerAlways; }
    bool offerReinstall() const { return m_offerReinstall; }
    bool hasHistory() const { return m_hasHistory; }
    QVariantList historyFractions() const { return m_fractions; }
    const HomeState& state() const { return m_state; }

    // Fixes the picker's list for as long as it is open: asks for fresh account figures and
    // reports the manifest entries left out as duplicates.
    Q_INVOKABLE void openPicker();
    Q_INVOKABLE void closePicker();
    // A tile's key: a manifest mode, or a built-in profile's name without a manifest.
    Q_INVOKABLE void pickTile(const QString& key);
    // A last latency seen at most 30 s ago.
    Q_INVOKABLE bool latencyFresh() const;
    // Tags with a latency value first, ascending; the others after them in their order.
    Q_INVOKABLE QStringList sortedByPing(const QStringList& tags) const;
    // The icon name of an exit server's tag.
    Q_INVOKABLE static QString outboundIcon(const QString& tag);

    Q_INVOKABLE virtual void dismissSubstitution() {}
    Q_INVOKABLE virtual void dismissTlsSuggestion() {}
    Q_INVOKABLE virtual void dismissProxySuggestion() {}
    // Opens the engine's log folder; failures are ignored.
    Q_INVOKABLE virtual void openLogs() {}

    // The operations the parts run (HomeCall starts them).
    virtual QCoro::Task<> refreshLatencies() { co_return; }
    virtual QCoro::Task<std::optional<ProxySelectorState>> fetchManualOutboundList() { co_return std::nullopt; }
    virtual QCoro::Task<bool> selectManualOutbound(QString) { co_return false; }
    virtual QCoro::Task<bool> selectCountryOutbound(QString) { co_return false; }
    virtual QCoro::Task<> pickCountry(QString) { co_return; }
    virtual QCoro::Task<> prefetchCountries() { co_return; }
    virtual QCoro::Task<> checkAdminOffer() { co_return; }
    // ok once the elevated copy takes over; else not ok with the text to show.
    virtual QCoro::Task<CallResult> restartAsAdmin() { co_return CallResult::failure(QStringLiteral("error")); }
    // ok with data "restart" when the task is set up; else not ok with the text to show.
    virtual QCoro::Task<CallResult> enableAlways() { co_return CallResult::failure(QStringLiteral("error")); }
    virtual QCoro::Task<> reinstallForAllUsers() { co_return; }
    // The TLS-fragment card's and the proxy card's actions: the setting, the notice, then
    // the connect, also when the card went away meanwhile.
    QCoro::Task<> connectWithoutTls();
    QCoro::Task<> switchToProxy();
    virtual QCoro::Task<> setTlsFragmentOff() { co_return; }
    virtual QCoro::Task<> setProxyModeOn() { co_return; }
    virtual QCoro::Task<> connectVpn() { co_return; }

    // Pure parts, shared with the tests.
    static PickerList pickerList(const std::optional<QList<ServerProfile>>& manifest);
    // A whole number without decimals, any other with one, a point between.
    static QString gigabytes(double value);
    // The fast-channel line under an xhttp profile; empty when the account has none.
    static QString fastChannelLine(const std::optional<AuthUser>& user);
    static QList<double> fractionsFor(const QList<HistoryHour>& hours, qint64 currentHour);
    static QString failureCardFor(const HomeState& state);
    // The display name of a backend mode: the manifest's name, else the built-in title.
    static std::optional<QString> nameFor(const std::optional<QString>& mode, const std::optional<QList<ServerProfile>>& manifest);

signals:
    void cardChanged();
    void addOnsChanged();
    void substitutionChanged();
    void profileChanged();
    void pickerTilesChanged();
    void outboundsChanged();
    void latenciesChanged();
    void failureCardChanged();
    void adminOfferChanged();
    void historyChanged();
    // A message for the person that outlives the part that caused it.
    void notice(const QString& text, int ms);

protected:
    // Made only as the live, the inert or a fake subclass; QML takes the provided instance.
    explicit HomeFacade(QObject* parent = nullptr) : QObject(parent) {}
    // Takes the services' values; each derived value signals only when it changed.
    void setState(const HomeState& state);
    void setAdminOffer(bool always, bool reinstall);
    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }
    virtual void refreshUser() {}
    virtual void reportSkippedProfiles(const QStringList&) {}
    virtual void selectProfile(VpnProfile) {}
    virtual void selectProfileByMode(const QString&) {}

private:
    void updateTiles();

    HomeState m_state;
    QVariantMap m_card;
    QVariantList m_addOns;
    QString m_substitution;
    std::optional<PickerList> m_picker;
    QVariantList m_tiles;
    QVariantMap m_latencies;
    QString m_failureCard;
    bool m_offerAlways = false;
    bool m_offerReinstall = false;
    bool m_hasHistory = false;
    QVariantList m_fractions;
};

// One part's running operation: busy while it runs; "finished" only while the part (this
// object) is still there. Each operation starts unless one runs already (false then); an
// error it throws ends the run as outcome "error".
class HomeCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
public:
    using QmlCall::QmlCall;

    Q_INVOKABLE bool refreshLatencies();
    // ok with data "selector" ({now, all}); "error" when the engine gave none.
    Q_INVOKABLE bool fetchManualOutboundList();
    // ok, or "error" when the engine did not switch.
    Q_INVOKABLE bool selectManualOutbound(const QString& tag);
    Q_INVOKABLE bool selectCountryOutbound(const QString& tag);
    Q_INVOKABLE bool pickCountry(const QString& tag);
    Q_INVOKABLE bool prefetchCountries();
    Q_INVOKABLE bool checkAdminOffer();
    // Not ok with the text to show when the restart did not happen.
    Q_INVOKABLE bool restartAsAdmin();
    // ok with data "restart" (run restartAsAdmin next), or not ok with the text to show.
    Q_INVOKABLE bool enableAlways();
    Q_INVOKABLE bool reinstall();
    Q_INVOKABLE bool connectWithoutTls();
    Q_INVOKABLE bool switchToProxy();

private:
    bool begin(const char* op, const std::function<QCoro::Task<CallResult>()>& make);
};
