#include "windows/system_proxy_guard.h"

#include <QCoreApplication>

#include "platform/platform.h"
#include "core/swallowed.h"
#include "core/async.h"

SystemProxyRecordOwner SystemProxyGuard::self()
{
    const qint64 pid = QCoreApplication::applicationPid();
    return {pid, platform::processStartMark(pid).value_or(0)};
}

bool SystemProxyGuard::ownerRuns(const SystemProxyRecordOwner& owner)
{
    const std::optional<qint64> started = platform::processStartMark(owner.pid);
    return started && *started == owner.started;
}

QCoro::Task<PerSessionMap<bool>> SystemProxyGuard::apply(int port)
{
    const SystemProxyRecordOwner owner = self();
    const QStringList targets = WindowsSystemProxy::applyTargets(_diagnostics());
    PerSessionMap<SystemProxySnapshot> record;
    for (const QString& key : targets) {
        // A hive that does not open for writing is not touched, so it needs no record.
        if (!WindowsSystemProxy::canWrite(key)) continue;
        record.insert(key, WindowsSystemProxy::readHive(key).value_or(SystemProxySnapshot{})); // unreadable: restore turns it off
        co_await m_storage.writeSystemProxyRestore(WindowsSystemProxy::encodeRestoreBlob(port, record, owner));
        if (WindowsSystemProxy::applyTo(key, port)) co_return PerSessionMap<bool>{{key, true}};
    }
    co_return PerSessionMap<bool>{{targets.first(), false}};
}

QCoro::Task<> SystemProxyGuard::_deleteRecord()
{
    try {
        co_await m_storage.clearSystemProxyRestore();
    } catch (...) {
        swallowed(QStringLiteral("системный прокси: не стёрлась запись восстановления"), std::current_exception());
    }
}

QCoro::Task<> SystemProxyGuard::restore()
{
    try {
        const std::optional<QString> text = co_await m_storage.readSystemProxyRestore();
        if (text && !text->isEmpty()) {
            const std::optional<SystemProxyRestoreRecord> record = WindowsSystemProxy::decodeRestoreBlob(*text);
            if (record && record->snapshots.size() > 0) {
                const PerSessionMap<bool> results = WindowsSystemProxy::restorePerSession(record->snapshots);
                m_log(QStringLiteral("system proxy restored to prior state (%1)").arg(sessionsSummary(results)));
                const QStringList keys = record->snapshots.keys();
                if (record->port && WindowsSystemProxy::isPointingAt(*record->port, keys, _diagnostics())) {
                    m_log(QStringLiteral("system proxy: HKCU still points at 127.0.0.1:%1 after restore — forcing ProxyEnable=0 as safety net")
                              .arg(*record->port));
                    const PerSessionMap<bool> forced = WindowsSystemProxy::forceDisablePerSession(keys, record->port);
                    m_log(QStringLiteral("system proxy: force-disable applied (%1)").arg(sessionsSummary(forced)));
                }
            }
        }
    } catch (...) {
        m_log(QStringLiteral("system proxy restore raised: ") + errorText(std::current_exception()));
    }
    co_await _deleteRecord();
}

QCoro::Task<bool> SystemProxyGuard::cleanupOrphan()
{
    bool reverted = false;
    try {
        const std::optional<QString> text = co_await m_storage.readSystemProxyRestore();
        if (!text || text->isEmpty()) {
            co_await _deleteRecord();
            co_return false;
        }
        const std::optional<SystemProxyRestoreRecord> record = WindowsSystemProxy::decodeRestoreBlob(*text);
        if (!record || !record->port || record->snapshots.size() == 0) {
            co_await _deleteRecord();
            co_return false;
        }
        const int port = *record->port;
        if (record->owner && !(*record->owner == self()) && ownerRuns(*record->owner)) {
            // Another copy is connected through this proxy: its record and proxy stay.
            m_log(QStringLiteral("system proxy (port %1) belongs to a running copy (pid %2) — left alone").arg(port).arg(record->owner->pid));
            co_return false;
        }
        const QStringList keys = record->snapshots.keys();
        // An apply cut short carries our server with or without the switch; anything else
        // was changed since by the person or another program and is left alone.
        if (!WindowsSystemProxy::holdsLocalServer(port, keys, _diagnostics())) {
            co_await _deleteRecord();
            co_return false;
        }
        const PerSessionMap<bool> results = WindowsSystemProxy::restorePerSession(record->snapshots);
        reverted = true;
        m_log(QStringLiteral("orphan system proxy (port %1) reverted at startup (%2)").arg(port).arg(sessionsSummary(results)));
        if (WindowsSystemProxy::isPointingAt(port, keys, _diagnostics())) {
            m_log(QStringLiteral("orphan system proxy: HKCU still points at 127.0.0.1:%1 after restore — forcing ProxyEnable=0").arg(port));
            const PerSessionMap<bool> forced = WindowsSystemProxy::forceDisablePerSession(keys, port);
            m_log(QStringLiteral("orphan system proxy: force-disable applied (%1)").arg(sessionsSummary(forced)));
        }
    } catch (...) {
        m_log(QStringLiteral("orphan system proxy cleanup raised: ") + errorText(std::current_exception())
              + QStringLiteral(" — restore record kept for the next start"));
        co_return reverted;
    }
    co_await _deleteRecord();
    co_return reverted;
}
