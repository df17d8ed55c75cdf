#pragma once
// The one announcement the backend may publish for the client (a title, a text and up to
// three buttons), the ids of those the person closed, and the reports of what was shown,
// pressed and closed. Reports that cannot be delivered wait in a persistent queue of at
// most 50 events and are sent after the next successful refresh.
#include <QList>
#include <QString>
#include <QStringList>
#include <QSet>
#include <memory>
#include <optional>

#include "backend/backend_call.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"
#include "net/http_client.h"
#include "storage/storage_service.h"

enum class AnnouncementActionKind { url, storeReview, screen, update };
enum class AnnouncementStyle { banner, dialog };

// "dialog" gives dialog, anything else banner.
AnnouncementStyle parseAnnouncementStyle(const Json& value);

struct AnnouncementAction {
    AnnouncementActionKind kind = AnnouncementActionKind::url;
    QString label;
    std::optional<QString> id;     // names the button in click events
    std::optional<QString> url;    // url and storeReview: "https://..."
    std::optional<QString> screen; // screen: settings, support, devices, family, notifications

    static std::optional<AnnouncementAction> parse(const Json& value);
};

struct Announcement {
    QString id; // decimal or 0x-hexadecimal integer text
    QString title;
    QString body;
    QList<AnnouncementAction> actions; // at most 3
    qint64 idForEvent = 0;

    static std::optional<Announcement> parse(const Json& value);
    // The "actions" list holds more than three valid buttons.
    static bool actionsWereTrimmed(const Json& value);
};

bool shouldShowAnnouncement(const std::optional<Announcement>& announcement, const QStringList& dismissedIds);

class AnnouncementService : public Observable {
    Q_OBJECT
public:
    static constexpr int kMaxQueuedEvents = 50;

    AnnouncementService(BackendHost& host, StorageService& storage, Clock& clock = Clock::system(),
                        HttpClientOptions clientOptions = defaultClientOptions(), QObject* parent = nullptr);
    ~AnnouncementService() override;

    // 8 s to connect and to receive, every status below 600 an answer.
    static HttpClientOptions defaultClientOptions();

    const std::optional<Announcement>& announcement() const { return m_announcement; }
    const QStringList& dismissedIds() const { return m_dismissed; }
    const QList<Json>& eventQueue() const { return m_queue; }

    // None of these fails.
    QCoro::Task<> refresh();
    QCoro::Task<> bootstrap();
    QCoro::Task<> flushQueue();
    QCoro::Task<> reportShown(Announcement announcement);
    QCoro::Task<> reportClick(Announcement announcement, AnnouncementAction action);
    QCoro::Task<> dismiss(Announcement announcement);

    static QStringList parseDismissed(const std::optional<QString>& text);
    static QList<Json> parseEventQueue(const std::optional<QString>& text);
    static QList<Json> addQueuedEvent(QList<Json> queue, Json event);

signals:
    void _stateReady();

private:
    QCoro::Task<bool> _send(Json event);
    QCoro::Task<> _report(Announcement announcement, QString event, std::optional<QString> actionId,
                          std::optional<QString> dedupKey);
    QCoro::Task<> _persistQueue();

    StorageService& m_storage;
    BackendCalls m_calls;
    std::optional<Announcement> m_announcement;
    QStringList m_dismissed;
    QSet<QString> m_reportedKeys;
    QList<Json> m_queue;
    bool m_stateLoaded = false;
    bool m_stateReady = false;
    bool m_flushing = false;
};
