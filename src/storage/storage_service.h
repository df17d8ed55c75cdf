#pragma once
// The program's only persistent store of state: text values under fixed keys in the
// user's secure store. Holds no state of its own; every operation is one or two store
// calls and completes on a later turn of the event loop. Single-key operations let
// store errors reach the caller; clearAll never fails.
#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>

#include "platform/secure_store.h"
#include "core/clock.h"

class StorageService {
public:
    explicit StorageService(SecureStore& store, Clock& clock = Clock::system()) : m_store(store), m_clock(clock) {}

    // One operation set per key of the catalogue.
    QCoro::Task<std::optional<QString>> readAuthToken() { return _read(QStringLiteral("auth_token")); }
    QCoro::Task<> writeAuthToken(const QString& value) { return _write(QStringLiteral("auth_token"), value); }
    QCoro::Task<std::optional<QString>> readPendingPayOrder() { return _read(QStringLiteral("pending_pay_order_v1")); }
    QCoro::Task<> writePendingPayOrder(const QString& value) { return _write(QStringLiteral("pending_pay_order_v1"), value); }
    QCoro::Task<> clearPendingPayOrder() { return _remove(QStringLiteral("pending_pay_order_v1")); }
    QCoro::Task<std::optional<QString>> readSystemProxyRestore() { return _read(QStringLiteral("system_proxy_restore_v1")); }
    QCoro::Task<> writeSystemProxyRestore(const QString& value) { return _write(QStringLiteral("system_proxy_restore_v1"), value); }
    QCoro::Task<> clearSystemProxyRestore() { return _remove(QStringLiteral("system_proxy_restore_v1")); }
    QCoro::Task<std::optional<QString>> readCountryOutboundTag() { return _read(QStringLiteral("country_outbound_tag_v1")); }
    QCoro::Task<> writeCountryOutboundTag(const QString& value) { return _write(QStringLiteral("country_outbound_tag_v1"), value); }
    QCoro::Task<> clearCountryOutboundTag() { return _remove(QStringLiteral("country_outbound_tag_v1")); }
    QCoro::Task<std::optional<QString>> readManualOutboundTag() { return _read(QStringLiteral("manual_outbound_tag_v1")); }
    QCoro::Task<> writeManualOutboundTag(const QString& value) { return _write(QStringLiteral("manual_outbound_tag_v1"), value); }
    QCoro::Task<> clearManualOutboundTag() { return _remove(QStringLiteral("manual_outbound_tag_v1")); }
    QCoro::Task<std::optional<QString>> readConnectionHistory() { return _read(QStringLiteral("connection_history_v1")); }
    QCoro::Task<> writeConnectionHistory(const QString& value) { return _write(QStringLiteral("connection_history_v1"), value); }
    QCoro::Task<std::optional<QString>> readVariantMemory() { return _read(QStringLiteral("variant_memory_v1")); }
    QCoro::Task<> writeVariantMemory(const QString& value) { return _write(QStringLiteral("variant_memory_v1"), value); }
    QCoro::Task<std::optional<QString>> readReportQueue() { return _read(QStringLiteral("report_queue_v1")); }
    QCoro::Task<> writeReportQueue(const QString& value) { return _write(QStringLiteral("report_queue_v1"), value); }
    QCoro::Task<std::optional<QString>> readRecoveryPending() { return _read(QStringLiteral("recovery_pending_v1")); }
    QCoro::Task<> writeRecoveryPending(const QString& value) { return _write(QStringLiteral("recovery_pending_v1"), value); }
    QCoro::Task<> clearRecoveryPending() { return _remove(QStringLiteral("recovery_pending_v1")); }
    QCoro::Task<std::optional<QString>> readDismissedUpdateVersion() { return _read(QStringLiteral("update_notice_dismissed_for")); }
    QCoro::Task<> writeDismissedUpdateVersion(const QString& value) { return _write(QStringLiteral("update_notice_dismissed_for"), value); }
    QCoro::Task<QString> readSplitTunnelApps() { return _readOr(QStringLiteral("split_tunnel_apps"), QString()); }
    QCoro::Task<> writeSplitTunnelApps(const QString& value) { return _write(QStringLiteral("split_tunnel_apps"), value); }
    QCoro::Task<QString> readSplitTunnelMode() { return _readOr(QStringLiteral("split_tunnel_mode"), QStringLiteral("off")); }
    QCoro::Task<> writeSplitTunnelMode(const QString& value) { return _write(QStringLiteral("split_tunnel_mode"), value); }
    QCoro::Task<std::optional<QString>> readLocale() { return _read(QStringLiteral("locale")); }
    QCoro::Task<> writeLocale(const QString& value) { return _write(QStringLiteral("locale"), value); }
    QCoro::Task<std::optional<QString>> readThemeMode() { return _read(QStringLiteral("theme_mode")); }
    QCoro::Task<> writeThemeMode(const QString& value) { return _write(QStringLiteral("theme_mode"), value); }
    QCoro::Task<QString> readManualProfiles() { return _readOr(QStringLiteral("manual_profiles_v1"), QString()); }
    QCoro::Task<> writeManualProfiles(const QString& value) { return _write(QStringLiteral("manual_profiles_v1"), value); }
    // Stored lists of imported profiles that could not be read in full, kept aside.
    QCoro::Task<std::optional<QString>> readManualProfilesUnreadable() { return _read(QStringLiteral("manual_profiles_unreadable_v1")); }
    QCoro::Task<> writeManualProfilesUnreadable(const QString& value) { return _write(QStringLiteral("manual_profiles_unreadable_v1"), value); }
    QCoro::Task<std::optional<QString>> readProfilesManifest() { return _read(QStringLiteral("profiles_manifest_v1")); }
    QCoro::Task<> writeProfilesManifest(const QString& value) { return _write(QStringLiteral("profiles_manifest_v1"), value); }
    QCoro::Task<std::optional<QString>> readAnnouncementEventQueue() { return _read(QStringLiteral("announcement_event_queue_v1")); }
    QCoro::Task<> writeAnnouncementEventQueue(const QString& value) { return _write(QStringLiteral("announcement_event_queue_v1"), value); }
    QCoro::Task<std::optional<QString>> readAnnouncementDismissed() { return _read(QStringLiteral("announcement_dismissed_v1")); }
    QCoro::Task<> writeAnnouncementDismissed(const QString& value) { return _write(QStringLiteral("announcement_dismissed_v1"), value); }
    QCoro::Task<std::optional<QString>> readAppConfig() { return _read(QStringLiteral("app_config_v1")); }
    QCoro::Task<> writeAppConfig(const QString& value) { return _write(QStringLiteral("app_config_v1"), value); }
    QCoro::Task<std::optional<QString>> readDeviceRegistration() { return _read(QStringLiteral("device_registered_v1")); }
    QCoro::Task<> writeDeviceRegistration(const QString& value) { return _write(QStringLiteral("device_registered_v1"), value); }
    QCoro::Task<std::optional<QString>> readSupportOutbox() { return _read(QStringLiteral("support_outbox_v1")); }
    QCoro::Task<> writeSupportOutbox(const QString& value) { return _write(QStringLiteral("support_outbox_v1"), value); }
    QCoro::Task<std::optional<QString>> readDeeplinkLoginKey() { return _read(QStringLiteral("deeplink_login_key_v2")); }
    QCoro::Task<> writeDeeplinkLoginKey(const QString& value) { return _write(QStringLiteral("deeplink_login_key_v2"), value); }
    QCoro::Task<> clearDeeplinkLoginKey() { return _remove(QStringLiteral("deeplink_login_key_v2")); }
    QCoro::Task<> clearDeeplinkLoginNonce() { return _remove(QStringLiteral("deeplink_login_nonce_v1")); }
    QCoro::Task<std::optional<QString>> readDeviceKey() { return _read(QStringLiteral("device_key_v1")); }
    QCoro::Task<> writeDeviceKey(const QString& value) { return _write(QStringLiteral("device_key_v1"), value); }
    QCoro::Task<std::optional<QString>> readDeviceName() { return _read(QStringLiteral("device_name_v1")); }
    QCoro::Task<> writeDeviceName(const QString& value) { return _write(QStringLiteral("device_name_v1"), value); }
    QCoro::Task<std::optional<QString>> readDeviceId() { return _read(QStringLiteral("device_id")); }
    QCoro::Task<> writeDeviceId(const QString& value) { return _write(QStringLiteral("device_id"), value); }
    QCoro::Task<std::optional<QString>> readPendingRefCode() { return _read(QStringLiteral("pending_ref_code_v1")); }
    QCoro::Task<> writePendingRefCode(const QString& value) { return _write(QStringLiteral("pending_ref_code_v1"), value); }
    QCoro::Task<> clearPendingRefCode() { return _remove(QStringLiteral("pending_ref_code_v1")); }
    QCoro::Task<std::optional<QString>> readPendingFamilyCode() { return _read(QStringLiteral("pending_family_code_v1")); }
    QCoro::Task<> writePendingFamilyCode(const QString& value) { return _write(QStringLiteral("pending_family_code_v1"), value); }
    QCoro::Task<> clearPendingFamilyCode() { return _remove(QStringLiteral("pending_family_code_v1")); }
    QCoro::Task<std::optional<QString>> readSupportVideoDay() { return _read(QStringLiteral("support_video_day_v1")); }
    QCoro::Task<> writeSupportVideoDay(const QString& value) { return _write(QStringLiteral("support_video_day_v1"), value); }
    QCoro::Task<std::optional<QString>> readFamilyLastRole() { return _read(QStringLiteral("family_last_role_v1")); }
    QCoro::Task<> writeFamilyLastRole(const QString& value) { return _write(QStringLiteral("family_last_role_v1"), value); }
    QCoro::Task<std::optional<QString>> readLastWorkingInstallerHost() { return _read(QStringLiteral("last_working_installer_host_v1")); }
    QCoro::Task<> writeLastWorkingInstallerHost(const QString& value) { return _write(QStringLiteral("last_working_installer_host_v1"), value); }
    QCoro::Task<std::optional<QString>> readLastSeenVersion() { return _read(QStringLiteral("last_seen_version")); }
    QCoro::Task<> writeLastSeenVersion(const QString& value) { return _write(QStringLiteral("last_seen_version"), value); }
    QCoro::Task<std::optional<QString>> readBackendHostName() { return _read(QStringLiteral("backend_host_idx_name")); }
    QCoro::Task<> writeBackendHostName(const QString& value) { return _write(QStringLiteral("backend_host_idx_name"), value); }

