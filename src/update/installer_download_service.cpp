/*
 * Downloads an update installer, checks its SHA-256 and starts it silently. run() tries the
 * candidate addresses in order; _download() puts each file into a fresh private folder, and the
 * first file with the expected digest goes to _launch(), which hashes it again through the handle
 * it keeps open for the start. In watched mode the exit code is awaited for a limited time, so an
 * installer that gives up early is reported as an error. The methods are coroutines, so the
 * service may be destroyed during a wait; folders left behind are removed by a later download.
 */
#include "update/installer_download_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <coroutine>

#include "platform/platform.h"
#include "core/async.h"
#include "core/gate.h"
#include "core/dev_override.h"
#include "core/swallowed.h"

namespace {

// Carries a path or address as text into swallowed(). When _download() throws it, run() ends with
// the "unexpected" error and tries no further host.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The SHA-256 of what the device reads from its current position, as lower-case hex.
std::optional<QString> sha256Hex(QIODevice& device)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads to the end of the device, so the caller has to pass one that is freshly opened; a
    // second call on it would hash nothing but the rest.
    if (!hash.addData(&device)) return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// None when the file cannot be opened. None equals no digest, so run() treats an unreadable file
// as a mismatch.
std::optional<QString> sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return sha256Hex(f);
}

// A folder that is already gone counts as removed, so callers log only real leftovers.
bool removeFolder(const QString& folder) { return !QFileInfo::exists(folder) || QDir(folder).removeRecursively(); }

// Swaps the host and keeps the path and query. An address that cannot be parsed or has no host
// gives an empty string, which candidateUrls() skips.
QString withHost(const QString& address, const QString& host)
{
    QUrl url(address);
    if (!url.isValid() || url.host().isEmpty()) return {};
    url.setHost(host);
    return url.toString();
}

}

// Shared by the process's finished handler and the waiting coroutine, whichever lives longer. An
// open gate with no exit code means that the time window ran out first.
struct InstallerDownloadService::ExitWatch {
    std::optional<int> exitCode;
    Gate ended;
};

namespace {

// The program path that starts exactly the file behind an open handle: a file put in its
// place after the handle was opened is never the one started.
QString programOf(const QFile& opened)
{
#ifdef Q_OS_LINUX
    return QStringLiteral("/proc/self/fd/%1").arg(opened.handle());
#else
    return opened.fileName();
#endif
}

}

QString installerErrorKindName(InstallerErrorKind kind)
{
    switch (kind) {
    case InstallerErrorKind::downloadFailed: return QStringLiteral("downloadFailed");
    case InstallerErrorKind::sha256Mismatch: return QStringLiteral("sha256Mismatch");
    case InstallerErrorKind::launchFailed: return QStringLiteral("launchFailed");
    case InstallerErrorKind::exitedEarly: return QStringLiteral("exitedEarly");
    case InstallerErrorKind::unexpected: break;
    }
    // Reached for "unexpected" and for a value outside the enum, so the function always returns a
    // name.
    return QStringLiteral("unexpected");
}

QString toString(InstallerErrorKind kind) { return QStringLiteral("InstallerErrorKind.") + installerErrorKindName(kind); }

// diskProblem changes only the text of downloadFailed, and exitCode is kept only for exitedEarly;
// other kinds ignore both.
InstallerError InstallerError::of(InstallerErrorKind kind, bool diskProblem, std::optional<int> exitCode)
{
    InstallerError e;
    e.kind = kind;
    switch (kind) {
    case InstallerErrorKind::downloadFailed:
        e.message = diskProblem ? QStringLiteral("Не хватает места на диске для обновления. Освободите место и попробуйте ещё раз.")
                                : QStringLiteral("Не удалось скачать обновление. Проверьте интернет.");
        break;
    case InstallerErrorKind::sha256Mismatch:
        e.message = QStringLiteral("Не удалось проверить целостность обновления. Попробуйте позже.");
        break;
    case InstallerErrorKind::launchFailed:
        e.message = QStringLiteral("Не удалось запустить установщик. Попробуйте ещё раз или скачайте с сайта.");
        break;
    case InstallerErrorKind::exitedEarly:
        e.message = QStringLiteral("Установка не началась. Попробуйте ещё раз или скачайте с сайта.");
        e.exitCode = exitCode;
        break;
    case InstallerErrorKind::unexpected:
        e.message = QStringLiteral("Не удалось обновиться. Попробуйте позже.");
        break;
    }
    return e;
}

