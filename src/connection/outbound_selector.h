#pragma once
// Where the traffic leaves: the country of the countries profile and the server of the
// manual profile, steered through the engine's selector "proxy" and remembered for the
// next connection.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/json.h"
#include "engines/clash_api.h"
#include "core/clock.h"

class StorageService;

class OutboundSelector : public QObject {
    Q_OBJECT
public:
    enum class Kind { country, manual };
    struct Hooks {
        std::function<void()> changed;
        std::function<void(const QString&)> log;
        // The account's subscription id, none when signed out or without one.
        std::function<std::optional<QString>()> accountUuid;
        // The countries bundle's text for that id; a revoked device throws.
        std::function<QCoro::Task<QString>(QString uuid)> fetchCountries;
        std::function<QCoro::Task<>(QString message)> deviceRevoked;
    };
    OutboundSelector(StorageService& storage, ClashApiClient& clashApi, Clock& clock, Hooks hooks);
    ~OutboundSelector() override;

    QCoro::Task<> prefetchCountries();
    const QStringList& availableCountries() const { return m_availableCountries; }
    bool countriesLoading() const { return m_countriesLoading; }
    // The choice for the next countries connect, else the first offered country.
    std::optional<QString> pickedCountry() const;
    // The choice alone, as the subscription query names it.
    const std::optional<QString>& pickedCountryTag() const { return m_pickedCountryTag; }
    QCoro::Task<> pickCountry(QString tag);
    // Live switches on the running engine's selector; the tag is shown and stored.
    QCoro::Task<bool> select(Kind kind, QString tag);
    QCoro::Task<std::optional<ProxySelectorState>> fetchSelector();
    const std::optional<QString>& countryTag() const { return m_countryTag; }
    const std::optional<QString>& manualTag() const { return m_manualTag; }
    void clearShown();
    // After a connect: shows the selector's choice and brings back the stored one, while
    // stillOurs holds.
    QCoro::Task<> restore(Kind kind, std::function<bool()> stillOurs);
    // The configuration with the picked (or stored) country as its selectors' default.
    QCoro::Task<QString> withCountryDefault(QString config);
    // The country withCountryDefault makes the default: the picked one, else the stored one;
    // none when neither is there or it is empty.
    QCoro::Task<std::optional<QString>> countryDefaultTag();
    // Every selector offering tag gets it as "default"; the text is returned unchanged
    // when none does or it does not decode.
    static QString patchSelectorDefault(const QString& configuration, const QString& tag);
    // The same on a decoded configuration (an object): true when a selector got it.
    static bool editSelectorDefault(Json& configuration, const QString& tag);

private:
    std::optional<QString>& _tagOf(Kind kind);
    QCoro::Task<std::optional<QString>> _readStored(Kind kind);
    QCoro::Task<> _store(Kind kind, std::optional<QString> tag);

    StorageService& m_storage;
    ClashApiClient& m_clashApi;
    Clock& m_clock;
    Hooks m_hooks;
    QStringList m_availableCountries;
    bool m_countriesLoading = false;
    std::optional<QString> m_pickedCountryTag;
    std::optional<QString> m_countryTag;
    std::optional<QString> m_manualTag;
};
