/*
 * Draws each credential separately from one system generator and turns the raw bytes into text.
 */
#include "engines/local_inbound_auth.h"

#include <QByteArray>
#include <botan/system_rng.h>

namespace {

QString randomToken(Botan::RandomNumberGenerator& rng, int bytes)
{
    // Left unfilled because randomize overwrites all of it before it is read.
    QByteArray raw(bytes, Qt::Uninitialized);
    rng.randomize(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
    // Base64url output is pure ASCII, so fromLatin1 loses nothing.
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}

LocalInboundAuth LocalInboundAuth::random()
{
    Botan::System_RNG rng;
    LocalInboundAuth auth;
    auth.user = randomToken(rng, 9);
    auth.pass = randomToken(rng, 24);
    auth.secret = randomToken(rng, 24);
    return auth;
}
