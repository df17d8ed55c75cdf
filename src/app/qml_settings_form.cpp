/*
 * Carries out what the settings screen asks for and turns each outcome into properties and signals
 * for QML. Tile actions start a free coroutine on the tile's own call; it asks the bridge or the
 * account facade, packs the answer into a CallResult, and the call's finished signal brings that
 * to an apply slot, to showSnackOf, or to both. The free coroutines never touch the form, so only
 * the slots change its state. Dialogs, sign-out and the split mode run as detached member
 * coroutines instead, and those that use the form after a wait first check a QPointer to it.
 */
#include "qml_settings_form.h"

#include <QDebug>
#include <QPointer>

#include "core/async.h"
#include "core/swallowed.h"
#include "navigator.h"
#include "qml_account.h"
#include "qml_services.h"
#include "qml_settings.h"

namespace {

// Throws instead of returning null, so callers can chain on the result. Where the caller has a
// catch, as in settingsSendConsent, a missing bridge ends in the same failure as a failed request.
SettingsBridge& bridge()
{
    SettingsBridge* b = SettingsBridge::instance();
    if (!b) throw std::runtime_error("no settings bridge");
    return *b;
}

SettingsFacade& settings()
{
    SettingsFacade* s = SettingsFacade::instance();
    if (!s) throw std::runtime_error("no settings facade");
    return *s;
}

// A missing facade counts as not active, so callers skip the reconnect wording, the reconnect
// offer and the disconnect instead of failing.
bool vpnActive()
{
    const VpnFacade* vpn = VpnFacade::instance();
    return vpn && vpn->active();
}

const QString kSettingsTryAgain = QStringLiteral("Не получилось. Попробуйте ещё раз.");

// Keys of the data map shared by the coroutines that fill it and the slots that read it; a slot
// does nothing when its key is absent.
const QString kSettingsSnackMs = QStringLiteral("ms");
const QString kSettingsElevationForm = QStringLiteral("elevationForm");
const QString kSettingsElevationExists = QStringLiteral("elevationExists");

// A success the screen tells the person about: text for ms milliseconds (0: until closed).
CallResult settingsDone(const QString& text = {}, int ms = 0)
{
    // The ms key goes in even with an empty text. showSnackOf needs both, so settingsDone()
    // without arguments is a silent success.
    CallResult result = CallResult::success({{kSettingsSnackMs, ms}});
    result.text = text;
    return result;
}

// Unlike a bare CallResult::failure, this one carries ms, which is what makes showSnackOf display
// it.
CallResult settingsFailed(const QString& text, int ms)
{
    CallResult result = CallResult::failure(QStringLiteral("error"), text);
    result.data.insert(kSettingsSnackMs, ms);
    return result;
}

// Maps name by name instead of casting, so the two enums need not keep the same order. The return
// after the switch hides the form for a value outside the four cases.
SettingsForm::ElevationForm settingsElevationFormOf(ElevatedStartUi ui)
{
    switch (ui) {
    case ElevatedStartUi::hidden: return SettingsForm::Hidden;
    case ElevatedStartUi::toggle: return SettingsForm::Toggle;
    case ElevatedStartUi::removeOnly: return SettingsForm::RemoveOnly;
    case ElevatedStartUi::reinstallOffer: return SettingsForm::ReinstallOffer;
    }
    return SettingsForm::Hidden;
}

// The form travels as an int because applyElevation reads it with toInt and casts it back. Both
// keys must be written together: the reader tests only for the first.
void putSettingsElevation(CallResult& result, const ElevationFacts& facts)
{
    result.data.insert(kSettingsElevationForm, int(settingsElevationFormOf(SettingsBridge::elevationForm(facts))));
    result.data.insert(kSettingsElevationExists, facts.taskExists);
}

// The strings are taken by value because the coroutine can outlive the caller's arguments. A
// failure has no ms: its text belongs under the form, where applyPassword puts it, not in a snack.
QCoro::Task<CallResult> settingsChangePassword(bool hasPassword, QString current, QString next)
{
    try {
        // The bridge wants the new password first and the current one second, the reverse of this
        // function's order. Both are QString, so a swap would still compile.
        co_await bridge().changePassword(next, current);
    } catch (...) {
        co_return CallResult::failure(QStringLiteral("error"), SettingsBridge::passwordFailureText(std::current_exception()));
    }
    co_return settingsDone(hasPassword ? QStringLiteral("Пароль изменён.")
                                       : QStringLiteral("Пароль задан. Теперь можно входить в браузере по нику или почте."),
                           5000);
}

QCoro::Task<CallResult> settingsFetchFamily(AccountFacade& account)
{
    try {
        const FamilyState state = co_await account.fetchFamily();
        // applyFamily reads these three keys by the same literal names, so a rename has to be made
        // in both places.
        co_return CallResult::success({{QStringLiteral("enabled"), state.enabled},
                                       {QStringLiteral("role"), familyRoleName(state.role)},
                                       {QStringLiteral("canInvite"), state.canInvite}});
    } catch (...) {
        swallowed(QStringLiteral("настройки: семья"), std::current_exception());
    }
    // Reached only after an exception. There is no text, and applyFamily turns the failed status
    // into familyLoadFailed.
    co_return CallResult::failure(QStringLiteral("error"));
}

QCoro::Task<CallResult> settingsSendConsent(bool on)
{
    try {
        co_await bridge().sendAnalyticsConsent(on);
        // The queue goes only once the backend took the "off".
        if (!on) bridge().clearTelemetryQueue();
        // A saved choice shows no snack; only the failure below speaks, for 4000 ms.
        co_return settingsDone();
    } catch (...) {
        swallowed(QStringLiteral("настройки: согласие на статистику"), std::current_exception());
    }
    co_return settingsFailed(QStringLiteral("Не удалось сохранить выбор. Попробуйте ещё раз."), 4000);
}

QCoro::Task<CallResult> settingsSetProxyMode(bool on)
{
    // Read before the wait, because the connection state can change while the mode is being
    // switched. The reconnect text is chosen by whether there was a connection at the start.
    const bool wasActive = vpnActive();
    co_await bridge().setProxyMode(on);
    if (!wasActive) co_return settingsDone();
    co_return settingsDone(on ? QStringLiteral("Режим прокси включён — переподключаемся.")
                              : QStringLiteral("Режим прокси выключен — переподключаемся."));
}

QCoro::Task<CallResult> settingsLookAtElevation()
{
    CallResult result = CallResult::success();
    // No ms is added, and the call that runs this is connected to applyElevation alone, so looking
    // at the task never produces a snack.
    putSettingsElevation(result, co_await bridge().elevationFacts());
    co_return result;
}

// Sets up or removes the task, reports how that went, and looks at the task again.
QCoro::Task<CallResult> settingsSwitchElevation(bool on)
{
    ElevatedTaskSetup setup;
    if (on) setup = co_await bridge().setupElevation();
    else setup = co_await bridge().removeElevation();
    RecoveryEvent event;
    event.path = RecoveryPath::adminRestart;
    // Declined is kept apart from the other failures below, because both the tracked outcome and
    // the text shown differ for it.
    const bool ok = setup.status == ElevatedTaskStatus::registered || setup.status == ElevatedTaskStatus::removed;
    event.outcome = ok ? RecoveryOutcome::completed
                    : setup.status == ElevatedTaskStatus::declined ? RecoveryOutcome::declined
                                                                   : RecoveryOutcome::failed;
    event.detail = (on ? QStringLiteral("task_setup_") : QStringLiteral("task_remove_")) + setup.detail;
    // Tracked before the second look at the task, so the event goes out even if elevationFacts()
    // throws.
    bridge().track(QStringLiteral("recovery_path"), event.props());
    // A successful removal has an empty text and stays silent, while a setup is confirmed for 4000
    // ms. Both failure texts pass 0 and so stay until closed.
    CallResult result = ok ? settingsDone(on ? QStringLiteral("Готово. При следующем запуске права включатся сами.") : QString(), 4000)
                        : setup.status == ElevatedTaskStatus::declined ? settingsFailed(QStringLiteral("Без разрешения Windows это не изменить."), 0)
                                                                       : settingsFailed(kSettingsTryAgain, 0);
    // The facts are read again after a failure too, so the form shows the state of the task and
    // not what was asked for. This one result serves both slots of m_elevationCall.
    putSettingsElevation(result, co_await bridge().elevationFacts());
    co_return result;
}

// The result has no elevation keys, so applyElevation leaves the shown form as it is, and with no
// text there is no snack either.
QCoro::Task<CallResult> settingsReinstall()
{
    co_await bridge().reinstallForAllUsers();
    co_return settingsDone();
}

QCoro::Task<CallResult> settingsEnableProtection()
{
    const bool wasActive = vpnActive();
    // The setting is an "off" switch, so turning the protection on means passing false.
    co_await bridge().setTlsFragmentOff(false);
    co_return settingsDone(wasActive ? QStringLiteral("Дополнительная защита включена — переподключаемся.")
                                     : QStringLiteral("Дополнительная защита включена."));
}

}

