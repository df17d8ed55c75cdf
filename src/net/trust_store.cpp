#include "net/trust_store.h"

#include "core/dev_override.h"

namespace {

struct DevelopmentCa {
    bool loaded = false;
    QString setting;
    QList<QSslCertificate> certificates;
};

const QList<QSslCertificate>& developmentCas()
{
    static DevelopmentCa ca;
    const QString setting = DevOverride::caFileSetting();
    if (!ca.loaded || setting != ca.setting) {
        ca.loaded = true;
        ca.setting = setting;
        ca.certificates = DevOverride::caCertificates();
    }
    return ca.certificates;
}

}

namespace TrustStore {

QList<QSslCertificate> explicitCas(const QList<QSslCertificate>& extra) { return developmentCas() + extra; }

void apply(QSslConfiguration& config, const QList<QSslCertificate>& extra)
{
    // Any list given, even an empty one, turns the lookup of system roots off.
    const QList<QSslCertificate> cas = explicitCas(extra);
    if (!cas.isEmpty()) config.setCaCertificates(cas);
}

}
