#pragma once
// What the screens see of the services: one QML singleton per service, each holding the
// values screens bind to, with one change signal per value, and the calls screens make.
// The composition root provides the live instances (live_services.*) before the QML engine
// loads; the gallery and the screen tests provide fakes of the same types.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The account: whether someone is signed in, and as whom.
class AuthFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Auth)
    QML_SINGLETON
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY statusChanged)
    Q_PROPERTY(QString accountName READ accountName NOTIFY accountNameChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)
public:
    // Booting until the stored session has been read.
    enum Status { Booting, SignedOut, AwaitingSecondFactor, SignedIn };
    Q_ENUM(Status)

    static AuthFacade* create(QQmlEngine*, QJSEngine*);
    // The instance every QML engine of this process gets; the caller keeps ownership.
    static void provide(AuthFacade* instance);
    static AuthFacade* instance();

    Status status() const { return m_status; }
    bool signedIn() const { return m_status == Status::SignedIn; }
    QString accountName() const { return m_accountName; }
    bool signingOut() const { return m_signingOut; }

    // Signs in; gives the text to show when it failed, empty on success.
    virtual QCoro::Task<QString> signIn(QString username, QString password);
    Q_INVOKABLE virtual void signOut() {}

signals:
    void statusChanged();
    void accountNameChanged();
    void signingOutChanged();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit AuthFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setStatus(Status status);
    void setAccountName(const QString& name);
    void setSigningOut(bool on);

private:
    Status m_status = Status::Booting;
    QString m_accountName;
    bool m_signingOut = false;
};

// The connection: its status, the last error and the proxy-mode switch.
class VpnFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Vpn)
    QML_SINGLETON
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool active READ active NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool proxyMode READ proxyMode NOTIFY proxyModeChanged)
    // Ticks every second while connected; only bindings on it re-evaluate.
    Q_PROPERTY(qint64 uptimeSeconds READ uptimeSeconds NOTIFY uptimeSecondsChanged)
public:
    enum Status { Disconnected, Connecting, Connected, Error };
    Q_ENUM(Status)

    static VpnFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(VpnFacade* instance);
    static VpnFacade* instance();

    Status status() const { return m_status; }
    // Connected or connecting: the button then stops the tunnel.
    bool active() const { return m_status == Status::Connected || m_status == Status::Connecting; }
    QString errorText() const { return m_errorText; }
    bool proxyMode() const { return m_proxyMode; }
    qint64 uptimeSeconds() const { return m_uptimeSeconds; }

    // Connects when idle or failed, disconnects when connected or connecting.
    Q_INVOKABLE virtual void toggle() {}
    Q_INVOKABLE virtual void setProxyMode(bool on) {}

signals:
    void statusChanged();
    void errorTextChanged();
    void proxyModeChanged();
    void uptimeSecondsChanged();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit VpnFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setStatus(Status status);
    void setErrorText(const QString& text);
    void setProxyModeValue(bool on);
    void setUptimeSeconds(qint64 seconds);

private:
    Status m_status = Status::Disconnected;
    QString m_errorText;
    bool m_proxyMode = false;
    qint64 m_uptimeSeconds = 0;
};

// The user's settings: theme, language, automatic switching and split tunnelling.
class SettingsFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON
    Q_PROPERTY(ThemeMode themeMode READ themeMode NOTIFY themeModeChanged)
    // Empty: as the system.
    Q_PROPERTY(QString localeCode READ localeCode NOTIFY localeCodeChanged)
    Q_PROPERTY(bool autoSwitchMode READ autoSwitchMode NOTIFY autoSwitchModeChanged)
    Q_PROPERTY(SplitMode splitTunnelMode READ splitTunnelMode NOTIFY splitTunnelModeChanged)
    // The program list as typed; splitTunnelApps: its names, trimmed, empty lines dropped.
    Q_PROPERTY(QString splitTunnelAppsRaw READ splitTunnelAppsRaw NOTIFY splitTunnelAppsRawChanged)
    Q_PROPERTY(QStringList splitTunnelApps READ splitTunnelApps NOTIFY splitTunnelAppsRawChanged)
public:
    enum ThemeMode { System, Light, Dark };
    Q_ENUM(ThemeMode)
    enum SplitMode { SplitOff, SplitInclude, SplitExclude };
    Q_ENUM(SplitMode)

    static SettingsFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(SettingsFacade* instance);
    static SettingsFacade* instance();

    ThemeMode themeMode() const { return m_themeMode; }
    QString localeCode() const { return m_localeCode; }
    bool autoSwitchMode() const { return m_autoSwitchMode; }
    SplitMode splitTunnelMode() const { return m_splitMode; }
    QString splitTunnelAppsRaw() const { return m_appsRaw; }
    QStringList splitTunnelApps() const;

    // Each stores only a changed value; the value shows at once.
    Q_INVOKABLE virtual void setThemeMode(SettingsFacade::ThemeMode mode) { setThemeModeValue(mode); }
    Q_INVOKABLE virtual void setLocaleCode(const QString& code) { setLocaleCodeValue(code); }
    Q_INVOKABLE virtual void setAutoSwitchMode(bool on) { setAutoSwitchModeValue(on); }
    Q_INVOKABLE virtual void setSplitTunnelAppsRaw(const QString& raw) { setSplitTunnelAppsRawValue(raw); }
    // Ends once the mode is stored.
    virtual QCoro::Task<> setSplitTunnelMode(SettingsFacade::SplitMode mode);

signals:
    void themeModeChanged();
    void localeCodeChanged();
    void autoSwitchModeChanged();
    void splitTunnelModeChanged();
    void splitTunnelAppsRawChanged();

protected:
    // Made only as the live or a fake subclass; QML takes the provided instance.
    explicit SettingsFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setThemeModeValue(ThemeMode mode);
    void setLocaleCodeValue(const QString& code);
    void setAutoSwitchModeValue(bool on);
    void setSplitTunnelModeValue(SplitMode mode);
    void setSplitTunnelAppsRawValue(const QString& raw);

private:
    ThemeMode m_themeMode = ThemeMode::System;
    QString m_localeCode;
    bool m_autoSwitchMode = false;
    SplitMode m_splitMode = SplitMode::SplitOff;
    QString m_appsRaw;
};

// What the start-up itself has to say: whether it finished, and the notice of a store set aside.
class StartupFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Startup)
    QML_SINGLETON
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QString storeNotice READ storeNotice NOTIFY storeNoticeChanged)
public:
    // No default constructor: QML takes the provided instance instead of making one.
    explicit StartupFacade(QObject* parent) : QObject(parent) {}
    static StartupFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(StartupFacade* instance);
    static StartupFacade* instance();

    bool ready() const { return m_ready; }
    // Shown once when a damaged store was set aside at this start; empty otherwise.
    QString storeNotice() const { return m_storeNotice; }
    Q_INVOKABLE void dismissStoreNotice() { setStoreNotice({}); }

    void setReady(bool ready);
    void setStoreNotice(const QString& text);

signals:
    void readyChanged();
    void storeNoticeChanged();

private:
    bool m_ready = false;
    QString m_storeNotice;
};
