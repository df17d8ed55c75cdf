#include "profiles/manual_profile.h"

namespace {

const CardGradient kGradients[8] = {
    {0xFFE89B3C, 0xFFB36A1B}, {0xFF4A6B8A, 0xFF2C4359}, {0xFF7B5BF5, 0xFF4828B5}, {0xFFD0414E, 0xFF8E1F2A},
    {0xFF3FAA72, 0xFF1F6B45}, {0xFFE7748E, 0xFFA1364B}, {0xFF4FA8C7, 0xFF1F6585}, {0xFF6F35A5, 0xFF2A0A40},
};

std::optional<QString> textMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return toQString(it->get_ref<const std::string&>());
}

}

ManualProfile ManualProfile::rename(const QString& newName) const
{
    ManualProfile copy = *this;
    copy.name = newName;
    return copy;
}

CardGradient ManualProfile::gradient() const
{
    quint32 h = 0;
    for (QChar c : id) h = (h * 31u + c.unicode()) & 0x7fffffffu;
    return kGradients[h % 8];
}

QString manualProfileTimeText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

Json ManualProfile::toJson() const
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["name"] = toStd(name);
    j["config"] = toStd(config);
    j["added_at"] = toStd(manualProfileTimeText(addedAt));
    return j;
}

std::optional<ManualProfile> ManualProfile::fromJson(const Json& object)
{
    if (!object.is_object()) return std::nullopt;
    const auto id = textMember(object, "id");
    const auto name = textMember(object, "name");
    const auto config = textMember(object, "config");
    const auto addedAt = textMember(object, "added_at");
    if (!id || !name || !config || !addedAt) return std::nullopt;
    QDateTime time = QDateTime::fromString(*addedAt, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return ManualProfile{*id, *name, *config, time.toLocalTime()};
}

QString ManualProfile::encodeList(const QList<ManualProfile>& profiles)
{
    Json list = Json::array();
    for (const auto& p : profiles) list.push_back(p.toJson());
    return jsonText(list);
}

QList<ManualProfile> ManualProfile::decodeList(const QString& text)
{
    if (text.isEmpty()) return {};
    Json root;
    try {
        root = parseJson(text);
    } catch (const Json::exception&) {
        return {};
    }
    if (!root.is_array()) return {};
    QList<ManualProfile> list;
    for (const Json& item : root) {
        if (!item.is_object()) continue;
        auto p = fromJson(item);
        if (!p) return {};
        list << *p;
    }
    return list;
}
