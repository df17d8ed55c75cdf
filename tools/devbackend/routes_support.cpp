// The support chat of the local backend (see dev_support.h): threads, messages with
// cursors, attachments, de-duplication by client_message_id, scripted refusals.
#include <QRegularExpression>
#include <QUrlQuery>

#include "dev_accounts.h"
#include "dev_support.h"
#include "core/json_text.h"

namespace {

// Keeps a support chat in memory in one DevSupport object, a child of the backend that the route
// closures share by pointer. Each route first gives a queued scripted reply if one fits, then
// finds the account from the bearer token, and only then reads or changes threads and attachments.
// A file is uploaded first and a message refers to it by id. Posts look for an earlier message
// with the same client id before storing, so a client can send again after a lost answer.
const QString kThreads = QStringLiteral("/api/support/threads");
const QString kAttachments = QStringLiteral("/api/support/attachments");

// The error shape shared by the routes; "detail" is left out when empty, so a client can test for
// its presence.
DevReply supportError(int status, const char* code, const QString& detail = {})
{
    Json body{{"error", code}};
    if (!detail.isEmpty()) body["detail"] = toStd(detail);
    return DevReply::json(body, status);
}

// Writes a message as the client sees it. Ids go out as strings, and the attachment links are made
// absolute with the base URL, unlike the relative ones of the upload and link answers.
Json messageJson(const DevSupport::Message& m, DevSupport& s, const QString& base)
{
    Json attachments = Json::array();
    for (const QString& id : m.attachmentIds) {
        auto it = s.attachments.constFind(id);
        // A message may name an id that was never uploaded, since posts store ids unchecked; such
        // ids are left out of the answer.
        if (it == s.attachments.constEnd()) continue;
        attachments.push_back(Json{{"id", toStd(id)},
                                   {"mime", toStd(it->mime)},
                                   {"size", it->data.size()},
                                   {"name", toStd(it->name)},
                                   {"url", toStd(base + kAttachments + QLatin1Char('/') + id + QStringLiteral("/file"))}});
    }
    return Json{{"message_id", toStd(QString::number(m.id))},
                {"author", toStd(m.author)},
                {"text", toStd(m.text)},
                {"created_at", toStd(m.createdAt.toUTC().toString(Qt::ISODate))},
                {"attachments", attachments}};
}

// A missing key, a body that is not an object or a value that is not a list gives an empty list,
// which the callers treat as no attachments.
QStringList idsOf(const Json& body, const char* key)
{
    QStringList ids;
    if (!body.is_object() || !body.contains(key) || !body[key].is_array()) return ids;
    for (const Json& id : body[key]) ids.append(jsonTextForm(id));
    return ids;
}

// The file field of a multipart/form-data body.
struct FilePart {
    QString fileName;
    QByteArray contentType;
    QByteArray data;
};

// Walks the parts of the body until one is the "file" field. Gives nothing when the header has no
// boundary, a part is cut short or no such part exists; the upload route answers that with
// "no_file".
std::optional<FilePart> filePartOf(const DevRequest& r)
{
    // The boundary may stand with or without quotes; it ends at a quote or a semicolon.
    static const QRegularExpression boundaryRe(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const auto match = boundaryRe.match(r.header("Content-Type"));
    if (!match.hasMatch()) return std::nullopt;
    const QByteArray delimiter = "--" + match.captured(1).toLatin1();
    qsizetype at = r.body.indexOf(delimiter);
    while (at >= 0) {
        const qsizetype headStart = at + delimiter.size() + 2; // past CRLF
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of the data. After the closing delimiter nothing is
        // found, which ends the walk.
        const qsizetype next = r.body.indexOf("\r\n" + delimiter, headStart);
        if (next < 0) return std::nullopt;
        const qsizetype headEnd = r.body.indexOf("\r\n\r\n", headStart);
        // A blank line found beyond the next delimiter belongs to a later part, so this part has
        // no complete head.
        if (headEnd < 0 || headEnd > next) return std::nullopt;
        const QByteArray head = r.body.mid(headStart, headEnd - headStart);
        if (head.contains("name=\"file\"")) {
            FilePart part;
            static const QRegularExpression nameRe(QStringLiteral("filename=\"([^\"]*)\""));
            part.fileName = nameRe.match(QString::fromUtf8(head)).captured(1);
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // takes off; 13 is the length of "content-type:".
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-type:")) part.contentType = line.mid(13).trimmed();
            // The 4 skips the blank line after the head: with headEnd 100 and next 110, the data
            // is the 6 bytes from 104.
            part.data = r.body.mid(headEnd + 4, next - headEnd - 4);
            return part;
        }
        // Steps over the line break so that "at" stands on the delimiter itself, as after the
        // first search.
        at = next + 2;
    }
    return std::nullopt;
}

// A known extension wins over the type the client gave: "Photo.PNG" sent as text/plain becomes
// image/png. The given type counts only for other names, and without one the file is plain bytes.
QString mimeFor(const QString& name, const QByteArray& given)
{
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".png"))) return QStringLiteral("image/png");
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"))) return QStringLiteral("image/jpeg");
    if (lower.endsWith(QLatin1String(".pdf"))) return QStringLiteral("application/pdf");
    if (lower.endsWith(QLatin1String(".mp4"))) return QStringLiteral("video/mp4");
    return given.isEmpty() ? QStringLiteral("application/octet-stream") : QString::fromLatin1(given);
}

} // namespace

