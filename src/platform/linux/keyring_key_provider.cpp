// Store key in the Secret Service keyring through QtKeychain; a key file readable only
// by the user when no keyring answers. The store records which one holds its key, so a
// later start never silently makes a new key.
#include <QCoroSignal>
#include <chrono>
#include <qt6keychain/keychain.h>

#include <botan/system_rng.h>

#include "platform/sealed_file_store.h"

namespace {
constexpr auto kService = "Trevalune";
constexpr auto kEntry = "secure-store-key";
// The limit holds for each job on its own: a read followed by a write can take up to twice this,
// 10 seconds.
constexpr int kJobTimeoutMs = 5000;

// True means only that the job finished, not that it succeeded, so the caller must still look at
// job.error(). False means the wait ran out.
template<typename JobT>
QCoro::Task<bool> runJob(JobT& job)
{
    // The jobs are local objects of the calling coroutine; one that deleted itself on finishing
    // would be destroyed twice.
    job.setAutoDelete(false);
    bool finishedAtOnce = false;
    // A job may emit finished inside start(). Waiting for the signal afterwards would then miss it
    // and sit out the whole timeout.
    auto c = QObject::connect(&job, &QKeychain::Job::finished, [&finishedAtOnce]() { finishedAtOnce = true; });
    job.start();
    QObject::disconnect(c);
    if (finishedAtOnce) co_return true;
    const auto result = co_await qCoro(&job, &QKeychain::Job::finished, std::chrono::milliseconds(kJobTimeoutMs));
    co_return result.has_value();
}

class KeyringKeyProvider final : public StoreKeyProvider {
public:
    explicit KeyringKeyProvider(QString keyFilePath) : m_file(std::move(keyFilePath)) {}

    QCoro::Task<QByteArray> key(const QString& preferred, QString* used) override
    {
        if (preferred == QLatin1String("file") || qEnvironmentVariable("TREVALUNE_KEYRING") == QLatin1String("0"))
            co_return co_await m_file.key(preferred, used);

        QKeychain::ReadPasswordJob reader{QString::fromLatin1(kService)};
        reader.setKey(QLatin1String(kEntry));
        reader.setInsecureFallback(false);
        const bool done = co_await runJob(reader);
        if (done && reader.error() == QKeychain::NoError) {
            const QByteArray key = QByteArray::fromBase64(reader.binaryData());
            // An entry of any other length is not used as a key and not overwritten either: the
            // error is NoError, so the creating branch below is skipped.
            if (key.size() == 32) {
                if (used) *used = QStringLiteral("keyring");
                co_return key;
            }
        }
        // Data sealed with the keyring's key cannot be opened with another, so here neither a new
        // key nor the key file may take its place.
        if (preferred == QLatin1String("keyring"))
            throw StoreError("secure store: the keyring that holds the store key does not answer");
        // Only a clear "no such entry" allows a new key. After a timeout or another error an entry
        // may still exist, and writing would replace it.
        if (done && reader.error() == QKeychain::EntryNotFound) {
            QByteArray key(32, Qt::Uninitialized);
            Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(key.data()), 32);
            QKeychain::WritePasswordJob writer{QString::fromLatin1(kService)};
            writer.setKey(QLatin1String(kEntry));
            writer.setInsecureFallback(false);
            writer.setBinaryData(key.toBase64());
            const bool written = co_await runJob(writer);
            if (written && writer.error() == QKeychain::NoError) {
                if (used) *used = QStringLiteral("keyring");
                co_return key;
            }
        }
        // Reached also when the new key could not be written; that key is dropped and the file
        // provider supplies one.
        co_return co_await m_file.key(preferred, used);
    }

    QString keyFilePath() const override { return m_file.keyFilePath(); }

private:
    KeyFileProvider m_file;
};
}

std::unique_ptr<StoreKeyProvider> makePlatformKeyProvider(const QString& keyFilePath)
{
    return std::make_unique<KeyringKeyProvider>(keyFilePath);
}
