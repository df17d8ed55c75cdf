#pragma once
// The async state of the support screens: the calls of the support chat, the attachment
// composer shared by the new-conversation sheet and the conversation, the list's refresh,
// the sheet's send and the conversation's opening, replies, agent actions, self-check and
// opened attachments. Made inside each screen; they call the Support singleton and survive
// the screen going away mid-call.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "net/cancel_token.h"
#include "net/http_message.h"
#include "qml_call.h"
#include "qml_support_models.h"
#include "support/support_records.h"
#include "support/support_video.h"

// The support chat's operations, one run at a time. Each answers ok, or the chat's refusal
// with the user's text in text: outcome "network" when trying again later may help, else
// "refused".
class SupportCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
public:
    using QmlCall::QmlCall;

    Q_INVOKABLE bool refreshThreads();
    // ok with data "threadId": the new conversation's id, empty when the message was queued.
    Q_INVOKABLE bool createThread(const QString& subject, const QString& text, const QStringList& attachmentIds);
    Q_INVOKABLE bool openThread(const QString& threadId);
    Q_INVOKABLE bool loadOlder(const QString& threadId);
    // Runs the self-check (connecting first when asked) and sends its digest to the thread.
    Q_INVOKABLE bool sendSelfCheck(const QString& threadId, bool connectFirst);
    // One file of a message being written; ok with data "attachment" (a SupportAttachment).
    // A video is counted for the day's limit once it is uploaded.
    bool uploadAttachment(const QString& path, CancelToken cancel, ProgressCallback onProgress,
                          const QList<SupportAttachment>& attached, bool video);
};

class SupportAttachments : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its form")
    // Each: id, name, icon ("film", "image", "pdf"), mime.
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool attaching READ attaching NOTIFY changed)
    // 0..1 while a video upload runs, -1 otherwise.
    Q_PROPERTY(double videoProgress READ videoProgress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    // The last accepted video check's warning, shown while a video is attached.
    Q_PROPERTY(QString videoNote READ videoNote NOTIFY changed)
public:
    using ErrorSink = std::function<void(std::optional<QString>)>;

    explicit SupportAttachments(QObject* parent = nullptr);
    void setErrorSink(ErrorSink sink) { m_error = std::move(sink); }

    QVariantList items() const;
    int count() const { return int(m_list.size()); }
    bool attaching() const { return m_upload.busy(); }
    double videoProgress() const { return m_progress.value_or(-1.0); }
    QString progressText() const;
    QString videoNote() const;
    QStringList ids() const;
    const QList<SupportAttachment>& list() const { return m_list; }
    void clear();

    // Whether the file dialog may open; sets the error when the message is full.
    Q_INVOKABLE bool mayChooseFile();
    // The file dialog for an image or PDF, then attachFile; for a video, then attachVideo.
    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void chooseVideo();
    // A chosen image or PDF (a path or a file URL).
    Q_INVOKABLE void attachFile(const QString& chosen);
    // A chosen video: checked, then confirmVideo asks the user and answerVideo goes on.
    Q_INVOKABLE void attachVideo(const QString& chosen);
    Q_INVOKABLE void answerVideo(bool attach);
    Q_INVOKABLE void previewVideo();
    Q_INVOKABLE void cancelVideo();
    Q_INVOKABLE void remove(int index);

signals:
    void changed();
    // name, meta (duration · size), warning, hint; answered with answerVideo.
    void confirmVideo(const QVariantMap& info);

private:
    QCoro::Task<> _choose(bool video);
    QCoro::Task<> _checkVideo(QString path);
    void uploaded(const CallResult& result);
    void error(std::optional<QString> text);

    ErrorSink m_error;
    QList<SupportAttachment> m_list;
    SupportCall m_upload;
    std::optional<double> m_progress;
    std::optional<CancelToken> m_cancel;
    std::optional<QString> m_videoNote;
    std::optional<QString> m_pendingVideo;
    std::optional<VideoCheck> m_pendingCheck;
};

// The list's call: refreshThreads again each time the application returns to the foreground.
class SupportListPage : public SupportCall {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit SupportListPage(QObject* parent = nullptr);
};

class NewThreadForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(SupportAttachments* attachments READ attachments CONSTANT)
public:
    explicit NewThreadForm(QObject* parent = nullptr);
    bool sending() const { return m_call.busy(); }
    QString errorText() const { return m_errorText; }
    SupportAttachments* attachments() { return &m_attachments; }
    // Sending needs a typed message (spaces count) or an attachment.
    Q_INVOKABLE bool canSend(const QString& text) const;
    Q_INVOKABLE void send(const QString& subject, const QString& text);
    // The sheet opens empty: no error, no attachments (an upload still running keeps its own).
    Q_INVOKABLE void reset();

signals:
    void changed();
    // The new thread's id; empty when the message was queued.
    void sent(const QString& threadId);

private:
    SupportAttachments m_attachments;
    SupportCall m_call;
    QString m_errorText;
};

class ConversationPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString threadId READ threadId WRITE setThreadId NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool resolved READ resolved NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadingOlder READ loadingOlder NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(bool hasMoreBefore READ hasMoreBefore NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The messages, oldest first, then the queued replies.
    Q_PROPERTY(SupportMessagesModel* messages READ messages CONSTANT)
    Q_PROPERTY(SupportAttachments* attachments READ attachments CONSTANT)
    // The pictures of image attachments: attachment id → a local file URL, once loaded; an
    // id mapped to "" could not be loaded (the bubble keeps its icon and name).
    Q_PROPERTY(QVariantMap previews READ previews NOTIFY previewsChanged)
public:
    static constexpr qint64 kTempMaxAgeSeconds = 21600;
    static inline const QString kTempPrefix = QStringLiteral("trevalune_att_");

    explicit ConversationPage(QObject* parent = nullptr);
    ~ConversationPage() override;

    QString threadId() const { return m_threadId; }
    void setThreadId(const QString& id);
    QString title() const;
    bool resolved() const;
    bool loading() const { return m_loading; }
    bool loadingOlder() const { return m_older.busy(); }
    bool scanning() const { return m_check.busy(); }
    bool hasMoreBefore() const;
    QString errorText() const { return m_errorText; }
    SupportMessagesModel* messages() { return &m_messages; }
    SupportAttachments* attachments() { return &m_attachments; }
    QVariantMap previews() const { return m_previews; }

    Q_INVOKABLE void open();
    Q_INVOKABLE void resumed();
    Q_INVOKABLE bool canSend(const QString& text) const;
    Q_INVOKABLE void send(const QString& text);
    Q_INVOKABLE void loadOlder();
    Q_INVOKABLE void runAction(const QString& actionId);
    // Runs the self-check at once when connected, else asks with askVpnOff first.
    Q_INVOKABLE void startScan();
    // "network", "connect", or anything else for no answer.
    Q_INVOKABLE void answerVpnOff(const QString& answer);
    Q_INVOKABLE void openAttachment(const QString& messageId, int attachmentIndex);
    // Loads the picture of an image attachment once; previews then holds it.
    Q_INVOKABLE void loadPreview(const QString& messageId, int attachmentIndex);

    // Removes the files of opened attachments 6 hours old or older from the folder (not
    // its subfolders); gives how many were removed.
    static int sweepTemporaryFiles(const QString& folder, const QDateTime& nowUtc);
    // The extension an opened attachment is written with.
    static QString extensionFor(const SupportAttachment& attachment);

signals:
    void changed();
    void sent();
    void scrollToEnd();
    void askVpnOff();
    void previewsChanged();

private:
    QCoro::Task<> _openAttachment(SupportAttachment attachment);
    QCoro::Task<> _loadPreview(SupportAttachment attachment);
    // Downloads the attachment into a temporary file of the sweep's prefix; gives its path.
    QCoro::Task<QString> saveAttachment(SupportAttachment attachment);
    void startCheck(bool connectFirst);
    void followChat();
    void setError(std::optional<QString> text);
    void scrollLater();

    SupportAttachments m_attachments;
    SupportMessagesModel m_messages{this};
    SupportCall m_opening;
    SupportCall m_older;
    SupportCall m_check;
    QVariantMap m_previews;
    QSet<QString> m_previewsAsked;
    QString m_threadId;
    bool m_loading = true;
    bool m_polling = false;
    QString m_errorText;
};