// The object name is the key by which of() finds this object again, so the two must stay the same.
DevSupport::DevSupport(DevBackend& backend) : QObject(&backend) { setObjectName(QStringLiteral("devSupport")); }

// Creates the state at first use and returns the same object afterwards, so tests and routes work
// on one state. The backend owns it.
DevSupport& DevSupport::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevSupport*>(QStringLiteral("devSupport"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevSupport(backend);
    return *state;
}

// Queues a reply that the routes give in place of their own. Entries are tried in the order they
// were added, and the number of uses stays at the default of Script.
void DevSupport::refuseNext(const QByteArray& method, const QString& pathPrefix, int status, const Json& body,
                            const HttpHeaders& headers)
{
    Script script;
    script.method = method;
    script.pathPrefix = pathPrefix;
    script.status = status;
    script.body = body;
    script.headers = headers;
    scripts.append(script);
}

// The pointer leads into the thread list, so it must not be kept across an append to that list or
// a reset.
DevSupport::Thread* DevSupport::thread(const QString& id)
{
    for (Thread& t : threads)
        if (t.id == id) return &t;
    return nullptr;
}

// Adds a message as if support had written it and raises the unread count, which a message fetch
// sets back to 0. Returns 0 when the thread does not exist.
qint64 DevSupport::addAgentMessage(const QString& threadId, const QString& text)
{
    Thread* t = thread(threadId);
    if (!t) return 0;
    Message m;
    m.id = nextMessageId();
    m.author = QStringLiteral("agent");
    m.text = text;
    t->messages.append(m);
    ++t->unread;
    return m.id;
}

// Fills a new thread with the texts "m1" to "mN", so a test can tell from the text which messages
// a page holds. The unread count is not raised.
QString DevSupport::seedThread(qint64 owner, int messages, const QString& subject)
{
    Thread t;
    t.id = nextThreadId();
    t.owner = owner;
    t.subject = subject;
    for (int i = 1; i <= messages; ++i) {
        Message m;
        m.id = nextMessageId();
        m.text = QStringLiteral("m") + QString::number(i);
        t.messages.append(m);
    }
    threads.append(t);
    return t.id;
}

// Counts over all accounts and threads: 1 after a repeated send means that the second one was not
// stored. An empty id counts the messages stored without one.
int DevSupport::messagesWithClientId(const QString& clientMessageId) const
{
    int n = 0;
    for (const Thread& t : threads)
        for (const Message& m : t.messages)
            if (m.clientMessageId == clientMessageId) ++n;
    return n;
}

// Empties the object in place rather than replacing it, because the route closures keep a pointer
// to it.
void DevSupport::reset()
{
    threads.clear();
    attachments.clear();
    scripts.clear();
    attachmentUrlOverride.reset();
}

void addSupportRoutes(DevBackend& backend)
{
    DevSupport* s = &DevSupport::of(backend);
    DevAccounts* accounts = &DevAccounts::of(backend);
    DevBackend* b = &backend;

    // Gives the account id for a known token, or nothing, which the routes answer with 401. The 7
    // is the length of "Bearer ".
    auto accountOf = [accounts](const DevRequest& r) -> std::optional<qint64> {
        const QString header = r.header("Authorization");
        if (!header.startsWith(QLatin1String("Bearer "))) return std::nullopt;
        const auto it = accounts->tokens.constFind(header.mid(7).trimmed());
        if (it == accounts->tokens.constEnd()) return std::nullopt;
        return *it;
    };
    auto scripted = [s](const DevRequest& r) -> std::optional<DevReply> {
        for (int i = 0; i < s->scripts.size(); ++i) {
            DevSupport::Script& script = s->scripts[i];
            // The method must be equal but the path only has to begin with the prefix, so one
            // entry for "/api/support/threads" also catches the messages below it.
            if (script.method != r.method || !r.path.startsWith(script.pathPrefix)) continue;
            DevReply reply = DevReply::json(script.body.is_null() ? Json::object() : script.body, script.status);
            for (const auto& e : script.headers.entries()) reply.headers.set(e.first, e.second);
            // Removal comes after the reply is built, because "script" refers into the list and is
            // invalid once its entry is gone.
            if (--script.times <= 0) s->scripts.removeAt(i);
            return reply;
        }
        return std::nullopt;
    };
    // Finds the message already stored for a client id of this account.
    auto seen = [s](qint64 owner, const QString& clientId) -> std::optional<std::pair<QString, qint64>> {
        // Without this test, messages sent without a client id would all count as repeats of the
        // first one.
        if (clientId.isEmpty()) return std::nullopt;
        for (const auto& t : s->threads)
            if (t.owner == owner)
                for (const auto& m : t.messages)
                    if (m.clientMessageId == clientId) return std::make_pair(t.id, m.id);
        return std::nullopt;
    };

    backend.addRoute("GET", kThreads, [s, accountOf, scripted](const DevRequest& r) {
        if (auto reply = scripted(r)) return *reply;
        const auto owner = accountOf(r);
        if (!owner) return supportError(401, "unauthorized");
        Json list = Json::array();
        for (const auto& t : s->threads) {
            if (t.owner != *owner) continue;
            // A thread without messages has no last one, so the current time stands in.
            const QDateTime last = t.messages.isEmpty() ? QDateTime::currentDateTimeUtc() : t.messages.constLast().createdAt;
            list.push_back(Json{{"thread_id", toStd(t.id)},
                                {"subject", toStd(t.subject)},
                                {"last_message_at", toStd(last.toUTC().toString(Qt::ISODate))},
                                {"unread", t.unread},
                                {"status", toStd(t.status)}});
        }
        return DevReply::json(Json{{"threads", list}});
    });

    backend.addRoute("POST", kThreads, [s, accountOf, scripted, seen](const DevRequest& r) {
        if (auto reply = scripted(r)) return *reply;
        const auto owner = accountOf(r);
        if (!owner) return supportError(401, "unauthorized");
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {
            return supportError(400, "bad_body");
        }
        const QString text = jsonString(body, "message");
        const QString clientId = jsonString(body, "client_message_id");
        // Looked up before the text is checked and before anything is stored: a repeat gets the
        // thread of the first send, even if its own text is empty.
        if (auto earlier = seen(*owner, clientId)) return DevReply::json(Json{{"thread_id", toStd(earlier->first)}});
        if (text.trimmed().isEmpty() && idsOf(body, "attachment_ids").isEmpty()) return supportError(400, "empty_message");
        DevSupport::Thread t;
        t.id = s->nextThreadId();
        t.owner = *owner;
        t.subject = jsonString(body, "subject");
        t.context = body.value("context", Json());
        DevSupport::Message m;
        m.id = s->nextMessageId();
        m.text = text;
        m.clientMessageId = clientId;
        m.attachmentIds = idsOf(body, "attachment_ids");
        t.messages.append(m);
        s->threads.append(t);
        // Plays an answer lost on the way: the thread is already stored, yet the client gets 503.
        // With loseAnswers at 1 the first post fails and brings it to 0; the repeat is then found
        // by its client id and gets the stored thread. The first test keeps the counter from going
        // below 0.
        if (s->loseAnswers > 0 && s->loseAnswers--) return supportError(503, "busy");
        return DevReply::json(Json{{"thread_id", toStd(t.id)}});
    });

    // /api/support/threads/<id>/messages and /api/support/threads/<id>/confirm
    auto threadRoute = [s, b, accountOf, scripted, seen](const DevRequest& r) {
        if (auto reply = scripted(r)) return *reply;
        const auto owner = accountOf(r);
        if (!owner) return supportError(401, "unauthorized");
        // The id is one escaped segment of the path as it was sent.
        const QString sent = r.url.path(QUrl::FullyEncoded);
        // Split while still escaped, so an id sent as "a%2Fb" stays one part; it is decoded only
        // for the lookup.
        const QStringList parts = sent.mid(kThreads.size() + 1).split(QLatin1Char('/'));
        if (!sent.startsWith(kThreads + QLatin1Char('/')) || parts.size() != 2) return supportError(404, "not_found");
        DevSupport::Thread* t = s->thread(QUrl::fromPercentEncoding(parts.at(0).toUtf8()));
        // A thread of another account gets the same answer as a missing one, so the reply does not
        // tell that it exists.
        if (!t || t->owner != *owner) return supportError(404, "thread_not_found");
        const QString what = parts.at(1);
        if (r.method == "POST" && what == QLatin1String("confirm")) {
            Json body;
            try {
                body = r.json();
            } catch (const std::exception&) {
                return supportError(400, "bad_body");
            }
            // Without a "resolved" member the thread counts as open, so the same call can also
            // open a resolved thread again.
            t->status = body.value("resolved", false) ? QStringLiteral("resolved") : QStringLiteral("open");
            return DevReply::json(Json{{"ok", true}});
        }
        // A GET for "confirm" ends up here as well and gets 404.
        if (what != QLatin1String("messages")) return supportError(404, "not_found");
        if (r.method == "POST") {
            Json body;
            try {
                body = r.json();
            } catch (const std::exception&) {
                return supportError(400, "bad_body");
            }
            const QString clientId = jsonString(body, "client_message_id");
            // The search covers all threads of the account, not just this one, and comes before
            // the length check, so a repeat gets the id of the stored message.
            if (auto earlier = seen(*owner, clientId))
                return DevReply::json(Json{{"message_id", toStd(QString::number(earlier->second))}});
            const QString text = jsonString(body, "text");
            // size() counts UTF-16 units, so a character outside the basic plane, such as most
            // emoji, counts as two.
            if (text.size() > 4000) return DevReply::json(Json{{"error", "text_too_long"}, {"max", 4000}}, 400);
            DevSupport::Message m;
            m.id = s->nextMessageId();
            m.text = text;
            m.clientMessageId = clientId;
            m.attachmentIds = idsOf(body, "attachment_ids");
            if (m.text.trimmed().isEmpty() && m.attachmentIds.isEmpty()) return supportError(400, "empty_message");
            t->messages.append(m);
            // The message is already stored when the 503 goes out, as for a new thread, so a
            // repeat must carry the same client id to avoid a second copy.
            if (s->loseAnswers > 0 && s->loseAnswers--) return supportError(503, "busy");
            return DevReply::json(Json{{"message_id", toStd(QString::number(m.id))}});
        }
        // A missing or unreadable limit reads as 0 and is raised to 1, so a page can hold at least
        // one message.
        const int limit = std::max(1, r.query.queryItemValue(QStringLiteral("limit")).toInt());
        QList<DevSupport::Message> page;
        bool more = false;
        if (r.query.hasQueryItem(QStringLiteral("after"))) {
            const qint64 after = r.query.queryItemValue(QStringLiteral("after")).toLongLong();
            // Takes the oldest messages past the cursor, so a client can move forward without
            // gaps: with ids 1 to 5, after=2 and limit=2 give 3 and 4. The flag for older messages
            // stays false on this way.
            for (const auto& m : t->messages)
                if (m.id > after && page.size() < limit) page.append(m);
        } else {
            // The last `limit` messages before the cursor, looked for from the newest end;
            // one more tells whether there are older ones.
            const bool before = r.query.hasQueryItem(QStringLiteral("before"));
            const qint64 cursor = r.query.queryItemValue(QStringLiteral("before")).toLongLong();
            // With ids 1 to 5, before=5 and limit=2, the loop skips 5, puts 4 and then 3 in front,
            // and stops at 2, which sets the flag. The page reads 3, 4 and its cursor is 3;
            // before=3 then gives 1 and 2 with no more to come.
            for (qsizetype i = t->messages.size() - 1; i >= 0 && !more; --i) {
                const auto& m = t->messages.at(i);
                if (before && m.id >= cursor) continue;
                if (page.size() < limit) page.prepend(m);
                else more = true;
            }
        }
        // Reading marks the thread as read unless the client sends mark_read=0, for example to
        // look without touching the count.
        if (r.query.queryItemValue(QStringLiteral("mark_read")) != QLatin1String("0")) t->unread = 0;
        Json list = Json::array();
        for (const auto& m : page) list.push_back(messageJson(m, *s, b->baseUrl()));
        Json answer{{"messages", list}, {"has_more_before", more}};
        // The oldest id on the page, to be sent back as "before". An empty page has no cursor.
        if (!page.isEmpty()) answer["prev_cursor"] = toStd(QString::number(page.first().id));
        return DevReply::json(answer);
    };
    backend.addRoute("GET", kThreads + QStringLiteral("/*"), threadRoute);
    backend.addRoute("POST", kThreads + QStringLiteral("/*"), threadRoute);

    backend.addRoute("POST", kAttachments, [s, accountOf, scripted](const DevRequest& r) {
        if (auto reply = scripted(r)) return *reply;
        const auto owner = accountOf(r);
        if (!owner) return supportError(401, "unauthorized");
        const auto part = filePartOf(r);
        if (!part) return supportError(400, "no_file");
        // A file field without content is told apart from a missing one, each with its own error
        // code.
        if (part->data.isEmpty()) return supportError(400, "empty_file");
        DevSupport::Attachment a;
        a.id = s->nextAttachmentId();
        a.owner = *owner;
        a.name = part->fileName;
        a.mime = mimeFor(a.name, part->contentType);
        a.data = part->data;
        s->attachments.insert(a.id, a);
        // The override changes the URL in this answer only; the message list and the link route
        // still give the path of the stored file.
        const QString url = s->attachmentUrlOverride.value_or(kAttachments + QLatin1Char('/') + a.id + QStringLiteral("/file"));
        return DevReply::json(Json{{"id", toStd(a.id)},
                                   {"url", toStd(url)},
                                   {"mime", toStd(a.mime)},
                                   {"size", a.data.size()},
                                   {"name", toStd(a.name)}});
    });

    // /api/support/attachments/<id>/link and /api/support/attachments/<id>/file
    backend.addRoute("GET", kAttachments + QStringLiteral("/*"), [s, accountOf, scripted](const DevRequest& r) {
        if (auto reply = scripted(r)) return *reply;
        const auto owner = accountOf(r);
        if (!owner) return supportError(401, "unauthorized");
        // The +1 skips the slash after the prefix, leaving the id and "link" or "file"; more or
        // fewer parts are not a page.
        const QStringList parts = r.path.mid(kAttachments.size() + 1).split(QLatin1Char('/'));
        if (parts.size() != 2) return supportError(404, "not_found");
        auto it = s->attachments.constFind(parts.at(0));
        // Another account's attachment looks like a missing one. The file itself also needs the
        // token, so its URL does not work alone.
        if (it == s->attachments.constEnd() || it->owner != *owner) return supportError(404, "not_found");
        if (parts.at(1) == QLatin1String("link"))
            return DevReply::json(Json{{"url", toStd(kAttachments + QLatin1Char('/') + it->id + QStringLiteral("/file"))}});
        if (parts.at(1) == QLatin1String("file")) return DevReply::bytes(it->data, it->mime.toLatin1());
        return supportError(404, "not_found");
    });
}
