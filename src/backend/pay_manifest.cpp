#include "backend/pay_manifest.h"

#include <cmath>

#include "core/json_text.h"

namespace {
// A malformed section: the whole manifest is absent.
struct Malformed {};

const Json* memberOrNull(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<double> number(const Json& obj, const char* key)
{
    const Json* v = memberOrNull(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) throw Malformed{};
    return v->get<double>();
}

std::optional<qint64> integer(const Json& obj, const char* key)
{
    const Json* v = memberOrNull(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) throw Malformed{};
    if (v->is_number_integer()) return v->get<qint64>();
    return qint64(std::trunc(v->get<double>()));
}

const Json* list(const Json& obj, const char* key)
{
    const Json* v = memberOrNull(obj, key);
    if (!v) return nullptr;
    if (!v->is_array()) throw Malformed{};
    return v;
}

std::optional<PayText> payText(const Json& obj, const char* key)
{
    const Json* v = memberOrNull(obj, key);
    return v ? PayText::parse(*v) : std::nullopt;
}
}

std::optional<PayText> PayText::parse(const Json& value)
{
    PayText t;
    if (value.is_string()) {
        const QString s = jsonTextForm(value);
        if (s.isEmpty()) return std::nullopt;
        t.texts.append({QStringLiteral("ru"), s});
        return t;
    }
    if (!value.is_object()) return std::nullopt;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_string()) continue;
        const QString s = jsonTextForm(*it);
        if (!s.isEmpty()) t.texts.append({QString::fromStdString(it.key()), s});
    }
    if (t.texts.isEmpty()) return std::nullopt;
    return t;
}

QString PayText::pick(const QString& language) const
{
    for (const auto& [lang, text] : texts)
        if (lang == language) return text;
    for (const auto& [lang, text] : texts)
        if (lang == QLatin1String("ru")) return text;
    return texts.isEmpty() ? QString() : texts.first().second;
}

int PayPlan::months() const
{
    const double m = std::round(double(days) / 30.0); // halves away from zero
    return int(std::clamp(m, 1.0, 1000.0));
}

bool PayMethod::usable() const
{
    static const QSet<QString> known{QStringLiteral("sbp"), QStringLiteral("card_ru"), QStringLiteral("crypto")};
    return available && endpoint && !endpoint->isEmpty() && known.contains(id);
}

std::optional<PayManifest> PayManifest::parse(const Json& pay)
{
    if (!pay.is_object()) return std::nullopt;
    try {
        PayManifest m;
        if (const Json* plans = list(pay, "plans")) {
            for (const Json& p : *plans) {
                if (!p.is_object()) continue;
                const auto id = jsonMemberText(p, "id");
                const auto days = integer(p, "days");
                const auto rub = number(p, "price_rub");
                const auto label = payText(p, "label");
                const auto usd = number(p, "price_usd");
                const auto discount = integer(p, "discount_pct");
                if (!id || !days || !rub || !label) continue;
                m.plans.append(PayPlan{*id, *days, *rub, usd, discount.value_or(0), *label});
            }
        }
        if (const Json* addons = list(pay, "addons")) {
            for (const Json& a : *addons) {
                if (!a.is_object()) continue;
                const auto id = jsonMemberText(a, "id");
                const auto rub = number(a, "price_rub");
                const auto label = payText(a, "label");
                const auto usd = number(a, "price_usd");
                const auto desc = payText(a, "desc");
                if (!id || !rub || !label) continue;
                m.addons.append(PayAddon{*id, *rub, usd, *label, desc});
            }
        }
        if (const Json* methods = list(pay, "methods")) {
            for (const Json& x : *methods) {
                if (!x.is_object()) continue;
                PayMethod method;
                if (const Json* coins = list(x, "coins")) {
                    for (const Json& c : *coins) {
                        if (!c.is_object()) continue;
                        const QString cid = jsonMemberText(c, "id").value_or(QString());
                        if (cid.isEmpty()) continue;
                        QString clabel = cid;
                        if (const Json* l = memberOrNull(c, "label")) {
                            if (l->is_object()) {
                                if (l->empty()) throw Malformed{};
                                clabel = l->contains("ru") ? jsonTextForm((*l)["ru"]) : jsonTextForm(l->begin().value());
                            } else {
                                clabel = jsonTextForm(*l);
                            }
                        }
                        method.coins.append({cid, clabel});
                    }
                }
                const auto id = jsonMemberText(x, "id");
                const auto label = payText(x, "label");
                if (!id || !label) continue;
                method.id = *id;
                method.label = *label;
                const Json* avail = memberOrNull(x, "available");
                method.available = avail && avail->is_boolean() && avail->get<bool>();
                method.endpoint = jsonMemberText(x, "endpoint");
                method.hint = payText(x, "hint");
                method.badge = payText(x, "badge");
                m.methods.append(method);
            }
        }
        const auto status = jsonMemberText(pay, "status");
        const Json* ret = memberOrNull(pay, "return_ready");
        m.returnReady = ret && ret->is_boolean() && ret->get<bool>();
        if (m.plans.isEmpty() || !status) return std::nullopt;
        m.status = *status;
        if (std::none_of(m.methods.begin(), m.methods.end(), [](const PayMethod& x) { return x.usable(); })) return std::nullopt;
        return m;
    } catch (const Malformed&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

const PayPlan* PayManifest::planById(const QString& id) const
{
    for (const PayPlan& p : plans)
        if (p.id == id) return &p;
    return nullptr;
}

double PayManifest::amountRub(const PayPlan& plan, const QSet<QString>& addonIds) const
{
    double sum = plan.priceRub;
    for (const PayAddon& a : addons)
        if (addonIds.contains(a.id)) sum += a.priceRub * plan.months();
    return sum;
}

std::optional<double> PayManifest::amountUsd(const PayPlan& plan, const QSet<QString>& addonIds) const
{
    if (!plan.priceUsd) return std::nullopt;
    double sum = *plan.priceUsd;
    for (const PayAddon& a : addons) {
        if (!addonIds.contains(a.id)) continue;
        if (!a.priceUsd) return std::nullopt;
        sum += *a.priceUsd * plan.months();
    }
    return sum;
}
