// The screen gallery: renders every screen and sheet in its named states, with fake
// services, in the light and the dark theme, as PNG files. Run it under Xvfb with the xcb
// platform (scripts/gallery.sh); the offscreen platform drops Material's elevation.
//   trevalune_gallery DIR [--only TEXT] [--list]
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "fake_services.h"
#include "navigator.h"
#include "object_names.h"
#include "qml_module.h"

Q_IMPORT_QML_PLUGIN(TrevalunePlugin)

namespace {

using Setup = std::function<void(FakeServices&)>;
using Act = std::function<void(QQuickWindow*)>;

struct GalleryState {
    QString name;
    Setup setup;
    Act act = {};
    QSize size = QSize(960, 720);
};

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void type(QQuickWindow* w, const ObjectName& name, const QString& text)
{
    if (QObject* field = QmlModule::findObject(w, name.text())) field->setProperty("text", text);
}

void click(QQuickWindow* w, const ObjectName& name)
{
    if (QObject* button = QmlModule::findObject(w, name.text())) QMetaObject::invokeMethod(button, "clicked");
}

void fillSignIn(QQuickWindow* w)
{
    type(w, names::signIn::usernameField, QStringLiteral("anna@example.com"));
    type(w, names::signIn::passwordField, QStringLiteral("секрет"));
}

// A signed-in account with an active plan, as the live facade maps it.
QVariantMap sampleUser(const QVariantMap& changes = {})
{
    QVariantMap user{{"username", "anna"}, {"firstName", "Анна"}, {"email", "anna@example.com"}, {"emailVerified", true},
                     {"unreadNotifications", 0}, {"subscriptionStatus", "active"}, {"plan", "Премиум"},
                     {"expires", "2026-03-05T09:07:00Z"}, {"days", 24}, {"trialUsed", true}, {"canClaimTrial", false},
                     {"canAttachReferrer", false}, {"state", "active"}};
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isNull()) user.remove(it.key());
        else user.insert(it.key(), it.value());
    }
    return user;
}

Setup signedIn(VpnFacade::Status status, const QString& error = {}, bool proxy = false)
{
    return [=](FakeServices& f) {
        f.auth()->enter(AuthFacade::Status::SignedIn, QStringLiteral("anna@example.com"));
        f.auth()->setUser(sampleUser());
        f.vpn()->enter(status, error);
        f.vpn()->set({{"proxyMode", proxy}, {"showsProxyIndicator", proxy}});
    };
}

// The home screen with the user changed and the connection values set.
Setup home(const QVariantMap& user, const QVariantMap& vpn = {}, const QVariantMap& notice = {})
{
    return [=](FakeServices& f) {
        f.auth()->enter(AuthFacade::Status::SignedIn, QStringLiteral("anna@example.com"));
        f.auth()->setUser(sampleUser(user));
        f.auth()->setNotice(notice);
        f.vpn()->set(vpn);
    };
}

QVariantMap connected(const QVariantMap& more = {})
{
    QVariantMap v{{"status", int(VpnFacade::Status::Connected)}, {"connectedTitle", "Подключено через «Нидерланды — Амстердам»"},
                  {"uptimeSeconds", 3725}};
    for (auto it = more.cbegin(); it != more.cend(); ++it) v.insert(it.key(), it.value());
    return v;
}

QVariantMap failed(const QString& text, const QVariantMap& more = {})
{
    QVariantMap v{{"status", int(VpnFacade::Status::Error)}, {"errorText", text}};
    for (auto it = more.cbegin(); it != more.cend(); ++it) v.insert(it.key(), it.value());
    return v;
}

struct Progress {
    double received = 0, total = 0;
    int attempt = 0;
};

// Signed in, with the update banner's offer, phase and progress.
Setup withUpdate(VpnFacade::Status status, const QVariantMap& offer, UpdateFacade::Phase phase = UpdateFacade::Idle,
                 Progress progress = {})
{
    return [status, offer, phase, progress](FakeServices& f) {
        signedIn(status)(f);
        f.update()->setOfferState(offer);
        f.update()->setPhaseState(phase);
        f.update()->setProgress(progress.received, progress.total, progress.attempt);
    };
}

// Signed in, with the server's announcement; with or without its three buttons.
Setup withAnnouncement(bool actions)
{
    return [actions](FakeServices& f) {
        signedIn(VpnFacade::Disconnected)(f);
        QVariantList list;
        if (actions)
            list = {QVariantMap{{"kind", "url"}, {"label", "Подробнее"}, {"url", "https://trevalune.app/news/42"}},
                    QVariantMap{{"kind", "screen"}, {"label", "Открыть настройки"}, {"screen", "settings"}},
                    QVariantMap{{"kind", "update"}, {"label", "Проверить обновление"}}};
        f.announcements()->setAnnouncement({{"id", "42"}, {"title", "Новые серверы в Казахстане"},
                                            {"body", "Мы добавили серверы в Алматы и Астане: из Средней Азии подключение теперь быстрее."},
                                            {"actions", list}});
    };
}

void push(Route::Value screen) { Navigator::instance()->push(screen); }

Act pushing(Route::Value screen, Act then = {})
{
    return [=](QQuickWindow* w) {
        push(screen);
        if (then) {
            settle(300);
            then(w);
        }
    };
}

Setup paying(PaymentsFacade::Stage stage, const QVariantMap& fields = {})
{
    return [=](FakeServices& f) {
        signedIn(VpnFacade::Status::Disconnected)(f);
        f.payments()->setManifestJson(FakePayments::sampleManifest());
        f.payments()->enter(stage, fields);
    };
}

Setup account(std::function<void(FakeAccount&)> more)
{
    return [=](FakeServices& f) {
        signedIn(VpnFacade::Status::Disconnected)(f);
        more(*f.account());
    };
}

Setup helping(std::function<void(FakeHelp&)> more)
{
    return [=](FakeServices& f) {
        signedIn(VpnFacade::Status::Disconnected)(f);
        more(*f.help());
    };
}

// The progress sheet over the staged report, fed one snapshot.
Act progressing(QStringList statuses, QStringList errors, bool end)
{
    return [=](QQuickWindow*) {
        Navigator::instance()->open(Route::ReportProgressSheet);
        settle(300);
        if (auto* help = qobject_cast<FakeHelp*>(HelpFacade::instance())) help->feed(statuses, errors, end);
    };
}

const QString kSbpLink = QStringLiteral("https://qr.nspk.ru/AS1A0047EAH9GLIK8R1QPMNK5CH3AL9E?type=02&bank=100000000111&sum=39900&cur=RUB");
const QString kPayUrl = QStringLiteral("https://pay.example.net/checkout/7f3a9c");

void signInFails(FakeServices& f, const QString& text)
{
    f.gate()->setProperty("results", QVariantMap{{"signIn", QVariantMap{{"outcome", "auth"}, {"code", "invalid_credentials"}, {"message", ""}, {"text", text}}}});
}