InstallerHosts InstallerHosts::builtIn()
{
    InstallerHosts h;
    h.trusted = {QStringLiteral("trevalune.app"), QStringLiteral("www.trevalune.app"), QStringLiteral("get.trevalune.app")};
    h.fallbacks = {QStringLiteral("get.trevalune.app"), QStringLiteral("trevalune.app")};
    const QStringList dev = DevOverride::backendBases();
    if (!dev.isEmpty()) {
        // Development hosts replace the built-in fallbacks but are added to the trusted list, so
        // the regular hosts stay accepted.
        h.fallbacks.clear();
        for (const QString& base : dev) {
            const QString host = QUrl(base).host().toLower();
            if (host.isEmpty()) continue;
            if (!h.trusted.contains(host)) h.trusted << host;
            // At most two fallbacks. With hosts a, b, a, c all three become trusted, while only a
            // and b become fallbacks.
            if (!h.fallbacks.contains(host) && h.fallbacks.size() < 2) h.fallbacks << host;
        }
    }
    return h;
}

// The host has to equal a listed name; a subdomain of a listed host does not pass unless it is
// listed itself.
bool InstallerHosts::trusts(const QUrl& url) const
{
    return url.isValid() && url.scheme() == QLatin1String("https") && trusted.contains(url.host().toLower());
}

InstallerDownloadService::InstallerDownloadService(Clock& clock, HttpClientOptions clientOptions, InstallerHosts hosts,
                                                   QObject* parent)
    : QObject(parent), m_clock(clock), m_client(std::make_unique<HttpClient>(std::move(clientOptions), clock)),
      m_hosts(std::move(hosts))
{
}

InstallerDownloadService::~InstallerDownloadService() = default;

HttpClientOptions InstallerDownloadService::defaultClientOptions()
{
    HttpClientOptions o;
    o.connectTimeoutMs = 7000;
    o.receiveTimeoutMs = 20000;
    // An error status ends as a failed download, so an error page is not saved as an installer.
    o.validateStatus = statusSuccessOnly();
    o.responseType = ResponseType::bytes;
    return o;
}

QString InstallerDownloadService::tempFolder() const { return m_tempFolder.isEmpty() ? QDir::tempPath() : m_tempFolder; }

// Decides what cleanStaleUpdateFolders() may delete. It has to match the names _download() builds
// from its prefix and 8 random bytes, which are 16 hex digits; if the two drift apart, old folders
// stay.
bool InstallerDownloadService::isDownloadFolderName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^trevalune-update-[0-9a-f]{16}$"));
    return re.match(name).hasMatch();
}

// Builds the order of attempts: the host that worked last time, the mirrors, the given address,
// then the same path on the fallback hosts. The trust check comes after the list is complete, so
// it covers the remembered host and the mirrors too.
QStringList InstallerDownloadService::candidateUrls(const QString& installerUrl, const QStringList& mirrors,
                                                    const std::optional<QString>& lastWorkingHost,
                                                    const InstallerHosts& hosts)
{
    QStringList wanted;
    if (lastWorkingHost && !lastWorkingHost->isEmpty()) {
        const QUrl url(installerUrl);
        // When the remembered host is already the one in the address, the address is used as
        // given; otherwise only its host is replaced.
        wanted << (url.host().compare(*lastWorkingHost, Qt::CaseInsensitive) == 0 ? installerUrl
                                                                                   : withHost(installerUrl, *lastWorkingHost));
    }
    for (const QString& m : mirrors)
        if (!m.isEmpty()) wanted << m;
    if (!installerUrl.isEmpty()) wanted << installerUrl;
    for (const QString& host : hosts.fallbacks) wanted << withHost(installerUrl, host);

    QStringList out;
    for (const QString& given : wanted) {
        if (given.isEmpty()) continue;
        const QUrl url(given);
        if (!hosts.trusts(url)) {
            swallowed(QStringLiteral("обновление: адрес установщика не наш"), StateError(given.toStdString()));
            continue;
        }
        // The parsed form: host names in lower case, so one address is one candidate.
        const QString address = url.toString();
        // The first occurrence wins, so the remembered host keeps its place at the front and a
        // host is not tried twice with the same address.
        if (!out.contains(address)) out << address;
    }
    return out;
}

