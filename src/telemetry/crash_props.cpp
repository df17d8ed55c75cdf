#include "telemetry/crash_props.h"

#include <QDebug>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>

#include "backend/device_headers.h"
#include "platform/platform.h"
#include "windows/windows_admin.h"
#include "core/swallowed.h"

namespace {

const QString kAsyncGap = QStringLiteral("<asynchronous suspension>");
constexpr int kFramesMaxChars = 600;
constexpr int kFramesMaxCount = 8;
constexpr int kMessageMaxChars = 200;

QStringList stackLines(const QString& stack)
{
    QString text = stack;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text.split(QLatin1Char('\n'));
}

bool isFrameLine(const QString& trimmed) { return !trimmed.isEmpty() && trimmed != kAsyncGap; }

std::optional<QString> headerValue(const QByteArray& name)
{
    const HttpHeaders headers = DeviceHeaders::headers();
    if (!headers.contains(name)) return std::nullopt;
    const QString value = headers.value(name);
    if (value.isEmpty()) return std::nullopt;
    return value;
}

QString envValue(const QHash<QString, QString>& environment, const QString& name)
{
    for (auto it = environment.begin(); it != environment.end(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    return {};
}

QString normalisedPath(const QString& path)
{
    QString p = path.toLower();
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p;
}

bool folderContains(const QString& folder, const QString& normalisedExe)
{
    QString f = normalisedPath(folder.trimmed());
    if (f.isEmpty()) return false;
    if (!f.endsWith(QLatin1Char('\\'))) f += QLatin1Char('\\');
    return normalisedExe.startsWith(f);
}

}

quint32 crashDigest(const QString& message, const std::optional<QString>& stack)
{
    static const QRegularExpression lineColumn(QStringLiteral(":\\d+:\\d+"));
    QString text = message;
    if (stack) {
        const QStringList lines = stackLines(*stack);
        for (qsizetype i = 0; i < std::min<qsizetype>(3, lines.size()); ++i) {
            QString line = lines.at(i);
            line.remove(lineColumn);
            if (!line.trimmed().isEmpty()) text += QLatin1Char('\n') + line;
        }
    }
    quint32 hash = 2166136261u;
    for (const char byte : text.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash;
}

QString crashExceptionType(const QString& message)
{
    static const QRegularExpression word(QStringLiteral("^\\s*(_?[A-Z][A-Za-z0-9_]*)"));
    const QRegularExpressionMatch m = word.match(message);
    if (m.hasMatch()) {
        const QString name = m.captured(1);
        if (name.endsWith(QLatin1String("Exception")) || name.endsWith(QLatin1String("Error"))) return name;
    }
    return QStringLiteral("unclassified");
}

std::optional<QString> crashFrames(const std::optional<QString>& stack, const RedactionContext& redaction)
{
    if (!stack) return std::nullopt;
    static const QRegularExpression frameNumber(QStringLiteral("^#\\d+\\s*"));
    QStringList kept;
    qsizetype total = 0;
    for (const QString& raw : stackLines(*stack)) {
        const QString line = raw.trimmed();
        if (!isFrameLine(line)) continue;
        QString frame = line;
        frame.remove(frameNumber);
        frame = redactFrame(frame, redaction);
        if (kept.isEmpty() && frame.size() > kFramesMaxChars) {
            kept << frame.left(kFramesMaxChars - 1) + QStringLiteral("…");
            break;
        }
        const qsizetype cost = frame.size() + (kept.isEmpty() ? 0 : 1);
        if (total + cost > kFramesMaxChars) break;
        total += cost;
        kept << frame;
        if (kept.size() == kFramesMaxCount) break;
    }
    if (kept.isEmpty()) return std::nullopt;
    return kept.join(QLatin1Char('\n'));
}

std::optional<QString> crashLib(const std::optional<QString>& stack)
{
    if (!stack) return std::nullopt;
    static const QRegularExpression package(QStringLiteral("package:([A-Za-z0-9_]+)/"));
    static const QRegularExpression runtime(
        QStringLiteral("(^|[\\s/\\\\(])(libc\\.so|libstdc\\+\\+|libc\\+\\+|libgcc_s|ucrtbase|vcruntime|msvcp)"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString& raw : stackLines(*stack)) {
        const QString line = raw.trimmed();
        if (!isFrameLine(line)) continue;
        const QRegularExpressionMatch m = package.match(line);
        if (m.hasMatch()) return m.captured(1);
        if (runtime.match(line).hasMatch()) return kCrashLibRuntime;
        return std::nullopt;
    }
    return std::nullopt;
}

QString installScopeOf(const QString& exePath, const QHash<QString, QString>& environment)
{
    const QString exe = normalisedPath(exePath);
    const QString local = envValue(environment, QStringLiteral("LOCALAPPDATA"));
    if (!local.trimmed().isEmpty() && folderContains(local.trimmed() + QStringLiteral("\\Programs"), exe))
        return QStringLiteral("user");
    for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        if (folderContains(envValue(environment, QLatin1String(name)), exe)) return QStringLiteral("all");
    }
    return QStringLiteral("other");
}

const CrashEnvironment& CrashEnvironment::of()
{
    static const CrashEnvironment environment = [] {
        CrashEnvironment e;
        try {
            e.isAdmin = WindowsAdmin::isElevated();
        } catch (...) {
            qDebug().noquote() << QStringLiteral("telemetry_extended: права не прочитаны: ") + errorText(std::current_exception());
        }
        QHash<QString, QString> env;
        const QProcessEnvironment process = QProcessEnvironment::systemEnvironment();
        for (const QString& key : process.keys()) env.insert(key, process.value(key));
        try {
            e.installScope = installScopeOf(platform::executablePath(), env);
        } catch (...) {
            qDebug().noquote() << QStringLiteral("telemetry_extended: место установки не прочитано: ") +
                                      errorText(std::current_exception());
        }
        std::optional<QString> host;
        try {
            const QString name = QSysInfo::machineHostName();
            if (!name.isEmpty()) host = name;
        } catch (...) {
            qDebug().noquote() << QStringLiteral("telemetry_extended: имя компьютера не прочитано: ") +
                                      errorText(std::current_exception());
        }
        e.privateNames = machinePrivateNames(env, host);
        return e;
    }();
    return environment;
}

Json crashPropsExtended(const RedactionContext& redaction, const QString& message,
                        const std::optional<QString>& installScope, std::optional<bool> isAdmin,
                        const std::optional<QString>& osBuild, const std::optional<QString>& stack)
{
    Json props = Json::object();
    props["exc"] = toStd(crashExceptionType(message));
    if (const std::optional<QString> frames = crashFrames(stack, redaction)) props["frames"] = toStd(*frames);
    props["msg"] = toStd(redactErrorDetail(message, redaction, kMessageMaxChars));
    if (const std::optional<QString> lib = crashLib(stack)) props["lib"] = toStd(*lib);
    if (osBuild) props["os_build"] = toStd(*osBuild);
    if (isAdmin) props["is_admin"] = *isAdmin;
    if (installScope) props["install_scope"] = toStd(*installScope);
    return props;
}

Json crashPropsExtendedHere(const QString& message, const std::optional<QString>& stack)
{
    const CrashEnvironment& env = CrashEnvironment::of();
    return crashPropsExtended(env.redaction(), message, env.installScope, env.isAdmin, headerValue("X-OS-Version"),
                              stack);
}

Json crashProps(const QString& message, const QString& type, const std::optional<QString>& stack)
{
    Json props = Json::object();
    props["type"] = toStd(type);
    if (const std::optional<QString> version = headerValue("X-App-Version")) props["version"] = toStd(*version);
    props["digest"] = crashDigest(message, stack);
    const Json extended = crashPropsExtendedHere(message, stack);
    for (const auto& [key, value] : extended.items()) props[key] = value;
    return props;
}
