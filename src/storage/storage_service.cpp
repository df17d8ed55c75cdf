#include "storage/storage_service.h"

#include "core/swallowed.h"

namespace {
const QString kSnapshot = QStringLiteral("account_snapshot_v1");
const QString kSnapshotTs = QStringLiteral("account_snapshot_ts_v1");
const QString kCfgPrefix = QStringLiteral("singbox_cfg_v1_");
const QString kCfgTsPrefix = QStringLiteral("singbox_cfg_ts_v1_");
}

QCoro::Task<QString> StorageService::_readOr(QString key, QString fallback)
{
    const auto v = co_await m_store.read(key);
    co_return v ? *v : fallback;
}

QCoro::Task<bool> StorageService::_readFlag(QString key, QString trueText)
{
    const auto v = co_await m_store.read(key);
    co_return v && *v == trueText;
}

QCoro::Task<bool> StorageService::readAutoSwitchMode() { return _readFlag(QStringLiteral("auto_switch_mode"), QStringLiteral("true")); }
QCoro::Task<> StorageService::writeAutoSwitchMode(bool on)
{
    return m_store.write(QStringLiteral("auto_switch_mode"), on ? QStringLiteral("true") : QStringLiteral("false"));
}
QCoro::Task<bool> StorageService::readTlsFragmentOff() { return _readFlag(QStringLiteral("tls_fragment_off_v1"), QStringLiteral("1")); }
QCoro::Task<> StorageService::writeTlsFragmentOff(bool on)
{
    return m_store.write(QStringLiteral("tls_fragment_off_v1"), on ? QStringLiteral("1") : QStringLiteral("0"));
}
QCoro::Task<bool> StorageService::readProxyMode() { return _readFlag(QStringLiteral("proxy_mode_enabled_v1"), QStringLiteral("1")); }
QCoro::Task<> StorageService::writeProxyMode(bool on)
{
    return m_store.write(QStringLiteral("proxy_mode_enabled_v1"), on ? QStringLiteral("1") : QStringLiteral("0"));
}
QCoro::Task<bool> StorageService::readTrayCaptureNoticeShown() { return _readFlag(QStringLiteral("tray_capture_notice_v1"), QStringLiteral("1")); }
QCoro::Task<> StorageService::writeTrayCaptureNoticeShown() { return m_store.write(QStringLiteral("tray_capture_notice_v1"), QStringLiteral("1")); }

QCoro::Task<int> StorageService::readBackendHostIndex()
{
    const auto v = co_await m_store.read(QStringLiteral("backend_host_idx"));
    bool ok = false;
    const int idx = v ? v->trimmed().toInt(&ok) : 0;
    co_return ok ? idx : 0;
}

QCoro::Task<StorageService::Snapshot> StorageService::_readTimed(QString valueKey, QString timeKey)
{
    const auto value = co_await m_store.read(valueKey);
    if (!value || value->isEmpty()) co_return Snapshot{std::nullopt, std::nullopt};
    const auto ts = co_await m_store.read(timeKey);
    bool ok = false;
    const qint64 ms = ts ? ts->toLongLong(&ok) : 0;
    std::optional<QDateTime> at;
    if (ok) at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    co_return Snapshot{value, at};
}

QCoro::Task<> StorageService::_writeTimed(QString valueKey, QString timeKey, QString value)
{
    co_await m_store.write(valueKey, value);
    co_await m_store.write(timeKey, QString::number(m_clock.nowMs()));
}

QCoro::Task<StorageService::Snapshot> StorageService::readAccountSnapshot() { return _readTimed(kSnapshot, kSnapshotTs); }
QCoro::Task<> StorageService::writeAccountSnapshot(QString json) { return _writeTimed(kSnapshot, kSnapshotTs, std::move(json)); }
QCoro::Task<StorageService::Snapshot> StorageService::readConfigCache(QString modeKey)
{
    return _readTimed(kCfgPrefix + modeKey, kCfgTsPrefix + modeKey);
}
QCoro::Task<> StorageService::writeConfigCache(QString modeKey, QString text)
{
    return _writeTimed(kCfgPrefix + modeKey, kCfgTsPrefix + modeKey, std::move(text));
}

QCoro::Task<> StorageService::clearAll(bool keepSupportOutbox)
{
    QStringList keys{QStringLiteral("auth_token"), kSnapshot, kSnapshotTs};
    if (!keepSupportOutbox) keys << QStringLiteral("support_outbox_v1");
    keys << QStringLiteral("support_video_day_v1") << QStringLiteral("pending_pay_order_v1")
         << QStringLiteral("pending_family_code_v1") << QStringLiteral("pending_ref_code_v1")
         << QStringLiteral("family_last_role_v1") << QStringLiteral("manual_profiles_v1")
         << QStringLiteral("manual_profiles_unreadable_v1")
         << QStringLiteral("manual_outbound_tag_v1") << QStringLiteral("country_outbound_tag_v1")
         << QStringLiteral("connection_history_v1") << QStringLiteral("deeplink_login_nonce_v1")
         << QStringLiteral("deeplink_login_key_v2") << QStringLiteral("device_name_v1");
    for (const QString& key : keys) {
        try {
            co_await m_store.remove(key);
        } catch (...) {
            // A failed deletion does not stop the rest.
            swallowed(QStringLiteral("очистка хранилища: ") + key, std::current_exception());
        }
    }
    QStringList all;
    try {
        all = co_await m_store.keys();
    } catch (...) {
        swallowed(QStringLiteral("очистка хранилища: список ключей"), std::current_exception());
        co_return;
    }
    for (const QString& key : all) {
        if (!key.startsWith(kCfgPrefix) && !key.startsWith(kCfgTsPrefix)) continue;
        try {
            co_await m_store.remove(key);
        } catch (...) {
            swallowed(QStringLiteral("очистка хранилища: ") + key, std::current_exception());
        }
    }
}
