#pragma once
// What the payment screen sees of the purchase: the catalogue of the payment manifest in
// display form, the state of the purchase under way and the calls the screen makes. The
// live subclass follows the payment controller; the gallery and the tests provide a fake.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "backend/pay_manifest.h"

class QQmlEngine;
class QJSEngine;

class PaymentsFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Payments)
    QML_SINGLETON
    Q_PROPERTY(bool hasManifest READ hasManifest NOTIFY manifestChanged)
    // Each plan: id, title, subtitle, price; each add-on: id, title, subtitle; each method:
    // id, title, badge, hint, usable.
    Q_PROPERTY(QVariantList plans READ plans NOTIFY manifestChanged)
    Q_PROPERTY(QVariantList addons READ addons NOTIFY manifestChanged)
    Q_PROPERTY(QVariantList methods READ methods NOTIFY manifestChanged)
    Q_PROPERTY(bool returnReady READ returnReady NOTIFY manifestChanged)
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)
    Q_PROPERTY(QString selectedPlanId READ selectedPlanId NOTIFY changed)
    Q_PROPERTY(QStringList selectedAddonIds READ selectedAddonIds NOTIFY changed)
    Q_PROPERTY(QString promoCode READ promoCode NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString methodId READ methodId NOTIFY changed)
    Q_PROPERTY(QString amountText READ amountText NOTIFY changed)
    Q_PROPERTY(QString sbpLink READ sbpLink NOTIFY changed)
    Q_PROPERTY(QString paymentUrl READ paymentUrl NOTIFY changed)
    Q_PROPERTY(QString lastOpenedUrl READ lastOpenedUrl NOTIFY changed)
    Q_PROPERTY(int freeDays READ freeDays NOTIFY changed)
    Q_PROPERTY(QString paidUntilText READ paidUntilText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool fellBackToCard READ fellBackToCard NOTIFY changed)
    Q_PROPERTY(QString inProgressNote READ inProgressNote NOTIFY changed)
    Q_PROPERTY(bool processing READ processing NOTIFY changed)
public:
    enum Stage { Choosing, Creating, AwaitingSbp, AwaitingBrowser, Paid, FreeActivated, NotArrived, UnknownNoAnswer, SessionExpired, Error };
    Q_ENUM(Stage)

    // The purchase as the screen shows it.
    struct Purchase {
        Stage stage = Stage::Choosing;
        QString selectedPlanId;
        QStringList selectedAddonIds;
        QString promoCode;
        QString methodId;
        std::optional<double> amountRub;
        QString sbpLink;
        QString paymentUrl;
        QString lastOpenedUrl;
        int freeDays = -1; // -1: none
        QString paidUntil; // server time text, empty: none
        QString errorText;
        bool fellBackToCard = false;
        QString inProgressNote;
        bool processing = false;
    };

    static PaymentsFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(PaymentsFacade* instance);
    static PaymentsFacade* instance();

    // 149 ₽, 149.50 ₽ / $3, $2.99.
    Q_INVOKABLE static QString rub(double amount);
    Q_INVOKABLE static QString usd(double amount);
    // A server time as local dd.MM.yyyy; empty when unreadable.
    static QString localDate(const QString& serverTime);
    // Links from the server are opened only when they are https; anything else is copied.
    static bool mayOpen(const QString& link);

    bool hasManifest() const { return m_manifest.has_value(); }
    QVariantList plans() const { return m_plans; }
    QVariantList addons() const { return m_addons; }
    QVariantList methods() const { return m_methods; }
    bool returnReady() const { return m_manifest && m_manifest->returnReady; }
    Stage stage() const { return m_p.stage; }
    QString selectedPlanId() const { return m_p.selectedPlanId; }
    QStringList selectedAddonIds() const { return m_p.selectedAddonIds; }
    QString promoCode() const { return m_p.promoCode; }
    QString totalText() const;
    QString methodId() const { return m_p.methodId; }
    QString amountText() const { return m_p.amountRub ? rub(*m_p.amountRub) : QString(); }
    QString sbpLink() const { return m_p.sbpLink; }
    QString paymentUrl() const { return m_p.paymentUrl; }
    QString lastOpenedUrl() const { return m_p.lastOpenedUrl; }
    int freeDays() const { return m_p.freeDays; }
    QString paidUntilText() const { return localDate(m_p.paidUntil); }
    QString errorText() const { return m_p.errorText; }
    bool fellBackToCard() const { return m_p.fellBackToCard; }
    QString inProgressNote() const { return m_p.inProgressNote; }
    bool processing() const { return m_p.processing; }

    // The payment screen when a manifest is known, else the web account's payment tab.
    Q_INVOKABLE void openPayment();
    // The screen opening: keeps a known selected plan, else takes the first.
    Q_INVOKABLE void prepareChoice();
    Q_INVOKABLE void selectPlan(const QString& id);
    Q_INVOKABLE void setAddon(const QString& id, bool on);
    Q_INVOKABLE void setPromoCode(const QString& text);
    Q_INVOKABLE void markOpened(const QString& url);
    // Starts the method; crypto first takes its first coin, or "usdttrc20".
    Q_INVOKABLE void startMethod(const QString& methodId);
    // Starts the first usable method of the id; nothing when there is none.
    Q_INVOKABLE void startFirstUsable(const QString& methodId);
    Q_INVOKABLE virtual void backToChoosing() {}
    Q_INVOKABLE virtual void checkNow() {}
    Q_INVOKABLE virtual void resetAfterDone() {}
    Q_INVOKABLE virtual void openWebPayment() {}
    // Opens the link outside when it may be opened; gives false when refused or failed.
    Q_INVOKABLE bool openLink(const QString& link);
    Q_INVOKABLE static void copyText(const QString& text);

signals:
    void manifestChanged();
    void changed();

protected:
    explicit PaymentsFacade(QObject* parent = nullptr) : QObject(parent) {}
    void setManifest(std::optional<PayManifest> manifest, const QString& language);
    void setPurchase(const Purchase& purchase);
    const Purchase& purchase() const { return m_p; }
    const std::optional<PayManifest>& manifest() const { return m_manifest; }
    // What the screen writes into the purchase without a notification of the controller.
    virtual void writeChoice(const Purchase& purchase) { m_p = purchase; }
    virtual void start(const PayMethod& method, const QString& cryptoCurrency) {}
    virtual bool openExternal(const QString& link);
    virtual void pushScreen();

private:
    void changeChoice(const std::function<void(Purchase&)>& edit);
    std::optional<PayManifest> m_manifest;
    QVariantList m_plans;
    QVariantList m_addons;
    QVariantList m_methods;
    Purchase m_p;
};
