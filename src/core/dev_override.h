#pragma once
// The development override: environment variables that point the client at the local
// backend (tools/devbackend), its certificate and its test signing key. Honoured only in
// builds compiled with TREVALUNE_DEV_OVERRIDE (CMake option, off by default; the demo and test
// scripts turn it on); other builds ignore them and every function below gives nothing.
//
//   TREVALUNE_DEV_BACKEND       comma-separated https base URLs, used in place of the built-in bases
//   TREVALUNE_DEV_CA            path of a PEM file; its certificates are trusted by every HTTP client
//   TREVALUNE_DEV_SIGNING_KEYS  comma-separated "keyId=base64" Ed25519 public keys (32 bytes each)
//                               for the signed-document verifier, e.g. "m1=…"
//   TREVALUNE_DEV_TRACE_URL     address of the IP-echo trace page
//   TREVALUNE_DEV_DEEPLINK_KEY  base64 Ed25519 public key (32 bytes) that verifies sign-in links
//   TREVALUNE_DEV_REPORT_ORIGINS three comma-separated https origins of the problem-report routes
//   TREVALUNE_DEV_DOH           comma-separated https DNS-over-HTTPS JSON query addresses
//   TREVALUNE_DEV_REPORT_SITE   "name:port" of the secure report route's site
//   TREVALUNE_DEV_SELFTEST_BASE https base of the network self-test pages (IP echo, resolver, speed)
//
// Values are read on every call. A bad value is left out with a warning, never guessed at.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

namespace DevOverride {

// Whether this build honours the variables at all.
bool compiledIn();
// Whether the build honours them and at least one is set.
bool active();
// The names of the variables that are set and honoured.
QStringList activeVariables();

// Cleaned https base URLs (trimmed, without a trailing slash); empty when unset.
QStringList backendBases();
// The certificates of the PEM file; empty when unset or unreadable.
QList<QSslCertificate> caCertificates();
// The PEM file setting as given (trimmed), without reading the file.
QString caFileSetting();
// Key id -> 32-byte Ed25519 public key; empty when unset.
QMap<QString, QByteArray> signingKeys();
// The trace page address, or an empty text.
QString traceUrl();
// The 32-byte sign-in link verifying key; empty when unset or malformed.
QByteArray deeplinkKey();
// The problem-report origins and DNS-over-HTTPS resolvers (cleaned https URLs); empty when unset.
QStringList reportOrigins();
QStringList dohResolvers();
// The secure report route's site name and port; empty name when unset or malformed.
struct Site {
    QString name;
    quint16 port = 443;
};
Site reportSite();
// Base of the self-test pages (cleaned https URL); empty when unset.
QString selfTestBase();

}
