/*
 * Picks the variant of a bundle to try and records the one that worked. A one-shot choice comes
 * first, then the variant that worked this session, then the stored memory, then the first variant
 * of the list. load() must finish before the stored memory can count; until then only the session
 * map and the default apply. remember() updates the session map and the stored text in memory at
 * once and writes to storage in the background, so the next pick() does not wait for the disk.
 */
#include "connection/variant_picker.h"

#include "connection/variant_cascade.h"
#include "storage/storage_service.h"
#include "core/async.h"
#include "core/swallowed.h"

VariantPicker::VariantPicker(StorageService& storage, Clock& clock, std::function<QString()> networkKind)
    : m_storage(storage), m_clock(clock), m_networkKind(std::move(networkKind))
{
}

QCoro::Task<> VariantPicker::load()
{
    // The flag is set before the await, so a second call during the read returns at once, without
    // waiting for the text.
    if (m_loaded) co_return;
    m_loaded = true;
    try {
        const std::optional<QString> text = co_await m_storage.readVariantMemory();
        m_storedText = text;
    } catch (...) {
        swallowed(QStringLiteral("впн: память вариантов не прочитана"), std::current_exception());
        m_storedText.reset();
    }
}

// allowed must not be empty, because its first element is taken unconditionally.
std::pair<VpnVariant, QString> VariantPicker::pick(const QString& mode, const QList<VpnVariant>& allowed,
                                                   const QSet<QString>& tried)
{
    const std::optional<QString> override = m_next;
    m_next.reset();
    const std::optional<QString> remembered = _remembered(mode);
    auto findAllowed = [&allowed](const QString& id) -> std::optional<VpnVariant> {
        for (const VpnVariant& v : allowed)
            if (v.id == id) return v;
        return std::nullopt;
    };
    VpnVariant variant = allowed.first();
    QString how = QStringLiteral("default");
    if (override) {
        if (const auto v = findAllowed(*override)) {
            variant = *v;
            how = QStringLiteral("override");
        } else {
            how = QStringLiteral("override-missing→default");
        }
    } else if (remembered && *remembered != allowed.first().id) {
        if (const auto v = findAllowed(*remembered)) {
            variant = *v;
            how = QStringLiteral("sticky");
        } else {
            how = QStringLiteral("sticky-missing→default");
        }
    }
    // With allowed a, b, c, a remembered b and tried {b}, the result is a. When all are tried, the
    // choice stands.
    if (tried.contains(variant.id)) {
        if (const auto next = nextUntriedVariant(allowed, tried)) variant = *next;
    }
    return {variant, how};
}

void VariantPicker::remember(const QString& mode, const QString& variantId)
{
    m_sessionByMode.insert(mode, variantId);
    if (variantId == QLatin1String("legacy")) return;
    const QString text = upsertVariantMemory(m_storedText, _key(mode), variantId, m_clock.nowUtc());
    m_storedText = text;
    // The storage and text are parameters, not captures: the coroutine may outlive this lambda
    // object, while parameters live in its frame.
    auto write = [](StorageService& storage, QString value) -> QCoro::Task<> {
        try {
            co_await storage.writeVariantMemory(value);
        } catch (...) {
            // The session keeps the choice; the store has it again at the next success.
            swallowed(QStringLiteral("впн: память вариантов не сохранена"), std::current_exception());
        }
    };
    startDetached(write(m_storage, text), QStringLiteral("впн: память вариантов"));
}

std::optional<QString> VariantPicker::_remembered(const QString& mode) const
{
    if (m_sessionByMode.contains(mode)) return m_sessionByMode.value(mode);
    if (!m_storedText) return std::nullopt;
    return rememberedVariant(m_storedText, _key(mode), m_clock.nowUtc());
}

QString VariantPicker::_key(const QString& mode) const { return variantMemoryKey(mode, m_networkKind()); }