bool InstallerDownloadService::installNeedsAdmin()
{
    // Tested by really creating a file beside the executable, once per process; a later change of
    // the folder's rights is not noticed.
    static const bool answer = []() {
        const QString probe = platform::joinPath(QFileInfo(platform::executablePath()).absolutePath(),
                                                 QStringLiteral(".trv-update-probe"));
        QFile f(probe);
        if (!f.open(QIODevice::WriteOnly)) return true;
        f.close();
        // A probe that can be created but not deleted also means yes, since an update has to
        // replace files there.
        return !f.remove();
    }();
    return answer;
}

// Deletes download folders of earlier runs and returns how many went. A folder that resists is
// logged and skipped, so cleaning does not stop the download that called it.
QCoro::Task<int> InstallerDownloadService::cleanStaleUpdateFolders(QString folder, Clock& clock)
{
    // Gives control back to the event loop before the file system work starts. The folder is
    // passed by value because the coroutine outlives the caller's expression.
    co_await nextTurn();
    const QDateTime cutOff = clock.nowUtc().addSecs(-kStaleFolderAgeSeconds);
    QDir dir(folder);
    if (!dir.exists()) {
        swallowed(QStringLiteral("обновление: не перечислилась временная папка"), StateError(folder.toStdString()));
        co_return 0;
    }
    int removed = 0;
    // Symbolic links are left out, so a link with a matching name is not followed into a foreign
    // folder.
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (!isDownloadFolderName(entry.fileName())) continue;
        // The age limit keeps folders of a download or installer that may still be in use.
        if (entry.lastModified().toUTC() > cutOff) continue;
        if (QDir(entry.absoluteFilePath()).removeRecursively()) {
            ++removed;
        } else {
            swallowed(QStringLiteral("обновление: не удалилась старая папка загрузки"),
                      StateError(entry.absoluteFilePath().toStdString()));
        }
    }
    co_return removed;
}

// Returns none on success and an error otherwise; exceptions end as "unexpected" and do not leave
// the coroutine.
QCoro::Task<std::optional<InstallerError>> InstallerDownloadService::run(InstallerRunOptions options)
{
    QPointer self(this);
    std::exception_ptr error;
    try {
        const QStringList candidates = candidateUrls(options.installerUrl, options.mirrors, options.lastWorkingHost, m_hosts);
        // Published digests may have upper-case letters or spaces around them, while sha256Hex()
        // gives lower case. An empty digest matches no file.
        const QString expected = options.expectedSha256.trimmed().toLower();
        std::optional<Downloaded> verified;
        QString host;
        int mismatches = 0;
        for (int i = 0; i < candidates.size(); ++i) {
            const QString& address = candidates.at(i);
            qDebug().noquote() << "InstallerDownloadService.run: trying " + address;
            // Resets the shown progress to zero for each candidate and passes its index.
            if (options.onStatus) options.onStatus(DownloadStatus{0, 0, 0, i});
            std::optional<Downloaded> file = co_await _download(address, i, options.onStatus);
            // The service is gone: neither its members nor another download may be used.
            if (!self) co_return InstallerError::of(InstallerErrorKind::unexpected);
            if (!file) continue;
            // A stale copy on one host is that host failing: the next one may have the right file.
            if (sha256OfFile(file->file) != expected || expected.isEmpty()) {
                ++mismatches;
                qDebug().noquote() << "InstallerDownloadService.run: digest mismatch from " + address;
                if (!removeFolder(file->folder))
                    swallowed(QStringLiteral("обновление: не удалился файл с несовпавшей суммой"),
                              StateError(file->folder.toStdString()));
                // The wrong file is removed at once, so several bad hosts do not fill the disk
                // with copies.
                continue;
            }
            verified = std::move(file);
            host = QUrl(address).host();
            break;
        }
        if (!verified) {
            // A digest error is reported only when every candidate delivered a wrong file. With
            // three candidates, three mismatches give sha256Mismatch, but two mismatches and one
            // failed transfer give downloadFailed. An empty list also gives downloadFailed.
            if (mismatches > 0 && mismatches == candidates.size())
                co_return InstallerError::of(InstallerErrorKind::sha256Mismatch);
            co_return InstallerError::of(InstallerErrorKind::downloadFailed, m_diskProblem);
        }
        if (!host.isEmpty() && options.onWorkingHost) {
            // Remembering the host only helps the next run, so a throwing callback must not stop
            // an installer that is already verified.
            try {
                options.onWorkingHost(host);
            } catch (...) {
                swallowed(QStringLiteral("обновление: рабочий адрес установщика не запомнился"), std::current_exception());
            }
        }
        std::optional<InstallerError> launched = co_await _launch(std::move(*verified), std::move(options));
        co_return launched;
    } catch (...) {
        error = std::current_exception();
    }
    qDebug().noquote() << "InstallerDownloadService.run threw: " + errorText(error);
    co_return InstallerError::of(InstallerErrorKind::unexpected);
}

