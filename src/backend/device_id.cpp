/*
 * Keeps two process-wide device ids, one made per install and one set from outside, and stamps
 * requests with one of them. DeviceId::ensure() fills the install id from the store or creates it;
 * the interceptor prefers the effective id and falls back to the install id, looking both up per
 * request.
 */
#include "backend/device_id.h"

#include <botan/hex.h>
#include <botan/system_rng.h>

#include "core/async.h"
#include "core/swallowed.h"

namespace {
std::optional<QString>& effectiveSlot()
{
    static std::optional<QString> id;
    return id;
}
std::optional<QString>& installSlot()
{
    static std::optional<QString> id;
    return id;
}
}

std::optional<QString> effectiveDeviceId() { return effectiveSlot(); }
void setEffectiveDeviceId(std::optional<QString> id) { effectiveSlot() = std::move(id); }

std::optional<QString> DeviceId::installId() { return installSlot(); }

// Clears the install id only; an effective id that was set stays and still takes precedence in the
// interceptor.
void DeviceId::_resetForTests() { installSlot().reset(); }

QString DeviceId::_generateV4()
{
    uint8_t b[16];
    Botan::system_rng().randomize(b, sizeof b);
    // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, so the third group starts
    // with 4, and 0xFF in byte 8 becomes 0xBF, so the fourth starts with 8, 9, a or b.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    const QString hex = QString::fromStdString(Botan::hex_encode(b, sizeof b, false));
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-')
           + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

QCoro::Task<> DeviceId::ensure(StorageService& storage)
{
    if (installSlot()) {
        co_await nextTurn();
        co_return;
    }
    try {
        std::optional<QString> stored = co_await storage.readDeviceId();
        if (!stored || stored->isEmpty()) {
            const QString fresh = _generateV4();
            co_await storage.writeDeviceId(fresh);
            stored = fresh;
        }
        // Checked again because another ensure() may have filled the slot during the awaits; an id
        // already in use is not replaced.
        if (!installSlot()) installSlot() = *stored;
    } catch (...) {
        // This process keeps an id of its own; the next start tries the store again.
        swallowed(QStringLiteral("id устройства: хранилище не ответило, у этого запуска своё"), std::current_exception());
        if (!installSlot()) installSlot() = _generateV4();
    }
}

QCoro::Task<> DeviceIdInterceptor::onRequest(HttpRequest& request)
{
    const std::optional<QString> id = effectiveDeviceId() ? effectiveDeviceId() : DeviceId::installId();
    // With neither id known, both headers are left out, the device kind included.
    if (id) {
        request.headers.set("X-Device-Id", *id);
        request.headers.set("X-Device-Kind", QByteArrayLiteral("desktop"));
    }
    co_return;
}
