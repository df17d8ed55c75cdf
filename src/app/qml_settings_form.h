#pragma once
// The settings screen's async state: the password form, the family tile, the elevated-start
// form, and the actions of the tiles. Each tile that shows its operation running has its
// own call (busy, error text); the form starts it and takes its typed answer. Made inside
// the screen; it calls the singletons, and nothing comes back once the screen is gone.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "qml_call.h"

// A tile's running operation; the form starts it, QML reads busy and errorText.
class SettingsCall : public QmlCall {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using QmlCall::QmlCall;

private:
    friend class SettingsForm;
};

class SettingsForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The tiles' calls.
    Q_PROPERTY(SettingsCall* passwordCall READ passwordCall CONSTANT)
    Q_PROPERTY(SettingsCall* consentCall READ consentCall CONSTANT)
    Q_PROPERTY(SettingsCall* familyCall READ familyCall CONSTANT)
    Q_PROPERTY(SettingsCall* proxyCall READ proxyCall CONSTANT)
    Q_PROPERTY(SettingsCall* elevationCall READ elevationCall CONSTANT)
    Q_PROPERTY(SettingsCall* protectionCall READ protectionCall CONSTANT)
    // The password form: the text under the form after a failed change, and current,
    // next, again: the texts under the fields after a submit.
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordFormChanged)
    Q_PROPERTY(QVariantMap passwordFieldErrors READ passwordFieldErrors NOTIFY passwordFormChanged)
    // The family tile, from the last load.
    Q_PROPERTY(bool familyLoadFailed READ familyLoadFailed NOTIFY familyChanged)
    Q_PROPERTY(bool familyEnabled READ familyEnabled NOTIFY familyChanged)
    Q_PROPERTY(QString familyRole READ familyRole NOTIFY familyChanged)
    Q_PROPERTY(bool familyCanInvite READ familyCanInvite NOTIFY familyChanged)
    // The elevated start, from the last look at the scheduled task.
    Q_PROPERTY(ElevationForm elevationForm READ elevationForm NOTIFY elevationChanged)
    Q_PROPERTY(bool elevationExists READ elevationExists NOTIFY elevationChanged)
public:
    enum ElevationForm { Hidden, Toggle, RemoveOnly, ReinstallOffer };
    Q_ENUM(ElevationForm)

    explicit SettingsForm(QObject* parent = nullptr);

    SettingsCall* passwordCall() const { return m_passwordCall; }
    SettingsCall* consentCall() const { return m_consentCall; }
    SettingsCall* familyCall() const { return m_familyCall; }
    SettingsCall* proxyCall() const { return m_proxyCall; }
    SettingsCall* elevationCall() const { return m_elevationCall; }
    SettingsCall* protectionCall() const { return m_protectionCall; }
    QString passwordError() const { return m_passwordError; }
    QVariantMap passwordFieldErrors() const { return m_fieldErrors; }
    bool familyLoadFailed() const { return m_familyLoadFailed; }
    bool familyEnabled() const { return m_familyEnabled; }
    QString familyRole() const { return m_familyRole; }
    bool familyCanInvite() const { return m_familyCanInvite; }
    ElevationForm elevationForm() const { return m_elevationForm; }
    bool elevationExists() const { return m_elevationExists; }

    // Operations on a tile's call are ignored while that call runs.

    // ---- account tiles
    // Checks the fields (nothing is sent when one fails), then changes the password;
    // passwordSet(text) on success.
    Q_INVOKABLE void submitPassword(bool hasPassword, const QString& current, const QString& next, const QString& again);
    Q_INVOKABLE void clearPasswordForm();
    Q_INVOKABLE void changeEmail(const QString& currentAddress);
    Q_INVOKABLE void loadFamily();
    Q_INVOKABLE void setAnalyticsConsent(bool on);
    Q_INVOKABLE void chooseTheme(int mode);
    Q_INVOKABLE void signOut();

    // ---- connection tiles
    Q_INVOKABLE void setProxyMode(bool on);
    Q_INVOKABLE void loadElevation();
    Q_INVOKABLE void switchElevation(bool on);
    Q_INVOKABLE void reinstallForAllUsers();
    Q_INVOKABLE void enableProtection();
    Q_INVOKABLE void chooseSplitMode(int mode);
    // Enter in the list field.
    Q_INVOKABLE void finishListEdit() { offerReconnect(); }
    Q_INVOKABLE void pickFromRunning();
    Q_INVOKABLE void pickFromFile();

signals:
    void passwordFormChanged();
    void familyChanged();
    void elevationChanged();
    void snack(const QString& text, int ms);
    // The persistent "apply on reconnect" bar; shown only while connected or connecting.
    void reconnectOffered();
    void passwordSet(const QString& text);

private:
    QCoro::Task<> _changeEmail(QString currentAddress);
    QCoro::Task<> _signOut();
    QCoro::Task<> _chooseSplitMode(int mode);
    QCoro::Task<> _pickFromRunning();
    QCoro::Task<> _pickFromFile();
    void offerReconnect();
    // The answer's text as a snack bar for its data "ms", if it has one.
    void showSnackOf(const CallResult& result);
    void applyPassword(const CallResult& result);
    void applyFamily(const CallResult& result);
    void applyElevation(const CallResult& result);

    SettingsCall* m_passwordCall;
    SettingsCall* m_consentCall;
    SettingsCall* m_familyCall;
    SettingsCall* m_proxyCall;
    SettingsCall* m_elevationCall;
    SettingsCall* m_protectionCall;
    // The look at the scheduled task on opening; shown as no busy state.
    SettingsCall* m_elevationLook;
    QString m_passwordError;
    QVariantMap m_fieldErrors;
    bool m_familyLoadFailed = false;
    bool m_familyEnabled = false;
    QString m_familyRole = QStringLiteral("none");
    bool m_familyCanInvite = false;
    ElevationForm m_elevationForm = ElevationForm::Hidden;
    bool m_elevationExists = false;
};
