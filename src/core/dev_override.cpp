#include "core/dev_override.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

namespace {

const char* const kVariables[] = {"TREVALUNE_DEV_BACKEND", "TREVALUNE_DEV_CA", "TREVALUNE_DEV_SIGNING_KEYS",
                                  "TREVALUNE_DEV_TRACE_URL", "TREVALUNE_DEV_DEEPLINK_KEY",
                                  "TREVALUNE_DEV_REPORT_ORIGINS", "TREVALUNE_DEV_DOH", "TREVALUNE_DEV_REPORT_SITE",
                                  "TREVALUNE_DEV_SELFTEST_BASE"};

QString variable(const char* name)
{
#ifdef TREVALUNE_DEV_OVERRIDE
    return qEnvironmentVariable(name).trimmed();
#else
    Q_UNUSED(name);
    return {};
#endif
}

QString cleanHttpsUrl(const char* variableName, QString text)
{
    text = text.trimmed();
    if (text.isEmpty()) return {};
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        qWarning().noquote() << QString::fromLatin1(variableName) + QStringLiteral(": not an https address, ignored:") << text;
        return {};
    }
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

}

namespace DevOverride {

bool compiledIn()
{
#ifdef TREVALUNE_DEV_OVERRIDE
    return true;
#else
    return false;
#endif
}

bool active() { return !activeVariables().isEmpty(); }

QStringList activeVariables()
{
    QStringList names;
    for (const char* name : kVariables)
        if (!variable(name).isEmpty()) names << QString::fromLatin1(name);
    return names;
}

static QStringList httpsList(const char* name)
{
    QStringList bases;
    for (const QString& part : variable(name).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString url = cleanHttpsUrl(name, part);
        if (!url.isEmpty() && !bases.contains(url)) bases << url;
    }
    return bases;
}

QStringList backendBases() { return httpsList("TREVALUNE_DEV_BACKEND"); }
QStringList reportOrigins() { return httpsList("TREVALUNE_DEV_REPORT_ORIGINS"); }
QStringList dohResolvers() { return httpsList("TREVALUNE_DEV_DOH"); }
QString selfTestBase() { return cleanHttpsUrl("TREVALUNE_DEV_SELFTEST_BASE", variable("TREVALUNE_DEV_SELFTEST_BASE")); }

Site reportSite()
{
    const QString text = variable("TREVALUNE_DEV_REPORT_SITE");
    if (text.isEmpty()) return {};
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    const QString name = colon > 0 ? text.left(colon) : text;
    bool ok = colon < 0;
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&ok) : 443;
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9.-]+$"));
    if (!ok || port == 0 || port > 65535 || !hostName.match(name).hasMatch()) {
        qWarning().noquote() << "TREVALUNE_DEV_REPORT_SITE: expected name:port, ignored:" << text;
        return {};
    }
    return {name, quint16(port)};
}

QString caFileSetting() { return variable("TREVALUNE_DEV_CA"); }

QList<QSslCertificate> caCertificates()
{
    const QString path = caFileSetting();
    if (path.isEmpty()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "TREVALUNE_DEV_CA: cannot read" << path << ":" << file.errorString();
        return {};
    }
    const auto certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certs.isEmpty()) qWarning().noquote() << "TREVALUNE_DEV_CA: no PEM certificate in" << path;
    return certs;
}

QMap<QString, QByteArray> signingKeys()
{
    QMap<QString, QByteArray> keys;
    for (const QString& entry : variable("TREVALUNE_DEV_SIGNING_KEYS").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        const QString id = eq > 0 ? entry.left(eq).trimmed() : QString();
        const auto decoded = QByteArray::fromBase64Encoding(entry.mid(eq + 1).trimmed().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (id.isEmpty() || !decoded || decoded.decoded.size() != 32) {
            qWarning().noquote() << "TREVALUNE_DEV_SIGNING_KEYS: entry ignored (expected id=base64 of 32 bytes):"
                                 << entry.trimmed();
            continue;
        }
        keys.insert(id, decoded.decoded);
    }
    return keys;
}

QString traceUrl()
{
    const QString text = variable("TREVALUNE_DEV_TRACE_URL");
    if (text.isEmpty()) return {};
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        qWarning().noquote() << "TREVALUNE_DEV_TRACE_URL: not an http(s) address, ignored:" << text;
        return {};
    }
    return text;
}

QByteArray deeplinkKey()
{
    const QString text = variable("TREVALUNE_DEV_DEEPLINK_KEY");
    if (text.isEmpty()) return {};
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32) {
        qWarning().noquote() << "TREVALUNE_DEV_DEEPLINK_KEY: ignored (expected base64 of 32 bytes)";
        return {};
    }
    return decoded.decoded;
}

}
