#pragma once
// Fake of the SettingsBridge singleton: the account fields and facts set directly, every
// call recorded as "name(arg|arg)", failures and holds chosen per test.
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "qml_settings.h"

class FakeSettingsBridge : public SettingsBridge {
    Q_OBJECT
    Q_PROPERTY(QStringList calls MEMBER m_calls NOTIFY callsChanged)
    // Names of the calls that throw (a transport failure).
    Q_PROPERTY(QStringList failing MEMBER m_failing)
    // A refusal changePassword throws: {code, message}; empty: none.
    Q_PROPERTY(QVariantMap passwordRefusal MEMBER m_passwordRefusal)
    // Calls wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    // The running programs: [{name, hasWindow}]; empty: listing failed.
    Q_PROPERTY(QVariantList programs MEMBER m_programs)
    // The listing waits for releasePrograms() while this holds.
    Q_PROPERTY(bool holdPrograms MEMBER m_holdPrograms)
    // The file the dialog picks; empty: cancelled.
    Q_PROPERTY(QString pickedFile MEMBER m_pickedFile)
    Q_PROPERTY(bool taskExists MEMBER m_taskExists)
    Q_PROPERTY(bool trustedLocation MEMBER m_trusted)
    Q_PROPERTY(bool canElevate MEMBER m_canElevate)
    // What setup and remove answer: {status: registered|removed|declined|failed, detail}.
    Q_PROPERTY(QVariantMap elevationResult MEMBER m_elevationResult)
public:
    FakeSettingsBridge() = default;
    void reset();
    Q_INVOKABLE void release();
    Q_INVOKABLE void releasePrograms();
    // id, publicId, username, hasPassword, email, ... as the user property; empty: signed out.
    Q_INVOKABLE void setUserFields(const QVariantMap& fields) { setUserMap(fields); }
    Q_INVOKABLE void setSupportUnreadValue(int count) { setSupportUnread(count); }
    Q_INVOKABLE void setVersion(const QString& text) { setVersionText(text); }
    Q_INVOKABLE void setProxyPort(int port) { setLocalProxyPort(port); }
    Q_INVOKABLE void setTlsOff(bool on) { setTlsFragmentOffValue(on); }

    QCoro::Task<> changePassword(QString newPassword, QString oldPassword) override;
    QCoro::Task<> sendAnalyticsConsent(bool accepted) override;
    void clearTelemetryQueue() override { record(QStringLiteral("clearTelemetryQueue")); }
    void track(const QString& type, const Json& props) override;
    QCoro::Task<> disconnectVpn() override;
    QCoro::Task<> signOutAccount() override;
    QCoro::Task<> setProxyMode(bool on) override;
    QCoro::Task<> setTlsFragmentOff(bool on) override;
    void reconnectVpn() override { record(QStringLiteral("reconnectVpn")); }
    QCoro::Task<ElevationFacts> elevationFacts() override;
    QCoro::Task<ElevatedTaskSetup> setupElevation() override;
    QCoro::Task<ElevatedTaskSetup> removeElevation() override;
    QCoro::Task<> reinstallForAllUsers() override;
    QCoro::Task<QList<RunningProcess>> runningPrograms() override;
    QCoro::Task<std::optional<QString>> pickProgramFile() override;

signals:
    void callsChanged();
    void released();
    void programsReleased();

private:
    void record(const QString& call);
    // Records the call, waits while held, throws when it is failing.
    QCoro::Task<> enter(QString name, QString args = {});
    ElevatedTaskSetup elevationAnswer(bool on) const;

    QStringList m_calls;
    QStringList m_failing;
    QVariantMap m_passwordRefusal;
    bool m_hold = false;
    int m_waiting = 0;
    int m_generation = 0;
    QVariantList m_programs;
    bool m_holdPrograms = false;
    bool m_programsWaiting = false;
    QString m_pickedFile;
    bool m_taskExists = false;
    bool m_trusted = true;
    bool m_canElevate = false;
    QVariantMap m_elevationResult;
};