// Each call is a child of the form and is deleted with it, which also ends its connections.
SettingsForm::SettingsForm(QObject* parent)
    : QObject(parent), m_passwordCall(new SettingsCall(this)), m_consentCall(new SettingsCall(this)),
      m_familyCall(new SettingsCall(this)), m_proxyCall(new SettingsCall(this)), m_elevationCall(new SettingsCall(this)),
      m_protectionCall(new SettingsCall(this)), m_elevationLook(new SettingsCall(this))
{
    connect(m_passwordCall, &QmlCall::finished, this, &SettingsForm::applyPassword);
    connect(m_consentCall, &QmlCall::finished, this, &SettingsForm::showSnackOf);
    connect(m_familyCall, &QmlCall::finished, this, &SettingsForm::applyFamily);
    connect(m_proxyCall, &QmlCall::finished, this, &SettingsForm::showSnackOf);
    // Qt runs slots in the order they were connected, so the elevation properties are already up
    // to date when the snack from the same result is emitted.
    connect(m_elevationCall, &QmlCall::finished, this, &SettingsForm::applyElevation);
    connect(m_elevationCall, &QmlCall::finished, this, &SettingsForm::showSnackOf);
    connect(m_protectionCall, &QmlCall::finished, this, &SettingsForm::showSnackOf);
    connect(m_elevationLook, &QmlCall::finished, this, &SettingsForm::applyElevation);
}