// Fetches one address into a new folder. None means this host failed and run() may go on to the
// next; on success the caller takes over the folder and has to remove it if the file is not used.
QCoro::Task<std::optional<InstallerDownloadService::Downloaded>>
InstallerDownloadService::_download(QString address, int attempt, std::function<void(const DownloadStatus&)> onStatus)
{
    QPointer self(this);
    const QString temp = tempFolder();
    co_await cleanStaleUpdateFolders(temp, m_clock);
    if (!self) co_return std::nullopt;

    // A fresh folder only this user may enter: nobody else can put a file in place of ours.
    QString name;
    const QByteArray random = [] {
        QByteArray b(8, Qt::Uninitialized);
        QRandomGenerator::system()->generate(b.begin(), b.end());
        return b;
    }();
    name = QLatin1String(kFolderPrefix) + QString::fromLatin1(random.toHex());
    if (!QDir().mkpath(temp)) throw StateError("cannot create the temporary folder " + temp.toStdString());
    const QString folder = QDir(temp).filePath(name);
    // mkdir() fails if the name exists, so a folder prepared by somebody else is never used. The
    // rights are set at creation, which leaves no moment when others could enter.
    if (!QDir(temp).mkdir(name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw StateError("cannot create the download folder " + folder.toStdString());
    const QString file = QDir(folder).filePath(QLatin1String(kFileName));

    HttpRequest request;
    request.path = address;
    request.responseType = ResponseType::bytes;
    // The client's receive time-out ends an answer that makes no progress; the stall timer
    // below watches the whole attempt as well.
    request.maxBodyBytes = m_maxInstallerBytes;
    // Taken before the request is moved into the client; the copy lets the stall timer cancel the
    // running transfer.
    CancelToken cancel = request.cancelToken;
    auto stall = m_clock.createTimer([cancel]() mutable { cancel.cancel(QStringLiteral("stalled: no bytes received for 30 s")); },
                                     true);
    ClockTimer* stallTimer = stall.get();
    // Started before the request, so a server that never sends a first byte is cut off too.
    stall->start(kStallMs);
    request.onReceiveProgress = [stallTimer, onStatus, attempt](qint64 received, qint64 total) {
        // Each progress report restarts the countdown, so a slow transfer goes on as long as bytes
        // arrive. The raw pointer holds because the timer lives in this coroutine's frame until
        // the download has ended.
        stallTimer->start(kStallMs);
        // Without a known total there is no fraction to report. The clamp keeps it within 0 and 1
        // if more bytes arrive than announced.
        if (total > 0 && onStatus)
            onStatus(DownloadStatus{std::clamp(double(received) / double(total), 0.0, 1.0), received, total, attempt});
    };

    std::exception_ptr failure;
    try {
        co_await m_client->download(std::move(request), file);
    } catch (...) {
        // Only stored here, because co_await is not allowed inside a catch block and the timer has
        // to be stopped on both paths.
        failure = std::current_exception();
    }
    stall->stop();
    if (!self) co_return std::nullopt;
    if (!failure) {
        // The owner's execute right is needed on Linux, where a downloaded file is not executable
        // by default.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        co_return Downloaded{folder, file};
    }
    bool disk = false;
    try {
        std::rethrow_exception(failure);
    } catch (const FileSystemError&) {
        disk = true;
    } catch (const HttpError& e) {
        // A write error can arrive wrapped in the client's HttpError, so the inner exception is
        // looked at as well. This selects the "no disk space" text in place of the "check the
        // internet" one.
        disk = e.innerAs<FileSystemError>() != nullptr;
    } catch (...) {
        // Any other failure: not the disk's; it is logged below.
    }
    qDebug().noquote() << "InstallerDownloadService._download(" + address + ") failed: " + errorText(failure);
    m_diskProblem = disk;
    if (!removeFolder(folder))
        swallowed(QStringLiteral("обновление: не удалилась папка недокачанного установщика"), StateError(folder.toStdString()));
    co_return std::nullopt;
}

// Starts the verified file. None means it was started and did not fail within the watched time;
// the folder stays, because the installer runs from it.
QCoro::Task<std::optional<InstallerError>> InstallerDownloadService::_launch(Downloaded downloaded, InstallerRunOptions options)
{
    // The second check reads the very handle the installer is then started from.
    QFile opened(downloaded.file);
    std::optional<QString> digest;
    if (opened.open(QIODevice::ReadOnly)) digest = sha256Hex(opened);
    // Covers both a file that cannot be opened and one that changed since the check in run().
    // Neither is started.
    if (!digest || *digest != options.expectedSha256.trimmed().toLower()) {
        opened.close();
        if (!removeFolder(downloaded.folder))
            swallowed(QStringLiteral("обновление: не удалился файл, подменённый после сверки"),
                      StateError(downloaded.folder.toStdString()));
        co_return InstallerError::of(InstallerErrorKind::sha256Mismatch);
    }
    const QString program = programOf(opened);

    // Without watching, the installer is detached and only a failed start can be reported;
    // extraArgs and the launch callbacks belong to the watched branch.
    if (!options.watchExit) {
        QProcess process;
        process.setProgram(program);
        process.setArguments({QStringLiteral("/SILENT")});
        process.setWorkingDirectory(downloaded.folder);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached()) {
            qDebug().noquote() << "InstallerDownloadService._launchSilent(" + downloaded.file + ") failed: " +
                                      process.errorString();
            co_return InstallerError::of(InstallerErrorKind::launchFailed);
        }
        co_return std::nullopt;
    }

    // Owned by the application and not by this service, so destroying the service does not end a
    // running installer.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments(QStringList{QStringLiteral("/SILENT")} + options.extraArgs);
    process->setWorkingDirectory(downloaded.folder);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The process object goes once the installer has ended, also after the window.
    auto watch = std::make_shared<ExitWatch>();
    QObject::connect(process, &QProcess::finished, process, [process, watch](int code, QProcess::ExitStatus status) {
        // A crash has no meaningful exit code. Using -1 keeps it apart from 0, so it is reported
        // as exitedEarly.
        watch->exitCode = status == QProcess::CrashExit ? -1 : code;
        watch->ended.open();
        // Deferred, since deleting the process inside its own signal handler would destroy the
        // sender.
        process->deleteLater();
    });

    Gate started;
    bool failedToStart = false;
    // Context object for the two handlers below, which refer to local variables. Destroying it
    // disconnects them before those variables go.
    auto guard = std::make_unique<QObject>();
    QObject::connect(process, &QProcess::started, guard.get(), [&started]() { started.open(); });
    QObject::connect(process, &QProcess::errorOccurred, guard.get(), [&](QProcess::ProcessError e) {
        // Other errors, such as a crash, come after the start and are reported through finished;
        // only this one has to open the gate.
        if (e == QProcess::FailedToStart) {
            failedToStart = true;
            started.open();
        }
    });
    RealWork starting = m_clock.beginRealWork();
    process->start();
    co_await started;
    starting.release();
    // On Linux the program path goes through this handle, so it may be closed only after the start
    // is settled.
    opened.close();
    if (failedToStart) {
        qDebug().noquote() << "InstallerDownloadService._launchWatched(" + downloaded.file + ") failed: " +
                                  process->errorString();
        guard.reset();
        // finished is not emitted for a process that never started, so the handler above would not
        // free it.
        process->deleteLater();
        co_return InstallerError::of(InstallerErrorKind::launchFailed);
    }
    if (options.onLaunched) options.onLaunched();
    const std::optional<int> code = co_await waitEarlyExit(watch, m_clock);
    guard.reset();
    if (!code) co_return std::nullopt; // still running: it is installing
    // Ending with 0 inside the window is a success and gets its own callback; any other code
    // becomes the error. For example, 2 gives exitedEarly with exit code 2.
    if (*code == 0) {
        if (options.onFinishedInWindow) options.onFinishedInWindow();
        co_return std::nullopt;
    }
    co_return InstallerError::of(InstallerErrorKind::exitedEarly, false, *code);
}

// Waits for whichever comes first, the installer's end or the end of the window, since both open
// the same gate.
QCoro::Task<std::optional<int>> InstallerDownloadService::waitEarlyExit(std::shared_ptr<ExitWatch> watch, Clock& clock)
{
    auto window = clock.createTimer([watch]() { watch->ended.open(); }, true);
    window->start(kWatchWindowMs);
    co_await watch->ended;
    // Drops the timer along with its hold on the watch. If the installer ends later, the finished
    // handler still has its own.
    window.reset();
    // Set only by the finished handler, so it is none when the window closed first.
    co_return watch->exitCode;
}
