#include "storage/settings_service.h"

#include <QRegularExpression>

QString splitTunnelModeName(SplitTunnelMode mode)
{
    switch (mode) {
    case SplitTunnelMode::include: return QStringLiteral("include");
    case SplitTunnelMode::exclude: return QStringLiteral("exclude");
    case SplitTunnelMode::off: break;
    }
    return QStringLiteral("off");
}

QString appThemeModeName(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::light: return QStringLiteral("light");
    case AppThemeMode::dark: return QStringLiteral("dark");
    case AppThemeMode::system: break;
    }
    return QStringLiteral("system");
}

SplitTunnelMode _parseSplitTunnelMode(const QString& text)
{
    if (text == QLatin1String("include")) return SplitTunnelMode::include;
    if (text == QLatin1String("exclude")) return SplitTunnelMode::exclude;
    return SplitTunnelMode::off;
}

AppThemeMode _parseThemeMode(const QString& text)
{
    if (text == QLatin1String("light")) return AppThemeMode::light;
    if (text == QLatin1String("dark")) return AppThemeMode::dark;
    return AppThemeMode::system;
}

QStringList splitTunnelAppsOf(const QString& raw)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QStringList out;
    for (const QString& piece : raw.split(lineBreaks)) {
        const QString name = piece.trimmed();
        if (!name.isEmpty()) out << name;
    }
    return out;
}

SettingsService::SettingsService(StorageService& storage, QObject* parent) : Observable(parent), m_storage(storage) {}

std::optional<QLocale> SettingsService::locale() const
{
    if (!m_localeCode || m_localeCode->isEmpty()) return std::nullopt;
    return QLocale(*m_localeCode);
}

QCoro::Task<> SettingsService::bootstrap()
{
    if (m_loaded) co_return;
    const auto theme = co_await m_storage.readThemeMode();
    const auto locale = co_await m_storage.readLocale();
    const bool autoSwitch = co_await m_storage.readAutoSwitchMode();
    const QString split = co_await m_storage.readSplitTunnelMode();
    const QString apps = co_await m_storage.readSplitTunnelApps();
    m_themeMode = _parseThemeMode(theme.value_or(QString()));
    m_localeCode = (locale && !locale->isEmpty()) ? locale : std::nullopt;
    m_autoSwitchMode = autoSwitch;
    m_splitTunnelMode = _parseSplitTunnelMode(split);
    m_splitTunnelAppsRaw = apps;
    m_loaded = true;
    notifyListeners();
}

template <class T, class Write>
QCoro::Task<> SettingsService::_change(T& field, T value, Write write)
{
    if (value == field) co_return;
    field = value;
    co_await write(value);
    notifyListeners();
}

QCoro::Task<> SettingsService::setThemeMode(AppThemeMode mode)
{
    return _change(m_themeMode, mode, [this](AppThemeMode m) { return m_storage.writeThemeMode(appThemeModeName(m)); });
}

QCoro::Task<> SettingsService::setLocaleCode(std::optional<QString> code)
{
    if (code && code->isEmpty()) code.reset();
    return _change(m_localeCode, std::move(code),
                   [this](const std::optional<QString>& c) { return m_storage.writeLocale(c.value_or(QString())); });
}

QCoro::Task<> SettingsService::setAutoSwitchMode(bool on)
{
    return _change(m_autoSwitchMode, on, [this](bool v) { return m_storage.writeAutoSwitchMode(v); });
}

QCoro::Task<> SettingsService::setSplitTunnelMode(SplitTunnelMode mode)
{
    return _change(m_splitTunnelMode, mode,
                   [this](SplitTunnelMode m) { return m_storage.writeSplitTunnelMode(splitTunnelModeName(m)); });
}

QCoro::Task<> SettingsService::setSplitTunnelAppsRaw(QString raw)
{
    return _change(m_splitTunnelAppsRaw, std::move(raw), [this](const QString& r) { return m_storage.writeSplitTunnelApps(r); });
}