void signedInAs(FakeServices& f, bool newUser, bool privacy, bool analytics, const QString& version = {})
{
    f.gate()->setFlags(newUser, privacy, analytics);
    f.gate()->setPrivacyVersion(version);
    f.auth()->enter(AuthFacade::Status::SignedIn, QStringLiteral("anna@example.com"));
}

// A signed-in account with both add-ons, unread notifications and a subscription.
Setup settingsOf(std::function<void(FakeServices&)> more = {})
{
    return [=](FakeServices& f) {
        signedIn(VpnFacade::Status::Connected)(f);
        f.account()->setProperty("familyJson", QStringLiteral(R"({"enabled": true, "role": "owner", "can_invite": true})"));
        f.settingsBridge()->setUserFields({{"id", "1001"}, {"publicId", "TRV-7Q2K"}, {"username", "anna"}, {"hasPassword", true},
                                           {"email", "anna@example.com"}, {"emailVerified", false}, {"unreadNotifications", 12},
                                           {"hasAdblock", true}, {"hasPersonalIp", true}, {"dedicatedIp", "95.216.14.7"},
                                           {"analyticsConsent", true}, {"subscriptionExpires", "2026-03-05T09:07:00Z"}});
        f.settingsBridge()->setSupportUnreadValue(3);
        f.settingsBridge()->setVersion(QStringLiteral("1.4.0+12"));
        if (more) more(f);
    };
}

// Opens the settings screen and scrolls its list to y (negative: the end).
Act settingsAt(int y, Act then = {})
{
    return pushing(Route::Settings, [=](QQuickWindow* w) {
        if (QObject* list = QmlModule::findObject(w, names::settings::settingsList.text())) {
            const qreal end = list->property("contentHeight").toReal() - list->property("height").toReal();
            list->setProperty("contentY", y < 0 ? end : std::min<qreal>(y, end));
        }
        if (then) {
            settle(200);
            then(w);
        }
    });
}

QVariantList samplePrograms()
{
    QVariantList out;
    for (const auto& [name, window] : std::initializer_list<std::pair<const char*, bool>>{
             {"chrome.exe", true}, {"Discord.exe", true}, {"Telegram.exe", true}, {"OneDrive.exe", false},
             {"spotify.exe", false}, {"steam.exe", false}, {"svchost.exe", false}})
        out.append(QVariantMap{{"name", QString::fromLatin1(name)}, {"hasWindow", window}});
    return out;
}

void openPicker(const QStringList& current)
{
    Navigator::instance()->open(Route::SplitTunnelAppPicker, {{"current", current}});
}

Setup supportWith(std::function<void(FakeSupport&)> more)
{
    return [=](FakeServices& f) {
        signedIn(VpnFacade::Status::Disconnected)(f);
        more(*f.support());
    };
}

void conversation(FakeSupport& s)
{
    s.setThreadsJson(FakeSupport::sampleThreads());
    s.setMessagesJson(QStringLiteral("t1"), FakeSupport::sampleMessages(), true);
    s.queue(QStringLiteral("t1"), {}, QStringLiteral("Попробовал — всё равно не подключается."));
}

// The home screen's parts: the fake connection in a status, the home fake set up further.
Setup onHome(VpnFacade::Status status, std::function<void(FakeHome&)> more)
{
    return [=](FakeServices& f) {
        signedIn(status)(f);
        const char* name = status == VpnFacade::Status::Connected ? "connected" : status == VpnFacade::Status::Error ? "error" : "disconnected";
        f.home()->setStatus(QString::fromLatin1(name));
        more(*f.home());
    };
}

const QString kHomeManifest = QString::fromUtf8(R"json({"profiles": [
  {"id": "p1", "mode": "smart", "name": "Умный выбор", "order": 1, "icon": "bolt", "badge": "NEW"},
  {"id": "p2", "mode": "auto", "name": "Стандарт", "order": 2, "icon": "travel_explore"},
  {"id": "p3", "mode": "xhttp", "name": "Жёсткий обход", "subtitle": "Платный трафик для самых сложных сетей.", "order": 3, "icon": "lock", "quota": "xhttp"},
  {"id": "p4", "mode": "auto", "name": "Стандарт (копия)", "order": 4},
  {"id": "p5", "mode": "gaming", "name": "Игровой", "subtitle": "Низкий пинг для игр.", "order": 5, "icon": "rocket"}]})json");
const QString kHomeUser = QString::fromUtf8(R"json({"id": 7, "username": "anna", "has_adblock": true, "has_personal_ip": true,
  "dedicated_ip": "185.12.44.7", "xhttp_enrolled": true, "xhttp_quota_gb": 50, "xhttp_remaining_gb": 12.34})json");
const QStringList kServers = {QStringLiteral("auto"), QStringLiteral("Стандарт · Нидерланды"), QStringLiteral("Защитный · Финляндия"),
                              QStringLiteral("Скоростной · Германия"), QStringLiteral("Резерв 2"), QStringLiteral("nl-ams-04")};
const QVariantMap kLatencies = {{"auto", 84}, {"Стандарт · Нидерланды", 299}, {"Защитный · Финляндия", 640},
                                {"Скоростной · Германия", 812}, {"Резерв 2", QVariant::fromValue(nullptr)}};
const QStringList kCountries = {QStringLiteral("🇳🇱 Нидерланды"), QStringLiteral("🇩🇪 Германия"), QStringLiteral("🇫🇮 Финляндия"), QStringLiteral("🇺🇸 США")};
const QVariantMap kCountryLatencies = {{"🇳🇱 Нидерланды", 96}, {"🇩🇪 Германия", 350}, {"🇫🇮 Финляндия", QVariant::fromValue(nullptr)}, {"🇺🇸 США", 910}};

QVariantList sampleHistory()
{
    QVariantList hours;
    const int seconds[] = {3600, 3600, 1800, 0, 30, 0, 0, 2400, 3600, 5000, 900, 0, 0, 0, 1200, 3600, 3600, 600, 0, 0, 0, 1500, 3000, 2000};
    for (int i = 0; i < 24; ++i) hours.append(QVariantMap{{"h", i - 23}, {"s", seconds[i]}});
    return hours;
}

