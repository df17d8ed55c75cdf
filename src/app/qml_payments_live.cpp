#include "qml_payments_live.h"

#include "account/account_service.h"
#include "backend/app_config_service.h"
#include "core/async.h"
#include "payments/payment_controller.h"
#include "storage/settings_service.h"

namespace {

PaymentsFacade::Stage stageOf(PayStage stage)
{
    using S = PaymentsFacade::Stage;
    switch (stage) {
    case PayStage::choosing: return S::Choosing;
    case PayStage::creating: return S::Creating;
    case PayStage::awaitingSbp: return S::AwaitingSbp;
    case PayStage::awaitingBrowser: return S::AwaitingBrowser;
    case PayStage::paid: return S::Paid;
    case PayStage::freeActivated: return S::FreeActivated;
    case PayStage::notArrived: return S::NotArrived;
    case PayStage::unknownNoAnswer: return S::UnknownNoAnswer;
    case PayStage::sessionExpired: return S::SessionExpired;
    case PayStage::error: return S::Error;
    }
    return S::Error;
}

}

LivePayments::LivePayments(PaymentController& controller, AppConfigService* appConfig, AccountService& account,
                           SettingsService& settings, QObject* parent)
    : LivePayments(
          controller,
          [appConfig]() -> std::optional<PayManifest> {
              if (!appConfig) return std::nullopt;
              return appConfig->current().pay();
          },
          appConfig, account, settings, parent)
{
}

LivePayments::LivePayments(PaymentController& controller, std::function<std::optional<PayManifest>()> manifestSource,
                           Observable* changes, AccountService& account, SettingsService& settings, QObject* parent)
    : PaymentsFacade(parent), m_controller(controller), m_manifestSource(std::move(manifestSource)), m_account(account),
      m_settings(settings)
{
    // Connections with this as context end with it, whichever side goes first.
    connect(&m_controller, &Observable::changed, this, [this] { follow(); });
    if (changes) connect(changes, &Observable::changed, this, [this] { followConfig(); });
    connect(&m_settings, &Observable::changed, this, [this] { followConfig(); });
    followConfig();
    follow();
}

void LivePayments::followConfig()
{
    setManifest(m_manifestSource ? m_manifestSource() : std::nullopt, m_settings.localeCode().value_or(QStringLiteral("ru")));
}

void LivePayments::follow()
{
    const PaymentController& c = m_controller;
    Purchase p;
    p.stage = stageOf(c.stage());
    p.selectedPlanId = c.selectedPlanId.value_or(QString());
    p.selectedAddonIds = QStringList(c.selectedAddonIds.begin(), c.selectedAddonIds.end());
    p.selectedAddonIds.sort();
    p.promoCode = c.promoCode;
    p.methodId = c.methodId();
    if (c.amount().is_number()) p.amountRub = c.amount().get<double>();
    p.sbpLink = c.sbpLink().value_or(QString());
    p.paymentUrl = c.paymentUrl().value_or(QString());
    p.lastOpenedUrl = c.lastOpenedUrl.value_or(QString());
    p.freeDays = c.freeDays() ? static_cast<int>(*c.freeDays()) : -1;
    p.paidUntil = c.paidUntil().value_or(QString());
    p.errorText = c.errorText();
    p.fellBackToCard = c.fellBackToCard();
    p.inProgressNote = c.inProgressNote().value_or(QString());
    p.processing = c.processing();
    setPurchase(p);
}

void LivePayments::writeChoice(const Purchase& p)
{
    m_controller.selectedPlanId = p.selectedPlanId.isEmpty() ? std::nullopt : std::optional<QString>(p.selectedPlanId);
    m_controller.selectedAddonIds = QSet<QString>(p.selectedAddonIds.begin(), p.selectedAddonIds.end());
    m_controller.promoCode = p.promoCode;
    m_controller.lastOpenedUrl = p.lastOpenedUrl.isEmpty() ? std::nullopt : std::optional<QString>(p.lastOpenedUrl);
}

void LivePayments::start(const PayMethod& method, const QString& cryptoCurrency)
{
    if (!manifest()) return;
    if (!cryptoCurrency.isEmpty()) m_controller.cryptoCurrency = cryptoCurrency;
    startDetached(m_controller.start(*manifest(), method), QStringLiteral("оплата"));
}

void LivePayments::backToChoosing() { m_controller.backToChoosing(); }
void LivePayments::checkNow() { startDetached(m_controller.checkNow(), QStringLiteral("проверка оплаты")); }
void LivePayments::resetAfterDone() { m_controller.resetAfterDone(); }

void LivePayments::openWebPayment()
{
    auto job = [](AccountService& account) -> QCoro::Task<> { co_await account.openWebViaHandoff(QStringLiteral("/account?tab=payment")); };
    startDetached(job(m_account), QStringLiteral("оплата на сайте"));
}
