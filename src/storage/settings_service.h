#pragma once
// The user's preferences that are not tied to the account.
#include <QLocale>
#include <QStringList>
#include <optional>

#include "storage/storage_service.h"
#include "core/observable.h"

enum class SplitTunnelMode { off, include, exclude };
enum class AppThemeMode { system, light, dark };

QString splitTunnelModeName(SplitTunnelMode mode);
QString appThemeModeName(AppThemeMode mode);
SplitTunnelMode _parseSplitTunnelMode(const QString& text);
AppThemeMode _parseThemeMode(const QString& text);
// The program names of a raw list: split at runs of CR/LF, trimmed, empty ones dropped.
QStringList splitTunnelAppsOf(const QString& raw);

class SettingsService : public Observable {
    Q_OBJECT
    Q_PROPERTY(QString themeModeName READ themeModeName NOTIFY changed)
    Q_PROPERTY(bool autoSwitchMode READ autoSwitchMode NOTIFY changed)
public:
    explicit SettingsService(StorageService& storage, QObject* parent = nullptr);

    QCoro::Task<> bootstrap();

    AppThemeMode themeMode() const { return m_themeMode; }
    QString themeModeName() const { return appThemeModeName(m_themeMode); }
    std::optional<QString> localeCode() const { return m_localeCode; }
    std::optional<QLocale> locale() const;
    bool autoSwitchMode() const { return m_autoSwitchMode; }
    SplitTunnelMode splitTunnelMode() const { return m_splitTunnelMode; }
    QString splitTunnelAppsRaw() const { return m_splitTunnelAppsRaw; }
    QStringList splitTunnelApps() const { return splitTunnelAppsOf(m_splitTunnelAppsRaw); }
    bool isLoaded() const { return m_loaded; }

    QCoro::Task<> setThemeMode(AppThemeMode mode);
    QCoro::Task<> setLocaleCode(std::optional<QString> code);
    QCoro::Task<> setAutoSwitchMode(bool on);
    QCoro::Task<> setSplitTunnelMode(SplitTunnelMode mode);
    QCoro::Task<> setSplitTunnelAppsRaw(QString raw);

private:
    // Sets the field and stores it, then tells listeners; no change, no write.
    template <class T, class Write>
    QCoro::Task<> _change(T& field, T value, Write write);

    StorageService& m_storage;
    AppThemeMode m_themeMode = AppThemeMode::system;
    std::optional<QString> m_localeCode;
    bool m_autoSwitchMode = false;
    SplitTunnelMode m_splitTunnelMode = SplitTunnelMode::off;
    QString m_splitTunnelAppsRaw;
    bool m_loaded = false;
};