    // Booleans: "true"/"false" for the auto-switch mode, "1"/"0" for the rest; anything else reads as false.
    QCoro::Task<bool> readAutoSwitchMode();
    QCoro::Task<> writeAutoSwitchMode(bool on);
    QCoro::Task<bool> readTlsFragmentOff();
    QCoro::Task<> writeTlsFragmentOff(bool on);
    QCoro::Task<bool> readProxyMode();
    QCoro::Task<> writeProxyMode(bool on);
    QCoro::Task<bool> readTrayCaptureNoticeShown();
    QCoro::Task<> writeTrayCaptureNoticeShown();

    // Older host choice: decimal index, 0 when missing or unreadable.
    QCoro::Task<int> readBackendHostIndex();

    // Account snapshot with the time it was written (local time), or (null, null).
    using Snapshot = std::pair<std::optional<QString>, std::optional<QDateTime>>;
    QCoro::Task<Snapshot> readAccountSnapshot();
    QCoro::Task<> writeAccountSnapshot(QString json);

    // Last good subscription answer per backend mode key, with its time.
    QCoro::Task<Snapshot> readConfigCache(QString modeKey);
    QCoro::Task<> writeConfigCache(QString modeKey, QString text);

    // The wipe at sign-out.
    QCoro::Task<> clearAll(bool keepSupportOutbox);

