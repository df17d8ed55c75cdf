#include "net/trust_store.h"

#include <QSslConfiguration>

#include "core/dev_override.h"

namespace {

struct Store {
    bool loaded = false;
    int reads = 0;
    QList<QSslCertificate> system;
    QString devCaSetting;
    QList<QSslCertificate> all; // system + development CA
};

Store& store()
{
    static Store s;
    return s;
}

}

namespace TrustStore {

QList<QSslCertificate> defaultCaCertificates()
{
    Store& s = store();
    const QString setting = DevOverride::caFileSetting();
    if (!s.loaded) {
        s.system = QSslConfiguration::systemCaCertificates();
        ++s.reads;
        s.loaded = true;
        s.devCaSetting = setting;
        s.all = s.system + DevOverride::caCertificates();
    } else if (setting != s.devCaSetting) {
        s.devCaSetting = setting;
        s.all = s.system + DevOverride::caCertificates();
    }
    return s.all;
}

int systemStoreReads() { return store().reads; }

}
