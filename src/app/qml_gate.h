#pragma once
// What the entry screens see beyond the session status: the update demand, the account's
// consent and new-user flags, the one-shot notices, the account operations the forms run,
// the deep-link start, the pending invitation codes, the link opener, and the imported
// profiles. Provided like the singletons of qml_services.h; without a provided instance QML
// gets an inert one, so a window that was not wired for these still opens.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "qml_call.h"

class QQmlEngine;
class QJSEngine;

// An operation's answer, as screens read it: "outcome" is "ok", "auth" (the account
// refused: "code", "message", and "text" already worded where the service words it),
// "parse" (a profile text was refused: "code") or "network" (anything else).
namespace GateResult {
QVariantMap ok(const QVariantMap& extra = {});
QVariantMap auth(const QString& code, const QString& message = {}, const QString& text = {});
QVariantMap parse(const QString& code);
QVariantMap network();
}

class GateFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Gate)
    QML_SINGLETON
    Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY updateChanged)
    Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY updateChanged)
    Q_PROPERTY(QString updateMessage READ updateMessage NOTIFY updateChanged)
    // [{name, url}] in the configuration's order.
    Q_PROPERTY(QVariantList updateLinks READ updateLinks NOTIFY updateChanged)
    Q_PROPERTY(QString updateUrl READ updateUrl NOTIFY updateChanged)
    Q_PROPERTY(QString publishedVersion READ publishedVersion NOTIFY updateChanged)
    Q_PROPERTY(bool newUser READ newUser NOTIFY accountChanged)
    Q_PROPERTY(bool needsPrivacyConsent READ needsPrivacyConsent NOTIFY accountChanged)
    Q_PROPERTY(bool analyticsConsentRequired READ analyticsConsentRequired NOTIFY accountChanged)
    Q_PROPERTY(QString privacyRequiredVersion READ privacyRequiredVersion NOTIFY privacyRequiredVersionChanged)
    Q_PROPERTY(int startupRefreshFailures READ startupRefreshFailures NOTIFY startupRefreshFailuresChanged)
    Q_PROPERTY(QString deeplinkError READ deeplinkError NOTIFY deeplinkErrorChanged)
    Q_PROPERTY(QString webBase READ webBase CONSTANT)
    Q_PROPERTY(QString supportUrl READ supportUrl CONSTANT)
public:
    static GateFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(GateFacade* instance);
    static GateFacade* instance();

    bool updateRequired() const { return m_updateRequired; }
    QString updateTitle() const { return m_updateTitle; }
    QString updateMessage() const { return m_updateMessage; }
    QVariantList updateLinks() const { return m_updateLinks; }
    QString updateUrl() const { return m_updateUrl; }
    QString publishedVersion() const { return m_publishedVersion; }
    bool newUser() const { return m_newUser; }
    bool needsPrivacyConsent() const { return m_needsPrivacy; }
    bool analyticsConsentRequired() const { return m_analyticsRequired; }
    QString privacyRequiredVersion() const { return m_privacyRequiredVersion; }
    int startupRefreshFailures() const { return m_startupRefreshFailures; }
    QString deeplinkError() const { return m_deeplinkError; }
    virtual QString webBase() const { return QStringLiteral("https://trevalune.app"); }
    virtual QString supportUrl() const { return QStringLiteral("https://t.me/trevalune_support"); }

    // One-shot notices: the text once, empty afterwards.
    Q_INVOKABLE virtual QString consumeSignOutNotice() { return {}; }
    Q_INVOKABLE virtual QString consumeDeeplinkError() { return {}; }
    Q_INVOKABLE virtual void dismissWelcome() {}
    Q_INVOKABLE virtual void cancelTwoFactor() {}

    // Invitation codes kept for after the sign-in.
    Q_INVOKABLE virtual QString pendingRefCode() { return {}; }
    Q_INVOKABLE virtual void writePendingRefCode(const QString&) {}
    Q_INVOKABLE virtual void clearPendingRefCode() {}
    Q_INVOKABLE virtual void writePendingFamilyCode(const QString&) {}
    // The canonical family code of a typed code or link; empty when it is none.
    Q_INVOKABLE QString familyCodeOf(const QString& text) const;
    // One at sign, not first; a dotted domain part that neither starts nor ends with a dot; no space.
    Q_INVOKABLE static bool looksLikeEmail(const QString& text);
    // The clipboard text put into the import field: a configuration, a link of a known
    // scheme or a subscription address; empty otherwise.
    Q_INVOKABLE static QString importPrefill(const QString& clipboard);
    Q_INVOKABLE virtual QString clipboardText();

    // Opens an https link, or with allowAppScheme also a Telegram app link ("tg:");
    // anything else is refused. False when refused or the system could not open it.
    Q_INVOKABLE bool openLink(const QString& link, bool allowAppScheme = false);

    // The operations the forms run (GateCall starts them); each answers a GateResult.
    virtual QCoro::Task<QVariantMap> signIn(QString username, QString password);
    virtual QCoro::Task<QVariantMap> signInKey(QString key);
    virtual QCoro::Task<QVariantMap> verifyTwoFactor(QString code);
    virtual QCoro::Task<QVariantMap> signUp(QString username, QString password, QString email, QString refCode);
    virtual QCoro::Task<QVariantMap> changeEmail(QString address);
    virtual QCoro::Task<QVariantMap> acceptPrivacy();
    virtual QCoro::Task<QVariantMap> setAnalyticsConsent(bool accepted);
    // ok with "appLink" and "webLink".
    virtual QCoro::Task<QVariantMap> startDeeplinkLogin();

