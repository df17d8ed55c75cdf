#pragma once
// The CA certificates every TLS connection of the process trusts by default: the system's
// store, read once on first use, and the development CA when the override allows it.
#include <QList>
#include <QSslCertificate>

namespace TrustStore {

// The system's CAs followed by the development CA (if any). The system store is read at
// the first call only; the development CA again only when its file setting changes.
QList<QSslCertificate> defaultCaCertificates();

// How often the system store has been read in this process.
int systemStoreReads();

}