// Every screen that exists, in each state worth looking at. A new screen adds its rows.
std::vector<GalleryState> states()
{
    using V = VpnFacade::Status;
    using P = PaymentsFacade::Stage;
    using U = UpdateFacade::Phase;
    return {
        {"gate-boot-splash", [](FakeServices& f) { f.auth()->enter(AuthFacade::Status::Booting); }},
        {"sign-in-empty", [](FakeServices&) {}},
        {"sign-in-filled", [](FakeServices&) {}, fillSignIn},
        {"sign-in-busy", [](FakeServices& f) { f.gate()->setProperty("hold", true); },
         [](QQuickWindow* w) { fillSignIn(w); click(w, names::signIn::signInButton); }},
        {"sign-in-error", [](FakeServices& f) { signInFails(f, QStringLiteral("Неверное имя или пароль.")); },
         [](QQuickWindow* w) { fillSignIn(w); click(w, names::signIn::signInButton); }},
        {"sign-in-store-notice",
         [](FakeServices& f) {
             f.startup()->setStoreNotice(QStringLiteral("Сохранённые данные были повреждены, поэтому вход сброшен. "
                                                        "Войдите снова. Повреждённый файл сохранён рядом: "
                                                        "secure_store.json.damaged-1"));
         }},
        {"sign-in-error-minimum-size", [](FakeServices& f) { signInFails(f, QStringLiteral("Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.")); },
         [](QQuickWindow* w) { fillSignIn(w); click(w, names::signIn::signInButton); }, QSize(640, 560)},
        {"gate-boot-splash-refresh-failed",
         [](FakeServices& f) {
             f.auth()->enter(AuthFacade::Status::Booting);
             f.gate()->setRefreshFailures(2);
         }},
        {"gate-welcome", [](FakeServices& f) { signedInAs(f, true, true, true); }},
        {"gate-update-required",
         [](FakeServices& f) {
             f.gate()->setUpdate({{"required", true}, {"url", "https://trevalune.app/download"}, {"published", "2.4.0"}});
             f.update()->setOfferState({{"latest", "2.4.0"}, {"showBanner", false}, {"changelog", "Новые серверы и исправления."}});
         }},
        {"gate-update-required-downloading",
         [](FakeServices& f) {
             f.gate()->setUpdate({{"required", true}, {"published", "2.4.0"}});
             f.update()->setOfferState({{"latest", "2.4.0"}});
             f.update()->setPhaseState(UpdateFacade::Downloading);
             f.update()->setProgress(5767168, 73400320, 0);
         }},
        {"gate-update-required-links",
         [](FakeServices& f) {
             f.gate()->setUpdate({{"required", true},
                                  {"title", "Пора обновиться"},
                                  {"message", "Версия 1.x отключена на сервере. Установите новую — настройки сохранятся."},
                                  {"links", QVariantList{QVariantMap{{"name", "Windows 10/11"}, {"url", "https://trevalune.app/win"}},
                                                         QVariantMap{{"name", "Зеркало"}, {"url", "https://mirror.trevalune.app/win"}}}}});
         }},
        {"sign-in-empty-tapped", [](FakeServices&) {}, [](QQuickWindow* w) { click(w, names::signIn::signInButton); }},
        {"sign-in-validation", [](FakeServices&) {},
         [](QQuickWindow* w) { type(w, names::signIn::usernameField, QStringLiteral("  a")); type(w, names::signIn::passwordField, QStringLiteral("123")); click(w, names::signIn::signInButton); }},
        {"sign-in-sign-out-notice", [](FakeServices& f) { f.gate()->setProperty("signOutNotice", QStringLiteral("Вы вошли на другом устройстве, поэтому здесь сеанс завершён.")); }},
        {"sign-in-waiting-card", [](FakeServices&) {}, [](QQuickWindow* w) { click(w, names::signIn::telegramSignIn); }},
        {"sign-in-deeplink-error", [](FakeServices& f) { f.gate()->setDeeplinkError(QStringLiteral("Ссылка для входа устарела. Начните вход заново.")); }},
        {"sign-in-invite-dialog", [](FakeServices&) {}, [](QQuickWindow* w) { click(w, names::signIn::enterInvite); }},
        {"sign-in-profiles-empty", [](FakeServices&) {}, [](QQuickWindow* w) { click(w, names::signIn::pill1); }},
        {"sign-in-profiles-cards",
         [](FakeServices& f) {
             f.profiles()->addProfile(QStringLiteral("k3v9x0aa"), QStringLiteral("Прислал Миша — Нидерланды"));
             f.profiles()->addProfile(QStringLiteral("m1q2w3e4"), QStringLiteral("Рабочий"));
             f.profiles()->setActive(QStringLiteral("m1q2w3e4"));
         },
         [](QQuickWindow* w) { click(w, names::signIn::pill1); }},
        {"sign-in-import-dialog-parse-error",
         [](FakeServices& f) {
             f.profiles()->setProperty("importResult", QVariantMap{{"outcome", "parse"}, {"code", "invalid_uri"}});
             f.gate()->setProperty("clipboard", QStringLiteral("vless://not-a-uuid@host:443"));
         },
         [](QQuickWindow* w) {
             click(w, names::signIn::pill1);
             settle(300);
             click(w, names::signIn::manualAdd);
             settle(300);
             click(w, names::signIn::importAdd);
         }},
        {"sign-in-import-dialog-plain-http",
         [](FakeServices& f) { f.gate()->setProperty("clipboard", QStringLiteral("http://sub.example.net/sub/abc123")); },
         [](QQuickWindow* w) {
             click(w, names::signIn::pill1);
             settle(300);
             click(w, names::signIn::manualAdd);
             settle(300);
             click(w, names::signIn::importAdd);
         }},
        {"key-login", [](FakeServices&) {}, [](QQuickWindow*) { Navigator::instance()->push(Route::KeyLogin); }},
        {"key-login-short", [](FakeServices&) {},
         [](QQuickWindow* w) {
             Navigator::instance()->push(Route::KeyLogin);
             settle(500);
             type(w, names::keyLogin::keyField, QStringLiteral("abc"));
             click(w, names::keyLogin::keyLoginButton);
         }},
        {"register", [](FakeServices&) {}, [](QQuickWindow*) { Navigator::instance()->push(Route::Register); }},
        {"register-errors", [](FakeServices&) {},
         [](QQuickWindow* w) {
             Navigator::instance()->push(Route::Register);
             settle(500);
             type(w, names::registration::registerUsername, QStringLiteral("an"));
             type(w, names::registration::registerEmail, QStringLiteral("anna@host"));
             click(w, names::registration::registerSubmit);
         }},
        {"register-waiting-card", [](FakeServices&) {},
         [](QQuickWindow* w) {
             Navigator::instance()->push(Route::Register);
             settle(500);
             click(w, names::registration::registerTelegram);
         }},
        {"two-factor", [](FakeServices& f) { f.auth()->enter(AuthFacade::Status::AwaitingSecondFactor); }},
        {"two-factor-error",
         [](FakeServices& f) {
             f.auth()->enter(AuthFacade::Status::AwaitingSecondFactor);
             f.gate()->setProperty("results", QVariantMap{{"verifyTwoFactor", QVariantMap{{"outcome", "auth"}, {"code", "invalid_code"}, {"message", ""}}}});
         },
         [](QQuickWindow* w) { type(w, names::twoFactor::codeField, QStringLiteral("123456")); click(w, names::twoFactor::twoFactorSubmit); }},
        {"privacy-consent", [](FakeServices& f) { signedInAs(f, false, true, true, QStringLiteral("01.11.2026")); }},
        {"privacy-consent-decline", [](FakeServices& f) { signedInAs(f, false, true, false); }, [](QQuickWindow* w) { click(w, names::privacyConsent::privacyDecline); }},
        {"privacy-consent-minimum-size", [](FakeServices& f) { signedInAs(f, false, true, false); }, {}, QSize(640, 560)},
        {"analytics-consent", [](FakeServices& f) { signedInAs(f, false, false, true); }},
        {"analytics-consent-error",
         [](FakeServices& f) {
             signedInAs(f, false, false, true);
             f.gate()->setProperty("results", QVariantMap{{"setAnalyticsConsent", QVariantMap{{"outcome", "network"}}}});
         },
         [](QQuickWindow* w) { click(w, names::analyticsConsent::analyticsAccept); }},
        {"dialog-change-email", signedIn(V::Disconnected),
         [](QQuickWindow*) { Navigator::instance()->open(Route::ChangeEmailDialog, {{"currentAddress", "anna@example.com"}}); }},
        {"home-disconnected", signedIn(V::Disconnected)},
        {"home-disconnected-badges", home({}, {{"proxyMode", true}, {"showsProxyIndicator", true}, {"tlsFragmentOff", true}})},
        {"home-disconnected-country", home({}, {{"pickedCountry", "Нидерланды"}})},
        {"home-connecting", signedIn(V::Connecting)},
        {"home-connecting-proxy", home({}, {{"status", int(V::Connecting)}, {"proxyMode", true}})},
        {"home-connecting-slow", home({}, {{"status", int(V::Connecting)}, {"connectingPhase", int(VpnFacade::Phase::ProbingServers)}, {"slowConnecting", true}})},
        {"home-connecting-switch", home({}, {{"status", int(V::Connecting)}, {"pendingSwitchLabel", "Защитный"}})},
        {"home-connected", home({}, connected())},
        {"home-connected-proxy-mode", home({}, connected({{"proxyMode", true}, {"showsProxyIndicator", true}, {"tlsFragmentOff", true}, {"uptimeSeconds", 363725}}))},
        {"home-connected-no-internet", home({}, connected({{"hasRealTransport", false}, {"showsProxyIndicator", true}}))},
        {"home-error", signedIn(V::Error, QStringLiteral("Сервер не ответил вовремя. Попробуйте ещё раз или выберите другой профиль."))},
        {"home-error-minimum-size", signedIn(V::Error, QStringLiteral("Сервер не ответил вовремя. Попробуйте ещё раз или выберите другой профиль.")), {}, QSize(640, 560)},
        {"home-error-system-proxy", home({}, failed(QStringLiteral("Не удалось пустить трафик через ВПН. Попробуйте подключиться ещё раз."),
                                                  {{"systemProxyFailed", true}, {"proxyMode", true}, {"showsProxyIndicator", true}}))},
        {"home-top-bar-badges", [](FakeServices& f) { home({{"unreadNotifications", 12}})(f); f.auth()->setSupportUnread(2); }},
        {"home-top-bar-badge-single", home({{"unreadNotifications", 3}})},
        {"home-card-active-red", home({{"days", 1}})},
        {"home-card-active-ended", home({{"days", -1}, {"plan", QVariant()}})},
        {"home-card-active-amber", home({{"days", 5}})},
        {"home-card-active-unknown", home({{"days", QVariant()}})},
        {"home-card-expired", home({{"subscriptionStatus", "expired"}, {"state", "expired"}, {"expiredOn", "05.03.2026"}}, {},
                                   {{"buttonText", "Написать в Telegram"}, {"buttonLink", "https://t.me/trevalune_support"}, {"blocked", false}})},
        {"home-card-expired-notice", home({{"subscriptionStatus", "expired"}, {"state", "expired"}}, {},
                                          {{"text", "Подписка закончилась 5 марта. Продлите её на сайте — настройки сохранятся."}, {"blocked", false}})},
        {"home-card-blocked", home({{"subscriptionStatus", "expired"}, {"state", "expired"}}, {}, {{"blocked", true}})},
        {"home-card-cannot-check", home({{"state", "unknown"}, {"days", QVariant()}})},
        {"home-card-trial", home({{"state", "none"}, {"subscriptionStatus", "never_active"}, {"canClaimTrial", true}, {"trialUsed", false}, {"days", QVariant()}})},
        {"home-card-trial-error",
         [](FakeServices& f) {
             home({{"state", "none"}, {"subscriptionStatus", "never_active"}, {"canClaimTrial", true}, {"trialUsed", false}, {"days", QVariant()}})(f);
             f.auth()->setProperty("results", QVariantMap{{"claimTrial", QVariantMap{{"outcome", "auth"}, {"code", "already_claimed"}, {"message", ""}}}});
         },
         [](QQuickWindow* w) { click(w, names::home::claimTrialButton); }},
        {"home-card-buy", home({{"state", "none"}, {"subscriptionStatus", "inactive"}, {"days", QVariant()}})},
        {"home-trial-bonus", home({{"plan", "trial"}, {"trialUsed", false}, {"days", 2}})},
        {"home-email-banner", home({{"emailVerified", false}})},
        {"home-email-banner-sent", home({{"emailVerified", false}}), [](QQuickWindow* w) { click(w, names::home::resendEmailButton); }},
        {"home-email-banner-minimum-size", home({{"emailVerified", false}, {"state", "none"}, {"canClaimTrial", true}, {"days", QVariant()}}), {}, QSize(640, 560)},
        {"home-snack-engine-died", home({}), [](QQuickWindow*) { qobject_cast<FakeVpn*>(VpnFacade::instance())->fire(QStringLiteral("engineDied")); }},
        {"home-snack-failover", home({}, connected()), [](QQuickWindow*) { qobject_cast<FakeVpn*>(VpnFacade::instance())->fire(QStringLiteral("failedOver"), QStringLiteral("Германия — Франкфурт")); }},
        {"dialog-device-limit", home({}, failed(QStringLiteral("Достигнут лимит устройств: 5 из 5."), {{"deviceLimitMessage", "Достигнут лимит устройств: 5 из 5. Отвяжите одно из устройств в личном кабинете или попробуйте снова."}}))},
        {"dialog-family-invite", [](FakeServices& f) { home({})(f); f.auth()->setProperty("pendingFamily", QStringLiteral("trev-ab3d-k7mn")); }},
        {"home-profile-card-rollback",
         onHome(V::Connected, [](FakeHome& h) {
             h.setUserJson(kHomeUser);
             h.setProfile(QStringLiteral("smart"));
             h.setRollbackMode(QStringLiteral("stealth"));
         }), {}, QSize(960, 900)},
        {"home-substitution-banner",
         onHome(V::Connected, [](FakeHome& h) {
             h.setManifestJson(kHomeManifest);
             h.setSubstitution(QStringLiteral("xhttp"), QStringLiteral("auto"));
         }), {}, QSize(960, 900)},
        {"home-picker-manifest",
         onHome(V::Disconnected, [](FakeHome& h) {
             h.setManifestJson(kHomeManifest);
             h.setUserJson(kHomeUser);
             h.setServerOnlyMode(QStringLiteral("gaming"));
         }), [](QQuickWindow* w) { click(w, names::home::profileCard); }, QSize(960, 900)},
        {"home-picker-builtin", onHome(V::Disconnected, [](FakeHome& h) { h.setProfile(QStringLiteral("manual")); }),
         [](QQuickWindow* w) { click(w, names::home::profileCard); }, QSize(960, 900)},
        {"home-manual-row-disconnected", onHome(V::Disconnected, [](FakeHome& h) { h.setProfile(QStringLiteral("manual")); })},
        {"home-manual-row-connected",
         onHome(V::Connected, [](FakeHome& h) {
             h.setProfile(QStringLiteral("manual"));
             h.setOutbounds(QStringLiteral("Защитный · Финляндия"), {}, {});
             h.setLatencies(kLatencies, 5);
         }), {}, QSize(960, 900)},
        {"home-manual-sheet",
         onHome(V::Connected, [](FakeHome& h) {
             h.setProfile(QStringLiteral("manual"));
             h.setOutbounds(QStringLiteral("Защитный · Финляндия"), {}, {});
             h.setLatencies(kLatencies, 5);
             h.setProperty("selector", QVariantMap{{"now", "Защитный · Финляндия"}, {"all", kServers}});
         }), [](QQuickWindow* w) { click(w, names::home::manualOutboundChoose); }, QSize(960, 900)},
        {"home-manual-sheet-unmeasured",
         onHome(V::Connected, [](FakeHome& h) {
             h.setProfile(QStringLiteral("manual"));
             h.setLatencies({}, 5);
             h.setProperty("selector", QVariantMap{{"now", "auto"}, {"all", kServers}});
         }), [](QQuickWindow* w) { click(w, names::home::manualOutboundChoose); }, QSize(960, 900)},
        {"home-manual-sheet-failed", onHome(V::Connected, [](FakeHome& h) { h.setProfile(QStringLiteral("manual")); h.setLatencies({}, 5); }),
         [](QQuickWindow* w) { click(w, names::home::manualOutboundChoose); }, QSize(960, 900)},
        {"home-country-row-connected",
         onHome(V::Connected, [](FakeHome& h) {
             h.setProfile(QStringLiteral("countries"));
             h.setCountries(kCountries);
             h.setOutbounds({}, kCountries.at(1), kCountries.at(0));
             h.setLatencies(kCountryLatencies, 5);
         }), {}, QSize(960, 1000)},
        {"home-country-row-disconnected",
         onHome(V::Disconnected, [](FakeHome& h) {
             h.setProfile(QStringLiteral("countries"));
             h.setCountries(kCountries);
             h.setOutbounds({}, {}, kCountries.at(2));
         }), {}, QSize(960, 1000)},
        {"home-country-row-empty", onHome(V::Disconnected, [](FakeHome& h) { h.setProfile(QStringLiteral("countries")); })},
        {"home-failure-admin",
         onHome(V::Error, [](FakeHome& h) {
             h.setProperty("adminAlways", true);
             h.setFailure({{"needsAdmin", true}, {"tlsUnsupported", true}, {"proxySuggested", true}});
         }), {}, QSize(960, 1000)},
        {"home-failure-admin-reinstall",
         onHome(V::Error, [](FakeHome& h) {
             h.setProperty("adminReinstall", true);
             h.setFailure({{"needsAdmin", true}});
         }), {}, QSize(960, 1000)},
        {"home-failure-tls", onHome(V::Error, [](FakeHome& h) { h.setFailure({{"tlsUnsupported", true}, {"proxySuggested", true}}); }), {}, QSize(960, 1000)},
        {"home-failure-proxy", onHome(V::Error, [](FakeHome& h) { h.setFailure({{"proxySuggested", true}}); }), {}, QSize(960, 1100)},
        {"home-history-chart", onHome(V::Connected, [](FakeHome& h) { h.setHistory(sampleHistory()); }), {}, QSize(960, 900)},
        {"home-update-idle", withUpdate(V::Disconnected, {{"latest", "1.5.0"}, {"changelog", "Быстрее подключение на мобильных сетях, новый выбор серверов и исправления ошибок, о которых вы писали в поддержку. Спасибо!"}})},
        {"home-update-idle-admin", withUpdate(V::Connected, {{"latest", "1.5.0"}, {"needsAdmin", true}})},
        {"home-update-download-only", withUpdate(V::Disconnected, {{"latest", "1.5.0"}, {"hasInstaller", false}})},
        {"home-update-download-disabled", withUpdate(V::Disconnected, {{"latest", "1.5.0"}, {"hasInstaller", false}, {"canDownload", false}})},
        {"home-update-connecting-server", withUpdate(V::Connected, {{"latest", "1.5.0"}}, U::Downloading, {0, 0, 0})},
        {"home-update-other-mirror", withUpdate(V::Connected, {{"latest", "1.5.0"}}, U::Downloading, {0, 0, 1})},
        {"home-update-downloading", withUpdate(V::Connected, {{"latest", "1.5.0"}}, U::Downloading, {5767168, 73400320, 0})},
        {"home-update-installing", withUpdate(V::Connected, {{"latest", "1.5.0"}, {"needsAdmin", true}}, U::Installing)},
        {"home-update-error", withUpdate(V::Connected, {{"latest", "1.5.0"}}),
         [](QQuickWindow*) { qobject_cast<FakeUpdate*>(UpdateFacade::instance())->sayError(QStringLiteral("Файл обновления повреждён: контрольная сумма не совпала. Скачайте установщик с сайта.")); }},
        {"home-announcement", withAnnouncement(true)},
        {"home-announcement-plain", withAnnouncement(false)},
        {"home-update-and-announcement", [](FakeServices& f) {
             withUpdate(V::Disconnected, {{"latest", "1.5.0"}, {"changelog", "Быстрее подключение и исправления."}})(f);
             withAnnouncement(true)(f);
         }},
        {"home-whats-new", [](FakeServices& f) {
             signedIn(V::Disconnected)(f);
             f.announcements()->setProperty("running", QStringLiteral("1.5.0"));
             f.announcements()->setProperty("lastSeen", QStringLiteral("1.4.2"));
             f.announcements()->setProperty("changelog", QStringLiteral("• Быстрее подключение на мобильных сетях.\n• Новый выбор серверов.\n• Исправили пропадание значка у часов."));
         }},
        {"home-whats-new-default-text", [](FakeServices& f) {
             signedIn(V::Disconnected)(f);
             f.announcements()->setProperty("running", QStringLiteral("1.5.0"));
             f.announcements()->setProperty("lastSeen", QString());
         }},
        {"dialog-reinstall-downloading", [](FakeServices& f) {
             signedIn(V::Connected)(f);
             f.update()->setReinstallState(true, 5767168, 73400320, 0, false);
         }, [](QQuickWindow*) { Navigator::instance()->open(Route::ReinstallProgressDialog); }},
        {"dialog-reinstall-launched", [](FakeServices& f) {
             signedIn(V::Connected)(f);
             f.update()->setReinstallState(true, 73400320, 73400320, 0, true);
         }, [](QQuickWindow*) { Navigator::instance()->open(Route::ReinstallProgressDialog); }},
        {"dialog-close-confirm-vpn-active", signedIn(V::Connected),
         [](QQuickWindow*) { Navigator::instance()->open(Route::CloseConfirmDialog, {{"vpnActive", true}}); }},
        {"dialog-close-confirm-vpn-off", signedIn(V::Disconnected),
         [](QQuickWindow*) { Navigator::instance()->open(Route::CloseConfirmDialog, {{"vpnActive", false}}); }},
        {"dialog-capture-notice", signedIn(V::Connected, {}, true),
         [](QQuickWindow*) { Navigator::instance()->open(Route::CaptureNoticeDialog); }},
        {"dialog-capture-notice-minimum-size", signedIn(V::Connected, {}, true),
         [](QQuickWindow*) { Navigator::instance()->open(Route::CaptureNoticeDialog); }, QSize(640, 560)},
        {"payment-choosing", paying(P::Choosing, {{"selectedPlanId", "m3"}, {"selectedAddonIds", QStringList{"ip"}}}), pushing(Route::Payment), QSize(960, 1000)},
        {"payment-creating", paying(P::Creating), pushing(Route::Payment)},
        {"payment-sbp", paying(P::AwaitingSbp, {{"methodId", "sbp"}, {"amount", 399}, {"sbpLink", kSbpLink}}), pushing(Route::Payment), QSize(960, 900)},
        {"payment-browser", paying(P::AwaitingBrowser, {{"methodId", "card_ru"}, {"paymentUrl", kPayUrl}, {"lastOpenedUrl", kPayUrl}}), pushing(Route::Payment)},
        {"payment-browser-crypto", paying(P::AwaitingBrowser, {{"methodId", "crypto"}, {"paymentUrl", kPayUrl}, {"lastOpenedUrl", kPayUrl}}), pushing(Route::Payment)},
        {"payment-browser-failed",
         [](FakeServices& f) {
             paying(P::AwaitingBrowser, {{"methodId", "card_ru"}, {"paymentUrl", kPayUrl}, {"fellBackToCard", true}})(f);
             f.payments()->setProperty("openSucceeds", false);
         },
         pushing(Route::Payment)},
        {"payment-browser-refused-link", paying(P::AwaitingBrowser, {{"methodId", "card_ru"}, {"paymentUrl", "intent://pay.example.net/checkout"}}), pushing(Route::Payment)},
        {"payment-browser-previous-order", paying(P::AwaitingBrowser, {{"methodId", "card_ru"}, {"inProgressNote", "Есть неоплаченный заказ — ждём его."}}), pushing(Route::Payment)},
        {"payment-processing", paying(P::AwaitingSbp, {{"methodId", "sbp"}, {"processing", true}}), pushing(Route::Payment)},
        {"payment-paid", paying(P::Paid, {{"paidUntil", "2026-03-05T09:07:00Z"}}), pushing(Route::Payment)},
        {"payment-free-activated", paying(P::FreeActivated, {{"freeDays", 7}}), pushing(Route::Payment)},
        {"payment-not-arrived-sbp", paying(P::NotArrived, {{"methodId", "sbp"}}), pushing(Route::Payment)},
        {"payment-not-arrived-card", paying(P::NotArrived, {{"methodId", "card_ru"}}), pushing(Route::Payment)},
        {"payment-no-answer", paying(P::UnknownNoAnswer), pushing(Route::Payment)},
        {"payment-session-expired", paying(P::SessionExpired), pushing(Route::Payment)},
        {"payment-error", paying(P::Error, {{"errorText", "Сервер оплаты не ответил. Попробуйте позже."}}), pushing(Route::Payment)},
        {"family-owner", account([](FakeAccount& a) { a.setProperty("familyJson", FakeAccount::sampleFamilyOwner()); }),
         pushing(Route::Family)},
        {"family-owner-invite",
         account([](FakeAccount& a) {
             a.setProperty("familyJson", QStringLiteral(R"({"enabled": true, "role": "owner", "can_invite": true, "max": 5, "members": []})"));
             a.setProperty("inviteJson", QStringLiteral(R"({"code": "trev-ab3d-k7mn", "link": "https://trevalune.ru/i/trev-ab3d-k7mn", "expires_at": "2026-03-12T09:07:00Z"})"));
         }),
         pushing(Route::Family, [](QQuickWindow* w) { click(w, names::family::inviteButton); }), QSize(960, 1000)},
        {"family-member", account([](FakeAccount& a) { a.setProperty("familyJson", QStringLiteral(R"({"enabled": true, "role": "member"})")); }),
         pushing(Route::Family)},
        {"family-join", account([](FakeAccount&) {}), pushing(Route::Family)},
        {"family-revoked-by-owner",
         account([](FakeAccount& a) {
             a.setProperty("familyJson", QStringLiteral(R"({"enabled": true, "role": "none"})"));
             a.setProperty("lastRole", QStringLiteral("member"));
         }),
         pushing(Route::Family)},
        {"family-join-refused", account([](FakeAccount&) {}),
         pushing(Route::Family, [](QQuickWindow* w) { type(w, names::family::joinField, QStringLiteral("TREV-1234-ABCD")); click(w, names::family::joinButton); })},
        {"family-load-failed", account([](FakeAccount& a) { a.setProperty("failing", QStringList{"fetchFamily"}); }), pushing(Route::Family)},
        {"devices", account([](FakeAccount& a) { a.setProperty("devicesJson", FakeAccount::sampleDevices()); }), pushing(Route::Devices)},
        {"devices-revoking", account([](FakeAccount& a) { a.setProperty("devicesJson", FakeAccount::sampleDevices()); }),
         pushing(Route::Devices, [](QQuickWindow* w) {
             FakeAccount* a = qobject_cast<FakeAccount*>(AccountFacade::instance());
             a->setProperty("hold", true);
             click(w, names::devices::unlinkButton_(1));
             settle(100);
             click(w, names::devices::unlinkConfirm);
         })},
        // An unlink whose reload fails: the unlinked row went, the others stay.
        {"devices-reload-failed", account([](FakeAccount& a) { a.setProperty("devicesJson", FakeAccount::sampleDevices()); }),
         pushing(Route::Devices, [](QQuickWindow* w) {
             FakeAccount* a = qobject_cast<FakeAccount*>(AccountFacade::instance());
             a->setProperty("failing", QStringList{"fetchDevices"});
             click(w, names::devices::unlinkButton_(1));
             settle(100);
             click(w, names::devices::unlinkConfirm);
         })},
        {"devices-rename-dialog",
         account([](FakeAccount& a) {
             a.setProperty("devicesJson", FakeAccount::sampleDevices());
             a.setProperty("deviceName", QStringLiteral("Рабочий ноутбук"));
         }),
         pushing(Route::Devices, [](QQuickWindow* w) { click(w, names::devices::renameButton_(0)); })},
        {"devices-load-failed", account([](FakeAccount& a) { a.setProperty("failing", QStringList{"fetchDevices"}); }), pushing(Route::Devices)},
        {"referrals", account([](FakeAccount& a) { a.setProperty("referralsJson", FakeAccount::sampleReferrals()); }),
         pushing(Route::Referrals), QSize(960, 1200)},
        {"referrals-family-code-refused", account([](FakeAccount& a) { a.setProperty("referralsJson", FakeAccount::sampleReferrals()); }),
         pushing(Route::Referrals, [](QQuickWindow* w) { type(w, names::referrals::attachField, QStringLiteral("TREV-AB3D-K7MN")); click(w, names::referrals::attachButton); })},
        {"referrals-empty", account([](FakeAccount& a) { a.setProperty("referralsJson", QStringLiteral("{}")); }), pushing(Route::Referrals)},
        {"referrals-failed", account([](FakeAccount& a) { a.setProperty("failing", QStringList{"fetchReferrals"}); }), pushing(Route::Referrals)},
        {"your-data",
         account([](FakeAccount& a) {
             a.setSignedInUser({{"username", "anna"}, {"firstName", "Анна"}, {"email", "anna@example.com"}, {"emailVerified", false},
                                {"plan", "Премиум"}, {"expires", "2026-03-05T09:07:00Z"}});
         }),
         pushing(Route::YourData)},
        {"your-data-signed-out", account([](FakeAccount&) {}), pushing(Route::YourData)},
        {"notifications", account([](FakeAccount& a) { a.setProperty("notificationsJson", FakeAccount::sampleNotifications()); }),
         pushing(Route::Notifications)},
        {"notifications-empty", account([](FakeAccount& a) { a.setProperty("notificationsJson", QStringLiteral(R"({"notifications": []})")); }),
         pushing(Route::Notifications)},
        {"notifications-failed", account([](FakeAccount& a) { a.setProperty("failing", QStringList{"fetchNotifications"}); }),
         pushing(Route::Notifications)},
        {"settings-top", settingsOf(), settingsAt(0), QSize(960, 1000)},
        {"settings-middle",
         settingsOf([](FakeServices& f) {
             f.vpn()->setProxyModeState(true);
             f.settingsBridge()->setProxyPort(20808);
             f.settingsBridge()->setProperty("canElevate", true);
             f.settingsBridge()->setTlsOff(true);
         }),
         settingsAt(620), QSize(960, 1000)},
        {"settings-bottom", settingsOf(), settingsAt(-1), QSize(960, 1000)},
        {"settings-signed-out-user", [](FakeServices& f) { signedIn(VpnFacade::Status::Disconnected)(f); }, settingsAt(0), QSize(960, 1000)},
        {"settings-proxy-no-port", settingsOf([](FakeServices& f) { f.vpn()->setProxyModeState(true); f.vpn()->enter(VpnFacade::Status::Disconnected); }),
         settingsAt(560), QSize(960, 1000)},
        {"settings-reinstall-offer",
         settingsOf([](FakeServices& f) {
             f.settingsBridge()->setProperty("trustedLocation", false);
             f.settingsBridge()->setProperty("canElevate", true);
         }),
         settingsAt(900), QSize(960, 1000)},
        {"settings-report-sheet", settingsOf(), settingsAt(-1, [](QQuickWindow* w) { click(w, names::settings::reportTile); })},
        {"settings-split-expanded",
         settingsOf([](FakeServices& f) {
             f.settings()->setSplitModeState(SettingsFacade::SplitInclude);
             f.settings()->setSplitTunnelAppsRaw(QStringLiteral("Telegram.exe\nchrome.exe\nDiscord.exe"));
         }),
         settingsAt(820, [](QQuickWindow* w) { click(w, names::settings::splitTunnelHeader); }), QSize(960, 1000)},
        {"settings-split-reconnect",
         settingsOf([](FakeServices& f) { f.settings()->setSplitModeState(SettingsFacade::SplitExclude); }),
         settingsAt(820, [](QQuickWindow* w) {
             click(w, names::settings::splitTunnelHeader);
             settle(200);
             click(w, names::settings::splitMode_("include"));
         }),
         QSize(960, 1000)},
        {"settings-password", settingsOf(),
         settingsAt(0, [](QQuickWindow* w) {
             click(w, names::settings::passwordTile);
             settle(300);
             type(w, names::settings::passwordNew, QStringLiteral("12345"));
             type(w, names::settings::passwordAgain, QStringLiteral("1234"));
             click(w, names::settings::passwordSubmit);
         })},
        {"settings-password-set",
         settingsOf([](FakeServices& f) {
             QVariantMap user = f.settingsBridge()->user();
             user.insert("hasPassword", false);
             f.settingsBridge()->setUserFields(user);
         }),
         settingsAt(0, [](QQuickWindow* w) { click(w, names::settings::passwordTile); })},
        {"settings-picker",
         settingsOf([](FakeServices& f) { f.settingsBridge()->setProperty("programs", samplePrograms()); }),
         [](QQuickWindow*) { openPicker({QStringLiteral("Telegram.exe"), QStringLiteral("spotify.exe"), QStringLiteral("old-game.exe")}); },
         QSize(960, 720)},
        {"settings-picker-search",
         settingsOf([](FakeServices& f) { f.settingsBridge()->setProperty("programs", samplePrograms()); }),
         [](QQuickWindow* w) {
             openPicker({QStringLiteral("Telegram.exe")});
             settle(300);
             type(w, names::appPicker::pickerSearch, QStringLiteral("s"));
         },
         QSize(960, 720)},
        {"settings-picker-nothing",
         settingsOf([](FakeServices& f) { f.settingsBridge()->setProperty("programs", samplePrograms()); }),
         [](QQuickWindow* w) {
             openPicker({});
             settle(300);
             type(w, names::appPicker::pickerSearch, QStringLiteral("zzz"));
         },
         QSize(960, 720)},
        {"settings-picker-failed", settingsOf(), [](QQuickWindow*) { openPicker({}); }, QSize(960, 720)},
        {"settings-picker-loading", settingsOf([](FakeServices& f) { f.settingsBridge()->setProperty("holdPrograms", true); }),
         [](QQuickWindow*) { openPicker({}); }, QSize(960, 720)},
        {"help", helping([](FakeHelp&) {}), pushing(Route::Help), QSize(960, 1400)},
        {"help-checks-done", helping([](FakeHelp& h) { h.setProperty("failing", QStringList{"dns"}); }),
         pushing(Route::Help, [](QQuickWindow* w) {
             click(w, names::help::selfTestButton(0));
             click(w, names::help::selfTestButton(1));
             click(w, names::help::selfTestButton(2));
             settle(200);
         }), QSize(960, 1400)},
        {"help-checks-running", helping([](FakeHelp& h) { h.setProperty("hold", true); }),
         pushing(Route::Help, [](QQuickWindow* w) {
             click(w, names::help::selfTestButton(0));
             click(w, names::help::selfTestButton(2));
         }), QSize(960, 1400)},
        {"help-faq-open", helping([](FakeHelp&) {}),
         pushing(Route::Help, [](QQuickWindow* w) {
             click(w, names::help::faq(0));
             click(w, names::help::faq(1));
             if (QObject* list = QmlModule::findObject(w, names::help::helpList.text())) list->setProperty("contentY", 700);
         }), QSize(960, 1000)},
        {"report-sheet", helping([](FakeHelp&) {}),
         [](QQuickWindow*) { Navigator::instance()->open(Route::ReportSheet); }},
        {"report-sheet-filled", helping([](FakeHelp&) {}),
         [](QQuickWindow* w) {
             Navigator::instance()->open(Route::ReportSheet);
             settle(300);
             click(w, names::reportSheet::categoryChip(1));
             click(w, names::reportSheet::whenChip(2));
             type(w, names::reportSheet::reportMessage, QStringLiteral("Подключается, но ни один сайт не открывается уже час."));
         }},
        {"report-sheet-sending", helping([](FakeHelp& h) { h.setProperty("hold", true); }),
         [](QQuickWindow* w) {
             Navigator::instance()->open(Route::ReportSheet);
             settle(300);
             click(w, names::reportSheet::reportSendButton);
         }},
        {"report-sheet-signed-out", helping([](FakeHelp& h) { h.setProperty("signedIn", false); }),
         [](QQuickWindow* w) {
             Navigator::instance()->open(Route::ReportSheet);
             settle(300);
             click(w, names::reportSheet::reportSendButton);
         }},
        {"report-progress-sending", helping([](FakeHelp& h) { h.stage(); }),
         progressing({"failed", "trying", "pending", "pending", "pending"}, {}, false)},
        {"report-progress-sent", helping([](FakeHelp& h) { h.stage(); }),
         progressing({"succeeded", "pending", "pending", "pending", "pending"}, {}, false)},
        {"report-progress-rate-limited", helping([](FakeHelp& h) { h.stage(); }),
         progressing({"rateLimited", "pending", "pending", "pending", "pending"}, {"300"}, true)},
        {"report-progress-all-failed", helping([](FakeHelp& h) { h.stage(); }),
         progressing({"failed", "failed", "failed", "failed", "pending"}, {}, true)},
        {"support-list",
         supportWith([](FakeSupport& s) {
             s.setThreadsJson(FakeSupport::sampleThreads());
             s.queue({}, {}, QStringLiteral("Не приходит письмо для входа, уже час жду"));
         }),
         pushing(Route::SupportList)},
        {"support-list-empty", supportWith([](FakeSupport& s) { s.setThreadsJson(QStringLiteral("[]")); }), pushing(Route::SupportList)},
        {"support-list-unreachable",
         supportWith([](FakeSupport& s) {
             s.setFlags(true, true, false);
             s.setHoldReason(QStringLiteral("Нет связи с сервером."));
             s.queue({}, QStringLiteral("Не работает оплата"), QStringLiteral("Карта не проходит"));
         }),
         pushing(Route::SupportList)},
        {"support-new-thread-sheet", supportWith([](FakeSupport& s) { s.setThreadsJson(FakeSupport::sampleThreads()); }),
         pushing(Route::SupportList, [](QQuickWindow* w) {
             click(w, names::supportList::writeButton);
             settle(400);
             type(w, names::supportList::subjectField, QStringLiteral("Не подключается"));
             type(w, names::supportList::messageField, QStringLiteral("С утра пишет «Сервер не ответил вовремя». Перезагружал компьютер — не помогло."));
         }),
         QSize(960, 800)},
        {"support-conversation", supportWith(conversation),
         [](QQuickWindow*) { Navigator::instance()->push(Route::Conversation, {{"threadId", "t1"}}); }, QSize(960, 900)},
        {"support-conversation-long",
         supportWith([](FakeSupport& s) {
             s.setThreadsJson(FakeSupport::sampleThreads());
             s.setMessagesJson(QStringLiteral("t2"), FakeSupport::sampleManyMessages(300), true);
         }),
         [](QQuickWindow*) { Navigator::instance()->push(Route::Conversation, {{"threadId", "t2"}}); }, QSize(960, 900)},
        {"support-conversation-rejected",
         supportWith([](FakeSupport& s) {
             conversation(s);
             s.setRejected(QStringLiteral("Сообщение слишком длинное."), QStringLiteral("Вот полный журнал подключения…"));
         }),
         [](QQuickWindow*) { Navigator::instance()->push(Route::Conversation, {{"threadId", "t3"}}); }},
        {"support-conversation-vpn-off-dialog", supportWith(conversation),
         [](QQuickWindow* w) {
             Navigator::instance()->push(Route::Conversation, {{"threadId", "t1"}});
             settle(400);
             click(w, names::conversation::scanButton);
         }},
    };
}

bool render(const GalleryState& state, SettingsFacade::ThemeMode theme, FakeServices& fakes, const QString& file)
{
    fakes.reset();
    fakes.settings()->setThemeMode(theme);
    state.setup(fakes);

    QQmlApplicationEngine engine;
    QmlModule::prepare(engine);
    engine.load(QmlModule::rootUrl());
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return false;
    window->resize(state.size);
    {
        QEventLoop loop;
        QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit, Qt::SingleShotConnection);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (state.act) state.act(window);
    // Transitions and ripples end, the busy indicator turns.
    settle(600);
    const QImage image = window->grabWindow();
    window->close();
    fakes.auth()->release();
    fakes.account()->setProperty("hold", false);
    fakes.account()->release();
    fakes.settingsBridge()->releasePrograms();
    fakes.support()->setProperty("hold", false);
    fakes.support()->release();
    fakes.home()->release();
    return !image.isNull() && image.save(file);
}

}

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("trevalune_gallery"));
    QmlModule::useStyle();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders every screen state into DIR as NAME-light.png and NAME-dark.png."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("folder for the PNG files"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("only states whose name contains TEXT"), QStringLiteral("TEXT"));
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("list the state names and quit"));
    parser.addOption(only);
    parser.addOption(list);
    parser.process(app);

    if (parser.isSet(list)) {
        for (const GalleryState& s : states()) std::printf("%s\n", qPrintable(s.name));
        return 0;
    }
    if (parser.positionalArguments().size() != 1) parser.showHelp(2);
    const QDir dir(parser.positionalArguments().first());
    if (!QDir().mkpath(dir.absolutePath())) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(dir.absolutePath()));
        return 2;
    }

    FakeServices fakes;
    fakes.provide();
    int written = 0;
    int failed = 0;
    const std::pair<SettingsFacade::ThemeMode, const char*> themes[] = {{SettingsFacade::ThemeMode::Light, "light"},
                                                                          {SettingsFacade::ThemeMode::Dark, "dark"}};
    for (const GalleryState& state : states()) {
        if (parser.isSet(only) && !state.name.contains(parser.value(only))) continue;
        for (const auto& [theme, themeName] : themes) {
            const QString file = dir.filePath(QStringLiteral("%1-%2.png").arg(state.name, QLatin1String(themeName)));
            if (render(state, theme, fakes, file)) {
                ++written;
                std::printf("%s\n", qPrintable(file));
            } else {
                ++failed;
                std::fprintf(stderr, "failed: %s\n", qPrintable(file));
            }
        }
    }
    std::printf("%d written, %d failed\n", written, failed);
    return failed == 0 && written > 0 ? 0 : 1;
}