signals:
    void updateChanged();
    void accountChanged();
    void privacyRequiredVersionChanged();
    void startupRefreshFailuresChanged();
    void deeplinkErrorChanged();

protected:
    // Made only as the live, the inert or a fake subclass; QML takes the provided instance.
    explicit GateFacade(QObject* parent = nullptr) : QObject(parent) {}
    // The system's opener; the fake records instead.
    virtual bool openExternally(const QUrl& url);
    struct UpdateDemand {
        bool required = false;
        QString title, message, url, published;
        QVariantList links;
        bool operator==(const UpdateDemand&) const = default;
    };
    void setUpdateDemand(const UpdateDemand& demand);
    void setAccountFlags(bool newUser, bool needsPrivacy, bool analyticsRequired);
    void setPrivacyRequiredVersion(const QString& version);
    void setStartupRefreshFailures(int count);
    void setDeeplinkErrorValue(const QString& text);

private:
    bool m_updateRequired = false;
    QString m_updateTitle, m_updateMessage, m_updateUrl, m_publishedVersion;
    QVariantList m_updateLinks;
    bool m_newUser = false;
    bool m_needsPrivacy = false;
    bool m_analyticsRequired = false;
    QString m_privacyRequiredVersion;
    int m_startupRefreshFailures = 0;
    QString m_deeplinkError;
};

// The imported profiles, as cards, and what the panel does with them.
class ImportedProfilesFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ImportedProfiles)
    QML_SINGLETON
    // [{id, name, start, end}] in the service's order; start and end are the card colours.
    Q_PROPERTY(QVariantList profiles READ profiles NOTIFY profilesChanged)
    Q_PROPERTY(QString activeId READ activeId NOTIFY activeIdChanged)
public:
    static ImportedProfilesFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(ImportedProfilesFacade* instance);
    static ImportedProfilesFacade* instance();

    QVariantList profiles() const { return m_profiles; }
    QString activeId() const { return m_activeId; }

    // Connects with the current proxy-mode setting; not awaited.
    Q_INVOKABLE virtual void connectProfile(const QString&) {}
    Q_INVOKABLE virtual void rename(const QString&, const QString&) {}
    // Leaves a running tunnel of that profile up.
    Q_INVOKABLE virtual void remove(const QString&) {}
    // Parses (or fetches) and adds the text; ok, parse with the code, or network.
    virtual QCoro::Task<QVariantMap> import(QString text);

signals:
    void profilesChanged();
    void activeIdChanged();

protected:
    explicit ImportedProfilesFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setProfiles(const QVariantList& profiles);
    void setActiveId(const QString& id);

private:
    QVariantList m_profiles;
    QString m_activeId;
};

// One screen's running operation: busy while it runs; "finished" only while the screen
// (this object) is still there. Each operation starts unless one runs already (false then)
// and answers as the facade's operation does.
class GateCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
public:
    using QmlCall::QmlCall;

    Q_INVOKABLE bool signIn(const QString& username, const QString& password);
    Q_INVOKABLE bool signInKey(const QString& key);
    Q_INVOKABLE bool verifyTwoFactor(const QString& code);
    Q_INVOKABLE bool signUp(const QString& username, const QString& password, const QString& email, const QString& refCode);
    Q_INVOKABLE bool changeEmail(const QString& address);
    Q_INVOKABLE bool acceptPrivacy();
    Q_INVOKABLE bool setAnalyticsConsent(bool accepted);
    // ok with data appLink and webLink.
    Q_INVOKABLE bool startDeeplinkLogin();
    // ok, parse with the code, or network.
    Q_INVOKABLE bool importProfile(const QString& text);

private:
    template <class MakeTask> bool begin(const char* op, MakeTask&& make);
};
