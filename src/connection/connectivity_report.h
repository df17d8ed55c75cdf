#pragma once
// Connectivity reports: the body the backend expects, its delivery through the host ring,
// and the offline queue ("report_queue_v1") for reports that reached no host; queued ones
// are sent later without the account token.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "profiles/vpn_profile.h"
#include "net/http_client.h"
#include "backend/backend_call.h"
#include "connection/connection_log.h"
#include "privacy/report_redaction.h"
#include "storage/storage_service.h"
#include "core/json.h"
#include "core/serial_lock.h"

inline constexpr const char* kConnectivityReportPath = "/api/connectivity-report";

struct ConnectivityReportValues {
    QString outcome;
    int probeFails = 0;
    QString profile;
    std::optional<QString> switchedTo, switchedToVariant, userAction, variant, errorCode, errorDetail, kind;
    Json extra = Json::object();
};

struct ConnectivityReportContext {
    std::optional<QString> appVersion;
    QString network = QStringLiteral("other");
    std::optional<QString> osVersion;
    QString engineLabel; // engineLabelForReport(); the sing-box label when empty
    RedactionContext redaction;
    bool usedStaleConfig = false;
    qint64 configAgeS = 0;
    QStringList bundleVariantIds; // ids of the current bundle, in order, for "variant_index"
};

// "xray " or "sing-box " and the shipped version.
QString engineLabelForReport(VpnEngineKind engine);

// The kinds a report carries; any other kind is left out.
bool isReportedKind(const QString& kind);

Json buildConnectivityReport(const ConnectivityReportValues& values, const ConnectivityReportContext& context,
                             const QDateTime& nowUtc);

// The detail followed by a line of cascade steps that fits in what is left of 500
// characters; summarize(room) gives that line (empty for nothing to add). Below 40
// characters of room the detail stays as it is.
std::optional<QString> withCascadeSummary(const std::optional<QString>& detail,
                                          const std::function<QString(int room)>& summarize);

// Whether a failed post should wait in the offline queue: a connection-level failure, or a
// background request the host ring held back during its pause.
bool isQueueableReportError(const std::exception_ptr& error);

class ConnectivityReporter : public QObject {
    Q_OBJECT
public:
    // The references must outlive the reporter. Work still in flight when the reporter is
    // destroyed stops at its next step without touching it.
    ConnectivityReporter(BackendHost& host, StorageService& storage, HttpClient& backendClient,
                         std::function<std::optional<QString>()> token, ConnectionLog& log, QObject* parent = nullptr);
    ~ConnectivityReporter() override;

    // Posts the body with the account token; success starts a flush of the queue (not
    // awaited); a report that reached no host is queued, any other failure drops it.
    QCoro::Task<> send(Json body);
    // Sends the queued reports oldest first, anonymously, until one fails; single-flight.
    QCoro::Task<> flushQueuedReports();
    // Appends the body to the stored queue (the newest 50 are kept).
    QCoro::Task<> queueReport(Json body);

    bool isFlushing() const { return m_flushing; }

private:
    // The report as a call: with the account's token unless anonymous.
    static BackendCall _postCall(Json body, bool anonymous);

    StorageService& m_storage;
    BackendCalls m_calls;
    ConnectionLog& m_log;
    bool m_flushing = false;
    // Every read-change-write of the stored queue runs under it.
    SerialLock m_queueLock;
};