void SettingsForm::showSnackOf(const CallResult& result)
{
    // Tests that the key exists, not that its value is positive: 0 is a valid duration and must
    // still be shown.
    if (!result.text.isEmpty() && result.data.contains(kSettingsSnackMs)) emit snack(result.text, result.data.value(kSettingsSnackMs).toInt());
}

// ---- password

void SettingsForm::submitPassword(bool hasPassword, const QString& current, const QString& next, const QString& again)
{
    // Without this check a second submit would replace the field errors while the first change is
    // still running.
    if (m_passwordCall->busy()) return;
    m_fieldErrors = SettingsBridge::passwordFieldErrors(hasPassword, current, next, again);
    emit passwordFormChanged();
    // An empty string under a field's key counts as no error, so the texts are tested and not the
    // size of the map. as_const keeps the loop from detaching the shared map.
    for (const QVariant& error : std::as_const(m_fieldErrors))
        if (!error.toString().isEmpty()) return;
    // The error of an earlier attempt goes only once the fields pass; until then it stays next to
    // the field texts.
    m_passwordError.clear();
    emit passwordFormChanged();
    // The lambda captures by reference, so it has to run before this function returns; the
    // coroutine then keeps its own copies. Without an existing password, an empty current one is
    // sent whatever the field held.
    m_passwordCall->startNew([&] { return settingsChangePassword(hasPassword, hasPassword ? current : QString(), next); },
                             QStringLiteral("пароль"));
}

