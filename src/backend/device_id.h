#pragma once
// The per-install device id ("device_id" in the store) and the interceptor that sends the
// device's identity headers ("X-Device-Id", "X-Device-Kind").
#include <QCoroTask>
#include <QString>
#include <optional>

#include "net/http_interceptor.h"
#include "storage/storage_service.h"

// The process-wide key-derived device id; null until the composition root sets it.
std::optional<QString> effectiveDeviceId();
void setEffectiveDeviceId(std::optional<QString> id);

class DeviceId {
public:
    // The per-install UUID; null until ensure() ran.
    static std::optional<QString> installId();

    // Reads "device_id", or makes and stores a new UUID; on a store error keeps an id in
    // memory for this process only. Does its work once per process.
    static QCoro::Task<> ensure(StorageService& storage);

    // A random RFC 4122 version 4 UUID in lower-case 8-4-4-4-12 form.
    static QString _generateV4();

    // Forgets the install id (tests only).
    static void _resetForTests();
};

class DeviceIdInterceptor final : public HttpInterceptor {
public:
    QCoro::Task<> onRequest(HttpRequest& request) override;
};
