// Device registration and a DNS-over-HTTPS JSON answer for the last-resort report route.
#include <QByteArray>
#include <QRegularExpression>

#include "dev_backend.h"
#include "dev_devices.h"
#include "backend/device_signature.h"

namespace {

// Registers devices by their public key and answers DNS queries in JSON form. Registration checks
// the bearer header, the JSON, the fields and the match of id and key in that order, and changes
// the shared device state after all of them pass. The DNS handler keeps no state and serves two
// paths with the same function.
DevReply registerDevice(DevDevices& devices, const DevRequest& request)
{
    const QString auth = request.header("Authorization");
    // "Bearer " has 7 characters, so a longer header has something after the prefix. The token's
    // value is not compared with anything here.
    if (!auth.startsWith(QLatin1String("Bearer ")) || auth.size() <= 7)
        return DevReply::json(Json{{"error", "unauthorized"}}, 401);
    Json body;
    try {
        body = request.json();
    } catch (const std::exception&) {
        return DevReply::json(Json{{"error", "bad_json"}}, 400);
    }
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString deviceId = jsonString(body, "device_id");
    // Decoding stops at a bad character instead of skipping it, and the result then tests as false
    // in the check below.
    const auto pubkey = QByteArray::fromBase64Encoding(jsonString(body, "pubkey").toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    // The decoded key must be exactly 91 bytes long. "model" needs to be present with whatever
    // value, while "app_build" must be an integer and "platform" a non-empty string.
    if (!body.is_object() || !idPattern.match(deviceId).hasMatch() || !pubkey || pubkey.decoded.size() != 91
        || jsonString(body, "platform").isEmpty() || !body.contains("model") || !body.contains("app_build")
        || !body["app_build"].is_number_integer())
        return DevReply::json(Json{{"error", "bad_request"}}, 400);
    // The id must be the one the key names.
    if (DeviceSignature::deviceIdFromDer(pubkey.decoded) != deviceId)
        return DevReply::json(Json{{"error", "device_id_mismatch"}}, 409);
    devices.keys.insert(deviceId, pubkey.decoded);
    // Counts accepted requests, not devices: one that registers twice adds 2.
    ++devices.registrations;
    return DevReply::json(Json{{"ok", true}, {"device_id", toStd(deviceId)}});
}

// Every name resolves to 127.0.0.1, so the report route stays on this machine.
DevReply dnsJson(const DevRequest& request)
{
    const QString name = request.query.queryItemValue(QStringLiteral("name"));
    const QString type = request.query.queryItemValue(QStringLiteral("type"));
    // Status 1 is the DNS code for a format error.
    if (name.isEmpty()) return DevReply::json(Json{{"Status", 1}}, 400);
    Json answer = Json::array();
    // A missing type counts as A, given by name in either case or as the number 1. Another type,
    // such as AAAA, gets Status 0 with an empty answer list, meaning no record of that type.
    if (type.isEmpty() || type.compare(QLatin1String("A"), Qt::CaseInsensitive) == 0 || type == QLatin1String("1"))
        answer.push_back(Json{{"name", toStd(name) + "."}, {"type", 1}, {"TTL", 300}, {"data", "127.0.0.1"}});
    Json doc{{"Status", 0},
             {"Question", Json::array({Json{{"name", toStd(name) + "."}, {"type", 1}}})},
             {"Answer", answer}};
    return DevReply::bytes(jsonBytes(doc), "application/dns-json");
}

}

void addDeviceRoutes(DevBackend& backend)
{
    DevDevices* devices = &DevDevices::of(backend);
    backend.addRoute("POST", QStringLiteral("/api/device/register"),
                     [devices](const DevRequest& r) { return registerDevice(*devices, r); });
    backend.addRoute("GET", QStringLiteral("/dns-query"), dnsJson);
    backend.addRoute("GET", QStringLiteral("/resolve"), dnsJson);
}
