/*
 * Keeps the user's imported profiles in memory and mirrors them to the store as one encoded list.
 * Loading decodes whatever entries it can and remembers the raw text if anything was lost. A
 * change edits the list, encodes it whole and goes through a single write path, which first sets
 * the remembered text aside. Bootstrap has to succeed after a failed read before changes are
 * accepted again.
 */
#include "profiles/manual_profile_service.h"

#include <algorithm>

#include "platform/secure_store.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "core/json.h"

namespace {
const char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
}

ManualProfileService::ManualProfileService(StorageService& storage, QObject* parent)
    : Observable(parent), m_storage(storage), m_random(std::random_device{}())
{
}

ManualProfileService::Decoded ManualProfileService::decodeStored(const QString& text)
{
    // Empty text counts as a complete, empty list, so nothing is set aside for a store that holds
    // no profiles.
    Decoded out;
    if (text.isEmpty()) return out;
    Json root;
    try {
        root = parseJson(text);
    } catch (const Json::exception&) {
        out.complete = false;
        return out;
    }
    if (!root.is_array()) {
        out.complete = false;
        return out;
    }
    for (const Json& item : root) {
        // One bad entry costs only itself: with three items and the second unreadable, two
        // profiles are returned and complete is false.
        if (auto p = ManualProfile::fromJson(item)) out.profiles << *p;
        else out.complete = false;
    }
    return out;
}

QCoro::Task<> ManualProfileService::bootstrap()
{
    if (m_loaded) {
        co_await nextTurn();
        co_return;
    }
    QString text;
    try {
        text = co_await m_storage.readManualProfiles();
    } catch (...) {
        m_readFailed = true;
        throw;
    }
    // The read suspends, so two early calls can both get past the first check. Without this one
    // the slower call would overwrite changes made since the faster one finished.
    if (m_loaded) co_return; // another call finished first
    Decoded decoded = decodeStored(text);
    if (!decoded.complete) {
        m_unreadable = text;
        swallowed(QStringLiteral("импортированные профили: список прочитан не полностью"),
                  QStringLiteral("%1 profile(s) readable").arg(decoded.profiles.size()));
    }
    m_profiles = std::move(decoded.profiles);
    m_readFailed = false;
    m_loaded = true;
    notifyListeners();
}

std::optional<ManualProfile> ManualProfileService::findById(const QString& id) const
{
    for (const ManualProfile& p : m_profiles) {
        if (p.id == id) return p;
    }
    return std::nullopt;
}

QString ManualProfileService::newId()
{
    // The bounds are inclusive indexes of the 36 letters and digits; 36 would pick the terminating
    // zero of the array.
    std::uniform_int_distribution<int> pick(0, 35);
    QString id;
    for (int i = 0; i < 8; ++i) id.append(QLatin1Char(kIdAlphabet[pick(m_random)]));
    return id;
}

QCoro::Task<> ManualProfileService::_refuseUnread()
{
    // Writing now would replace a stored list that was never read.
    co_await nextTurn();
    throw StoreError("imported profiles could not be read; the stored list is left unchanged");
}

QCoro::Task<> ManualProfileService::add(ManualProfile profile)
{
    if (m_readFailed) co_await _refuseUnread();
    m_profiles.append(profile);
    co_await _write(ManualProfile::encodeList(m_profiles));
    notifyListeners();
}

QCoro::Task<> ManualProfileService::remove(QString id)
{
    if (m_readFailed) co_await _refuseUnread();
    // Removes every profile with this id. An id that matches nothing still leads to a write and a
    // notification.
    m_profiles.removeIf([&id](const ManualProfile& p) { return p.id == id; });
    co_await _write(ManualProfile::encodeList(m_profiles));
    notifyListeners();
}

QCoro::Task<> ManualProfileService::rename(QString id, QString newName)
{
    if (m_readFailed) co_await _refuseUnread();
    for (ManualProfile& p : m_profiles) {
        if (p.id == id) p = p.rename(newName);
    }
    co_await _write(ManualProfile::encodeList(m_profiles));
    notifyListeners();
}

QCoro::Task<> ManualProfileService::_write(QString text)
{
    if (m_unreadable) {
        const QString raw = *m_unreadable;
        co_await _keepAside(raw);
        // Other changes can run while the copy is being stored, so the text is dropped only if it
        // is still the one just copied.
        if (m_unreadable == raw) m_unreadable.reset();
    }
    // Reached only once the copy aside has succeeded. If that throws, the stored list stays as it
    // was and m_unreadable is kept for the next change.
    co_await m_storage.writeManualProfiles(text);
}

QCoro::Task<> ManualProfileService::_keepAside(QString raw)
{
    const std::optional<QString> existing = co_await m_storage.readManualProfilesUnreadable();
    Json kept = Json::array();
    if (existing && !existing->isEmpty()) {
        Json earlier;
        bool isTextList = false;
        try {
            earlier = parseJson(*existing);
            isTextList = earlier.is_array()
                         && std::all_of(earlier.begin(), earlier.end(), [](const Json& j) { return j.is_string(); });
        } catch (const Json::exception&) {
        }
        // Earlier content is extended if it is an array of strings, otherwise it becomes the first
        // element itself. Adding b to ["a"] gives ["a","b"]; adding it to the bare text oops gives
        // ["oops","b"].
        if (isTextList) kept = std::move(earlier);
        else kept.push_back(toStd(*existing));
    }
    const std::string rawText = toStd(raw);
    // If the list write fails after the copy was stored, the same text can be loaded and set aside
    // again later; this keeps it from being added twice.
    if (std::find(kept.begin(), kept.end(), Json(rawText)) != kept.end()) co_return;
    kept.push_back(rawText);
    co_await m_storage.writeManualProfilesUnreadable(jsonText(kept));
}
