#pragma once
// The CA certificates a TLS connection of the process trusts.
//
// By default these are the system's roots, which OpenSSL looks up in the system's
// certificate folders as a handshake needs them: nothing is read at start, and each
// connection's store holds only the roots it met. Explicit CAs (the development CA the
// override names, and a client's own) are trusted in their place. Qt stops looking roots up
// on demand as soon as a configuration is given any list, and reading the whole system store
// to go with it costs some 400 ms and puts ~300 certificates into every connection's store.
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace TrustStore {

// The development CA (if the override names one) followed by `extra`; empty when a
// connection should trust the system's roots. The development CA's file is read again only
// when its setting changes.
QList<QSslCertificate> explicitCas(const QList<QSslCertificate>& extra = {});

// Makes `config` trust explicitCas(extra), or leaves it to the system's roots when that is
// empty. `config` starts from QSslConfiguration::defaultConfiguration().
void apply(QSslConfiguration& config, const QList<QSslCertificate>& extra = {});

}
