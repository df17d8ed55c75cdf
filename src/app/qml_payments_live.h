#pragma once
// The Payments singleton over the payment controller and the app configuration.
#include "qml_payments.h"

class AccountService;
class AppConfigService;
class PaymentController;
class SettingsService;

class LivePayments : public PaymentsFacade {
    Q_OBJECT
public:
    // appConfig may be null: then no manifest is known and payment goes to the web account.
    LivePayments(PaymentController& controller, AppConfigService* appConfig, AccountService& account,
                 SettingsService& settings, QObject* parent = nullptr);

    void backToChoosing() override;
    void checkNow() override;
    void resetAfterDone() override;
    void openWebPayment() override;

protected:
    void writeChoice(const Purchase& purchase) override;
    void start(const PayMethod& method, const QString& cryptoCurrency) override;

private:
    void followConfig();
    void follow();
    PaymentController& m_controller;
    AppConfigService* m_appConfig;
    AccountService& m_account;
    SettingsService& m_settings;
};
