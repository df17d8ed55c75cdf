#pragma once
// What the settings screen sees of the services beyond Auth, Vpn and Settings: the account
// fields its tiles show, the password, consent and sign-out calls, the local proxy and the
// protection override, elevated start, the running programs and the file dialog. The live
// subclass goes to the running services; the gallery and the tests provide a fake.
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "account/auth_service.h"
#include "core/json.h"
#include "elevation/elevated_task.h"
#include "windows/running_processes.h"

class QQmlEngine;
class QJSEngine;

// Whether the elevated-start task exists, and what the tile may offer.
struct ElevationFacts {
    bool taskExists = false;
    bool trustedLocation = false;
    bool canElevate = false;
};

class SettingsBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SettingsBridge)
    QML_SINGLETON
    // id (text), publicId, username, hasPassword, email, emailVerified, unreadNotifications,
    // hasAdblock, hasPersonalIp, dedicatedIp, analyticsConsent, subscriptionExpires (absent
    // keys: not set); empty when nobody is signed in.
    Q_PROPERTY(QVariantMap user READ user NOTIFY userChanged)
    Q_PROPERTY(int supportUnread READ supportUnread NOTIFY supportUnreadChanged)
    // "1.4.0+12"; empty until known.
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    // The local proxy's port; 0 when none runs.
    Q_PROPERTY(int localProxyPort READ localProxyPort NOTIFY localProxyPortChanged)
    // The per-machine override that strips TLS fragmentation.
    Q_PROPERTY(bool tlsFragmentOff READ tlsFragmentOff NOTIFY tlsFragmentOffChanged)
public:
    static SettingsBridge* create(QQmlEngine*, QJSEngine*);
    static void provide(SettingsBridge* instance);
    static SettingsBridge* instance();

    QVariantMap user() const { return m_user; }
    int supportUnread() const { return m_supportUnread; }
    QString versionText() const { return m_versionText; }
    int localProxyPort() const { return m_localProxyPort; }
    bool tlsFragmentOff() const { return m_tlsFragmentOff; }

    // ---- the account
    // Throws AuthException for a refusal, anything else for a transport failure.
    virtual QCoro::Task<> changePassword(QString newPassword, QString oldPassword) = 0;
    // Throws when the backend did not accept the choice.
    virtual QCoro::Task<> sendAnalyticsConsent(bool accepted) = 0;
    virtual void clearTelemetryQueue() = 0;
    virtual void track(const QString& type, const Json& props) = 0;
    virtual QCoro::Task<> disconnectVpn() = 0;
    // Ends the local sign-in even when the server call fails.
    virtual QCoro::Task<> signOutAccount() = 0;

    // ---- the connection
    virtual QCoro::Task<> setProxyMode(bool on) = 0;
    virtual QCoro::Task<> setTlsFragmentOff(bool on) = 0;
    Q_INVOKABLE virtual void reconnectVpn() = 0;

    // ---- elevated start and the reinstall for all users
    virtual QCoro::Task<ElevationFacts> elevationFacts() = 0;
    virtual QCoro::Task<ElevatedTaskSetup> setupElevation() = 0;
    virtual QCoro::Task<ElevatedTaskSetup> removeElevation() = 0;
    virtual QCoro::Task<> reinstallForAllUsers() = 0;

    // ---- split tunnelling
    // Empty when neither way of listing worked; never throws.
    virtual QCoro::Task<QList<RunningProcess>> runningPrograms() = 0;
    // The chosen ".exe" file's path; none when cancelled. May throw (counts as a cancel).
    virtual QCoro::Task<std::optional<QString>> pickProgramFile() = 0;

    Q_INVOKABLE static void copyText(const QString& text);

    // ---- texts
    // "" below 1, "1".."9", "9+" from 10 on.
    Q_INVOKABLE static QString badgeText(int count);
    // "5 марта 2026 г." of a server time in local time; the text unchanged when it is not one.
    Q_INVOKABLE static QString aboutDate(const QString& serverTime);
    // The form's field errors: keys current, next, again; empty texts where a field is fine.
    Q_INVOKABLE static QVariantMap passwordFieldErrors(bool hasPassword, const QString& current, const QString& next,
                                                       const QString& again);
    // The dialog's error of a failed change.
    static QString passwordFailureText(std::exception_ptr error);
    // The tile's form from the facts.
    static ElevatedStartUi elevationForm(const ElevationFacts& facts);
    // The list after adding a program file: none (the name is already listed, in any letter
    // case) or the names one per line.
    static std::optional<QString> appendProgram(const QStringList& apps, const QString& name);
    // The file name of a path, trimmed.
    static QString programFileName(const QString& path);

signals:
    void userChanged();
    void supportUnreadChanged();
    void versionTextChanged();
    void localProxyPortChanged();
    void tlsFragmentOffChanged();

protected:
    explicit SettingsBridge(QObject* parent = nullptr) : QObject(parent) {}
    void setUser(const std::optional<AuthUser>& user);
    void setUserMap(const QVariantMap& user);
    void setSupportUnread(int count);
    void setVersionText(const QString& text);
    void setLocalProxyPort(int port);
    void setTlsFragmentOffValue(bool on);

private:
    QVariantMap m_user;
    int m_supportUnread = 0;
    QString m_versionText;
    int m_localProxyPort = 0;
    bool m_tlsFragmentOff = false;
};