// Clears the texts only. A change already running goes on, and if it fails applyPassword sets the
// error again.
void SettingsForm::clearPasswordForm()
{
    m_fieldErrors.clear();
    m_passwordError.clear();
    emit passwordFormChanged();
}

void SettingsForm::applyPassword(const CallResult& result)
{
    if (result.ok()) {
        emit passwordSet(result.text);
        return;
    }
    m_passwordError = result.text;
    emit passwordFormChanged();
}

// ---- e-mail

void SettingsForm::changeEmail(const QString& currentAddress) { startDetached(_changeEmail(currentAddress), QStringLiteral("почта")); }

QCoro::Task<> SettingsForm::_changeEmail(QString currentAddress)
{
    // The screen can close while the dialog is open. The pointer turns null when the form is
    // deleted, so it is tested before anything of the form is used.
    QPointer<SettingsForm> self(this);
    QVariantMap properties;
    properties.insert(QStringLiteral("currentAddress"), currentAddress);
    const QVariant answer = co_await Navigator::instance()->ask(Route::ChangeEmailDialog, properties);
    if (!self) co_return;
    const QString address = answer.toString();
    // The answer is the address the snack names, so an invalid, null or empty one ends here
    // without a word.
    if (!answer.isValid() || answer.isNull() || address.isEmpty()) co_return;
    emit snack(QStringLiteral("Письмо отправлено на ") + address + QStringLiteral(". Нажмите кнопку в письме — код вводить не нужно."),
               6000);
}

// ---- family

void SettingsForm::loadFamily()
{
    AccountFacade* account = AccountFacade::instance();
    // Without an account facade no call starts, and the family properties keep their last values.
    if (!account) return;
    m_familyCall->startNew([account] { return settingsFetchFamily(*account); }, QStringLiteral("семья"));
}

void SettingsForm::applyFamily(const CallResult& result)
{
    // A failed reload only raises the flag; the last known state, role and invite right stay in
    // place.
    m_familyLoadFailed = !result.ok();
    if (result.ok()) {
        m_familyEnabled = result.data.value(QStringLiteral("enabled")).toBool();
        m_familyRole = result.data.value(QStringLiteral("role")).toString();
        m_familyCanInvite = result.data.value(QStringLiteral("canInvite")).toBool();
    }
    emit familyChanged();
}

// ---- statistics

void SettingsForm::setAnalyticsConsent(bool on)
{
    m_consentCall->startNew([on] { return settingsSendConsent(on); }, QStringLiteral("согласие на статистику"));
}

// ---- theme

void SettingsForm::chooseTheme(int mode)
{
    const auto value = static_cast<SettingsFacade::ThemeMode>(mode);
    settings().setThemeMode(value);
    Json props = Json::object();
    props["feature"] = "theme_change";
    // Whatever is neither Light nor Dark is tracked as "system", including a number from QML
    // outside the enum, since the cast above checks nothing.
    props["mode"] = value == SettingsFacade::Light ? "light" : value == SettingsFacade::Dark ? "dark" : "system";
    bridge().track(QStringLiteral("feature_used"), props);
}

// ---- sign-out

void SettingsForm::signOut() { startDetached(_signOut(), QStringLiteral("выход")); }

QCoro::Task<> SettingsForm::_signOut()
{
    // The tunnel goes down before the account is signed out. If the disconnect throws, the
    // coroutine ends here and the account stays signed in.
    if (vpnActive()) co_await bridge().disconnectVpn();
    co_await bridge().signOutAccount();
    // Nothing of the form is used after the waits, so this coroutine needs no QPointer; the
    // navigator is looked up only now and may have no context.
    if (Navigator* navigator = Navigator::instance(); navigator && navigator->hasContext()) navigator->popToFirst();
}

// ---- proxy mode

void SettingsForm::setProxyMode(bool on)
{
    m_proxyCall->startNew([on] { return settingsSetProxyMode(on); }, QStringLiteral("режим прокси"));
}

