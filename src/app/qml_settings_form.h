#pragma once
// The settings screen's async state: per-tile busy flags, the password form, the family
// tile, the elevated-start form, and the split-tunnel actions. Made inside the screen; it
// calls the singletons and skips every update once the screen is gone.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class SettingsForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool passwordBusy READ passwordBusy NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    // current, next, again: the texts under the fields after a submit.
    Q_PROPERTY(QVariantMap passwordFieldErrors READ passwordFieldErrors NOTIFY changed)
    Q_PROPERTY(bool consentBusy READ consentBusy NOTIFY changed)
    Q_PROPERTY(bool familyLoading READ familyLoading NOTIFY changed)
    Q_PROPERTY(bool familyLoadFailed READ familyLoadFailed NOTIFY changed)
    Q_PROPERTY(bool familyEnabled READ familyEnabled NOTIFY changed)
    Q_PROPERTY(QString familyRole READ familyRole NOTIFY changed)
    Q_PROPERTY(bool familyCanInvite READ familyCanInvite NOTIFY changed)
    Q_PROPERTY(bool proxyBusy READ proxyBusy NOTIFY changed)
    Q_PROPERTY(ElevationForm elevationForm READ elevationForm NOTIFY changed)
    Q_PROPERTY(bool elevationExists READ elevationExists NOTIFY changed)
    Q_PROPERTY(bool elevationBusy READ elevationBusy NOTIFY changed)
    Q_PROPERTY(bool protectionBusy READ protectionBusy NOTIFY changed)
public:
    enum ElevationForm { Hidden, Toggle, RemoveOnly, ReinstallOffer };
    Q_ENUM(ElevationForm)

    explicit SettingsForm(QObject* parent = nullptr) : QObject(parent) {}

    bool passwordBusy() const { return m_passwordBusy; }
    QString passwordError() const { return m_passwordError; }
    QVariantMap passwordFieldErrors() const { return m_fieldErrors; }
    bool consentBusy() const { return m_consentBusy; }
    bool familyLoading() const { return m_familyLoading; }
    bool familyLoadFailed() const { return m_familyLoadFailed; }
    bool familyEnabled() const { return m_familyEnabled; }
    QString familyRole() const { return m_familyRole; }
    bool familyCanInvite() const { return m_familyCanInvite; }
    bool proxyBusy() const { return m_proxyBusy; }
    ElevationForm elevationForm() const { return m_elevationForm; }
    bool elevationExists() const { return m_elevationExists; }
    bool elevationBusy() const { return m_elevationBusy; }
    bool protectionBusy() const { return m_protectionBusy; }

    // ---- account tiles
    // Checks the fields (nothing is sent when one fails), then changes the password;
    // passwordChanged(text) on success.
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
    void changed();
    void snack(const QString& text, int ms);
    // The persistent "apply on reconnect" bar; shown only while connected or connecting.
    void reconnectOffered();
    void passwordChanged(const QString& text);

private:
    QCoro::Task<> _submitPassword(bool hasPassword, QString current, QString next);
    QCoro::Task<> _changeEmail(QString currentAddress);
    QCoro::Task<> _loadFamily();
    QCoro::Task<> _setAnalyticsConsent(bool on);
    QCoro::Task<> _signOut();
    QCoro::Task<> _setProxyMode(bool on);
    QCoro::Task<> _loadElevation();
    QCoro::Task<> _switchElevation(bool on);
    QCoro::Task<> _reinstall();
    QCoro::Task<> _enableProtection();
    QCoro::Task<> _chooseSplitMode(int mode);
    QCoro::Task<> _pickFromRunning();
    QCoro::Task<> _pickFromFile();
    void offerReconnect();

    bool m_passwordBusy = false;
    QString m_passwordError;
    QVariantMap m_fieldErrors;
    bool m_consentBusy = false;
    bool m_familyLoading = false;
    bool m_familyLoadFailed = false;
    bool m_familyEnabled = false;
    QString m_familyRole = QStringLiteral("none");
    bool m_familyCanInvite = false;
    bool m_proxyBusy = false;
    ElevationForm m_elevationForm = ElevationForm::Hidden;
    bool m_elevationExists = false;
    bool m_elevationBusy = false;
    bool m_protectionBusy = false;
};
