#pragma once
// Properties of the telemetry event "crash": where it was caught, a digest that groups
// crashes with the same cause, the exception type, the first frames and the message, both
// redacted, and the facts of the machine that can be read.
#include <QHash>
#include <QString>
#include <optional>

#include "privacy/report_redaction.h"
#include "core/json.h"

// "type" of errors nothing else caught, and of errors the UI engine reported.
inline const QString kCrashTypeUnhandled = QStringLiteral("zone_error");
inline const QString kCrashTypeUi = QStringLiteral("ui_error");
// "lib" of frames in the C and C++ runtime libraries.
inline const QString kCrashLibRuntime = QStringLiteral("runtime");

// Facts of this machine, read once per process.
struct CrashEnvironment {
    std::optional<bool> isAdmin;
    std::optional<QString> installScope; // "user", "all", "other"
    QStringList privateNames;

    RedactionContext redaction() const { return RedactionContext({}, privateNames); }
    static const CrashEnvironment& of();
};

// 32-bit FNV-1a over the UTF-8 bytes of the message and the first three stack lines with
// their line:column pairs removed.
quint32 crashDigest(const QString& message, const std::optional<QString>& stack);
// The message's first word when it names an exception or error class, else "unclassified".
QString crashExceptionType(const QString& message);
// Up to eight redacted frames, at most 600 characters in all; none without a frame.
std::optional<QString> crashFrames(const std::optional<QString>& stack, const RedactionContext& redaction);
// The code package of the first frame, the runtime word for the runtime's own libraries, or none.
std::optional<QString> crashLib(const std::optional<QString>& stack);
// "user" under LOCALAPPDATA\Programs, "all" under a Program Files folder, else "other".
QString installScopeOf(const QString& exePath, const QHash<QString, QString>& environment);

// "exc", "frames", "msg", "lib", "os_build", "is_admin", "install_scope", each when known.
Json crashPropsExtended(const RedactionContext& redaction, const QString& message,
                        const std::optional<QString>& installScope, std::optional<bool> isAdmin,
                        const std::optional<QString>& osBuild, const std::optional<QString>& stack);
// The same with this process's environment and the "X-OS-Version" device header.
Json crashPropsExtendedHere(const QString& message, const std::optional<QString>& stack);
// "type", "version" (the "X-App-Version" header, when known), "digest", then the extended ones.
Json crashProps(const QString& message, const QString& type, const std::optional<QString>& stack);