// ---- elevated start

void SettingsForm::loadElevation()
{
    m_elevationLook->startNew([] { return settingsLookAtElevation(); }, QStringLiteral("запуск с правами"));
}

// Takes results from both the silent look and the switch, so the one that finishes last decides
// what is shown.
void SettingsForm::applyElevation(const CallResult& result)
{
    if (!result.data.contains(kSettingsElevationForm)) return;
    m_elevationForm = static_cast<ElevationForm>(result.data.value(kSettingsElevationForm).toInt());
    m_elevationExists = result.data.value(kSettingsElevationExists).toBool();
    emit elevationChanged();
}

void SettingsForm::switchElevation(bool on)
{
    // The remove-only form acts only on turning off.
    if (m_elevationForm == RemoveOnly && on) return;
    m_elevationCall->startNew([on] { return settingsSwitchElevation(on); }, QStringLiteral("запуск с правами"));
}

// Shares the call with switchElevation, so a reinstall and a task change do not run at the same
// time.
void SettingsForm::reinstallForAllUsers()
{
    m_elevationCall->startNew([] { return settingsReinstall(); }, QStringLiteral("установка для всех"));
}

// ---- protection

void SettingsForm::enableProtection()
{
    m_protectionCall->startNew([] { return settingsEnableProtection(); }, QStringLiteral("защита соединения"));
}

// ---- split tunnel

void SettingsForm::offerReconnect()
{
    // Without an active VPN there is no connection to restart, so the bar is not offered.
    if (vpnActive()) emit reconnectOffered();
}

void SettingsForm::chooseSplitMode(int mode) { startDetached(_chooseSplitMode(mode), QStringLiteral("раздельное туннелирование")); }

QCoro::Task<> SettingsForm::_chooseSplitMode(int mode)
{
    QPointer<SettingsForm> self(this);
    // The wait puts the offer after the setting has been made; if it throws, no reconnect is
    // offered.
    co_await settings().setSplitTunnelMode(static_cast<SettingsFacade::SplitMode>(mode));
    if (self) offerReconnect();
}

void SettingsForm::pickFromRunning() { startDetached(_pickFromRunning(), QStringLiteral("выбор программ")); }

QCoro::Task<> SettingsForm::_pickFromRunning()
{
    QPointer<SettingsForm> self(this);
    QVariantMap properties;
    properties.insert(QStringLiteral("current"), settings().splitTunnelApps());
    const QVariant answer = co_await Navigator::instance()->ask(Route::SplitTunnelAppPicker, properties);
    if (!self || !answer.isValid() || answer.isNull()) co_return;
    // The answer replaces the whole stored list, one program to a line: "a.exe" and "b.exe" become
    // two lines, and an empty list becomes an empty string.
    settings().setSplitTunnelAppsRaw(answer.toStringList().join(QLatin1Char('\n')));
    offerReconnect();
}

void SettingsForm::pickFromFile() { startDetached(_pickFromFile(), QStringLiteral("выбор файла")); }

QCoro::Task<> SettingsForm::_pickFromFile()
{
    QPointer<SettingsForm> self(this);
    // Stays empty both when no file was chosen and when the dialog threw, so one check below
    // covers both.
    std::optional<QString> path;
    try {
        path = co_await bridge().pickProgramFile();
    } catch (...) {
        swallowed(QStringLiteral("настройки: выбор файла"), std::current_exception());
    }
    if (!self || !path) co_return;
    const QString name = SettingsBridge::programFileName(*path);
    if (name.isEmpty()) co_return;
    // The stored list is read after the dialog has closed, so entries changed in the meantime are
    // kept. No value means the name is already there, and nothing is written.
    const std::optional<QString> next = SettingsBridge::appendProgram(settings().splitTunnelApps(), name);
    if (!next) {
        emit snack(name + QStringLiteral(" уже в списке."), 3000);
        co_return;
    }
    settings().setSplitTunnelAppsRaw(*next);
    offerReconnect();
}
