#pragma once
// The Payments singleton over the payment controller and the app configuration.
#include "qml_payments.h"

#include <functional>

class AccountService;
class AppConfigService;
class Observable;
class PaymentController;
class SettingsService;

class LivePayments : public PaymentsFacade {
    Q_OBJECT
public:
    // appConfig may be null: then no manifest is known and payment goes to the web account.
    LivePayments(PaymentController& controller, AppConfigService* appConfig, AccountService& account,
                 SettingsService& settings, QObject* parent = nullptr);
    // The manifest from a source of its own, read again on each change of `changes` (may be null).
    LivePayments(PaymentController& controller, std::function<std::optional<PayManifest>()> manifestSource,
                 Observable* changes, AccountService& account, SettingsService& settings, QObject* parent = nullptr);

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
    std::function<std::optional<PayManifest>()> m_manifestSource;
    AccountService& m_account;
    SettingsService& m_settings;
};
