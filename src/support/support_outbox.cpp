/*
 * Turns queued support messages into stored JSON and back, and builds the request bodies and the
 * waiting text that go with them. encodeAll puts the items written by toJson into one document
 * with their owner; decodeAll and ownerOf each parse that text on their own, so the owner can be
 * read without decoding the items. A broken item is dropped on reading, while a text that is not
 * JSON or holds no list yields an empty queue.
 */
#include "support/support_outbox.h"

#include "core/json_text.h"
#include "core/server_time.h"
#include "core/swallowed.h"

namespace {

Json idList(const QStringList& ids)
{
    Json list = Json::array();
    for (const QString& id : ids) list.push_back(toStd(id));
    return list;
}

QString jsonTypeName(const Json& json) { return QString::fromLatin1(json.type_name()); }

} // namespace

Json SupportOutboxItem::toJson() const
{
    Json j = Json::object();
    j["client_message_id"] = toStd(clientMessageId);
    // An absent optional leaves no key at all instead of a null, and a missing thread_id is what
    // marks the item as a new thread after a reload.
    if (threadId) j["thread_id"] = toStd(*threadId);
    if (subject) j["subject"] = toStd(*subject);
    j["text"] = toStd(text);
    if (!attachmentIds.isEmpty()) j["attachment_ids"] = idList(attachmentIds);
    // fromJson rejects an item whose time does not parse, so the format written here must stay
    // readable by parseServerTime.
    j["queued_at"] = toStd(utcTimeText(queuedAt));
    if (context) j["context"] = *context;
    return j;
}

std::optional<SupportOutboxItem> SupportOutboxItem::fromJson(const Json& json)
{
    if (!json.is_object()) return std::nullopt;
    const auto id = jsonMemberText(json, "client_message_id");
    const auto text = jsonMemberText(json, "text");
    const auto queued = jsonMemberText(json, "queued_at");
    // Only the id must be non-empty; an item with an empty text is kept.
    if (!id || id->isEmpty() || !text || !queued) return std::nullopt;
    const auto queuedAt = parseServerTime(*queued);
    if (!queuedAt) return std::nullopt;
    SupportOutboxItem item;
    item.clientMessageId = *id;
    item.text = *text;
    item.queuedAt = *queuedAt;
    item.threadId = jsonMemberText(json, "thread_id");
    item.subject = jsonMemberText(json, "subject");
    // A wrong type here costs the member, not the item: the attachment list just stays empty.
    if (auto it = json.find("attachment_ids"); it != json.end() && it->is_array())
        for (const Json& a : *it) item.attachmentIds.append(jsonTextForm(a));
    if (auto it = json.find("context"); it != json.end() && it->is_object()) item.context = *it;
    return item;
}

QList<SupportOutboxItem> SupportOutboxItem::decodeAll(const std::optional<QString>& text)
{
    QList<SupportOutboxItem> items;
    if (!text || text->isEmpty()) return items;
    Json doc;
    try {
        doc = parseJson(*text);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("поддержка: битая очередь неотправленного"), e);
        return items;
    }
    Json list;
    // A bare array is accepted as a queue too. An object without "items" leaves a null, which the
    // check below reports as not a list.
    if (doc.is_object()) list = doc.contains("items") ? doc["items"] : Json();
    else list = doc;
    if (!list.is_array()) {
        swallowed(QStringLiteral("поддержка: очередь неотправленного на диске не список"), jsonTypeName(list));
        return items;
    }
    // Stored order is kept, and an item that fromJson rejects is skipped without a report.
    for (const Json& j : list)
        if (auto item = fromJson(j)) items.append(std::move(*item));
    return items;
}

std::optional<qint64> SupportOutboxItem::ownerOf(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        const Json doc = parseJson(*text);
        if (!doc.is_object()) return std::nullopt;
        // The null that encodeAll writes for an empty queue matches neither number check and falls
        // through to none.
        auto it = doc.find("owner");
        if (it == doc.end()) return std::nullopt;
        if (it->is_number_integer()) return it->get<qint64>();
        if (it->is_number_float()) return qint64(it->get<double>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

QString SupportOutboxItem::encodeAll(const QList<SupportOutboxItem>& items, std::optional<qint64> owner)
{
    Json doc = Json::object();
    // An empty queue belongs to nobody, whatever owner was passed.
    if (owner && !items.isEmpty()) doc["owner"] = *owner;
    else doc["owner"] = nullptr;
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.toJson());
    doc["items"] = std::move(list);
    return jsonText(doc);
}

// The text goes under "message" here but under "text" in a reply. The context key is written even
// when its value is null.
Json supportNewThreadBody(const QString& subject, const QString& text, const QString& clientMessageId,
                          const QStringList& attachmentIds, const Json& context)
{
    Json j = Json::object();
    if (!subject.isEmpty()) j["subject"] = toStd(subject);
    j["message"] = toStd(text);
    j["client_message_id"] = toStd(clientMessageId);
    if (!attachmentIds.isEmpty()) j["attachment_ids"] = idList(attachmentIds);
    j["context"] = context;
    return j;
}

Json supportReplyBody(const QString& text, const QString& clientMessageId, const QStringList& attachmentIds)
{
    Json j = Json::object();
    j["text"] = toStd(text);
    j["client_message_id"] = toStd(clientMessageId);
    if (!attachmentIds.isEmpty()) j["attachment_ids"] = idList(attachmentIds);
    return j;
}

std::optional<QString> supportHoldReasonText(const std::optional<QString>& holdReason, bool saveFailed, bool queueEmpty)
{
    if (!saveFailed || queueEmpty) return holdReason;
    // Leaving here on an empty reason also keeps back() below from being called on an empty
    // string.
    if (!holdReason || holdReason->isEmpty())
        return QStringLiteral("Уйдёт само, как только появится связь, — но на этом компьютере не сохранилось: не закрывайте "
                              "приложение, пока сообщение не уйдёт.");
    static const QString endings = QStringLiteral(".!?…");
    // "Нет связи" is joined with ". " and "Нет связи." with a space alone, so the full stop is not
    // doubled.
    const QString gap = endings.contains(holdReason->back()) ? QStringLiteral(" ") : QStringLiteral(". ");
    return *holdReason + gap
           + QStringLiteral("Сообщение не сохранилось на этом компьютере — не закрывайте приложение, пока оно не уйдёт.");
}
