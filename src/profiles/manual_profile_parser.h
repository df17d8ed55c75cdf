#pragma once
// Turns a pasted sing-box configuration or a "vless://" link into a complete sing-box
// configuration text and a suggested name.
#include <QCoroTask>
#include <QString>
#include <optional>
#include <stdexcept>

struct ParsedProfile {
    QString config;              // sing-box configuration text
    std::optional<QString> name; // suggested name
};

// The one error of the parser; code is one of "empty", "invalid_json", "invalid_uri",
// "invalid_uuid", "invalid_name", "missing_parameter", "unsupported_transport",
// "unsupported_security", "unsupported_flow", "unsupported_encryption", "unsupported_fingerprint", "unknown_format",
// "uri_format_pending", "subscription_needs_async", "sub_fetch_failed", "sub_invalid_response".
// detail names what was refused, as "parameter=value" (or the missing parameter's name); for
// "sub_invalid_response" it is the first refusal of a link in the answer, as "code: detail".
class ProfileParseError : public std::runtime_error {
public:
    explicit ProfileParseError(const QString& code, const QString& detail = {});
    QString code() const { return m_code; }
    QString detail() const { return m_detail; }

private:
    QString m_code;
    QString m_detail;
};

class HttpClient;

class ManualProfileParser {
public:
    // Parses a configuration or link, or fetches an "http(s)://" subscription address and
    // parses what it serves; fails with ProfileParseError.
    static QCoro::Task<ParsedProfile> parseAsync(QString input);

    // Synchronous parse of a configuration or link; throws ProfileParseError.
    static ParsedProfile parse(const QString& input);

    // A sing-box configuration object with an "outbounds" array; the text is kept as given.
    static ParsedProfile _parseJson(const QString& text);
    // A "vless://" link, built into a complete TUN configuration. A link the configuration
    // cannot carry (transport, security, flow, encryption, fingerprint) or whose id is not a UUID is
    // refused rather than built into one that cannot connect.
    static ParsedProfile _parseVless(const QString& link);

    // Fetches a subscription (12 s send and receive limits) and takes the first usable
    // configuration of its answer: a JSON configuration, or lines of links, plain or in
    // base64. Lines that do not parse (or are not UTF-8) are skipped.
    static QCoro::Task<ParsedProfile> _parseSubscription(QString address, HttpClient& client);

    // Public DNS resolver that vless configurations query through the proxy.
    static const char* const kRemoteDnsServer;
};
