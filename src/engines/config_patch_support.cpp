#include "engines/config_patch_support.h"

namespace configpatch {

QStringList splitTunnelPrograms(const QStringList& programs, bool includeMode)
{
    QStringList names;
    for (const QString& p : programs) {
        const QString t = p.trimmed();
        if (!t.isEmpty()) names << t;
    }
    if (names.isEmpty()) return {};
    QStringList kept;
    for (const QString& n : names) {
        if (n.toLower() != ownExecutable()) kept << n;
    }
    if (includeMode) kept << ownExecutable();
    return kept;
}

bool listensOnAllAddresses(const Json& inbound)
{
    auto it = inbound.find("listen");
    if (it == inbound.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    const std::string& l = it->get_ref<const std::string&>();
    return l.empty() || l == "0.0.0.0" || l == "::" || l == "[::]";
}

}