    SecureStore& store() { return m_store; }

private:
    QCoro::Task<std::optional<QString>> _read(const QString& key) { return m_store.read(key); }
    QCoro::Task<QString> _readOr(QString key, QString fallback);
    QCoro::Task<> _write(const QString& key, const QString& value) { return m_store.write(key, value); }
    QCoro::Task<> _remove(const QString& key) { return m_store.remove(key); }
    QCoro::Task<bool> _readFlag(QString key, QString trueText);
    QCoro::Task<Snapshot> _readTimed(QString valueKey, QString timeKey);
    QCoro::Task<> _writeTimed(QString valueKey, QString timeKey, QString value);

    SecureStore& m_store;
    Clock& m_clock;
};

// Store interfaces for services that should not know key names; main() binds each to one key.
class TextStore {
public:
    virtual ~TextStore() = default;
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    virtual QCoro::Task<> write(const QString& value) = 0;
};
class DeviceKeyStore : public TextStore {};
class DeviceRegistrationStore : public TextStore {};
class SupportOutboxStore : public TextStore {};
class SupportVideoDayStore : public TextStore {};
class PendingPayStore : public TextStore {
public:
    virtual QCoro::Task<> clear() = 0;
};

class StorageDeviceKey final : public DeviceKeyStore {
public:
    explicit StorageDeviceKey(StorageService& s) : m_s(s) {}
    QCoro::Task<std::optional<QString>> read() override { return m_s.readDeviceKey(); }
    QCoro::Task<> write(const QString& v) override { return m_s.writeDeviceKey(v); }
private:
    StorageService& m_s;
};
class StorageDeviceRegistration final : public DeviceRegistrationStore {
public:
    explicit StorageDeviceRegistration(StorageService& s) : m_s(s) {}
    QCoro::Task<std::optional<QString>> read() override { return m_s.readDeviceRegistration(); }
    QCoro::Task<> write(const QString& v) override { return m_s.writeDeviceRegistration(v); }
private:
    StorageService& m_s;
};
class StorageSupportOutbox final : public SupportOutboxStore {
public:
    explicit StorageSupportOutbox(StorageService& s) : m_s(s) {}
    QCoro::Task<std::optional<QString>> read() override { return m_s.readSupportOutbox(); }
    QCoro::Task<> write(const QString& v) override { return m_s.writeSupportOutbox(v); }
private:
    StorageService& m_s;
};
class StorageSupportVideoDay final : public SupportVideoDayStore {
public:
    explicit StorageSupportVideoDay(StorageService& s) : m_s(s) {}
    QCoro::Task<std::optional<QString>> read() override { return m_s.readSupportVideoDay(); }
    QCoro::Task<> write(const QString& v) override { return m_s.writeSupportVideoDay(v); }
private:
    StorageService& m_s;
};
class StoragePayStore final : public PendingPayStore {
public:
    explicit StoragePayStore(StorageService& s) : m_s(s) {}
    QCoro::Task<std::optional<QString>> read() override { return m_s.readPendingPayOrder(); }
    QCoro::Task<> write(const QString& v) override { return m_s.writePendingPayOrder(v); }
    QCoro::Task<> clear() override { return m_s.clearPendingPayOrder(); }
private:
    StorageService& m_s;
};
