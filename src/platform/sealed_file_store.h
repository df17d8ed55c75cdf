#pragma once
// SecureStore kept in one file per user (mode 0600). Every value is sealed with
// ChaCha20-Poly1305 under a 256-bit store key, with its key name as associated data,
// so no value is ever on disk in clear text and values cannot be swapped between keys.
// Each write replaces the file atomically (temp file, flush, rename): a process killed
// mid-write leaves every earlier value readable. The file as last read or written is kept
// in memory (sealed as on disk) and read again only when the file on disk is another one.
#include <QByteArray>
#include <memory>

#include "platform/secure_store.h"

// Where the store key lives; on this machine the keyring (Secret Service) when one
// runs, else a key file readable only by the user.
class StoreKeyProvider {
public:
    virtual ~StoreKeyProvider() = default;
    // "keyring" or "file": recorded in the store so a later start asks the same place.
    virtual QCoro::Task<QByteArray> key(const QString& preferredSource, QString* usedSource) = 0;
    // The key file this provider reads or makes.
    virtual QString keyFilePath() const = 0;
};

class SealedFileStore final : public SecureStore {
public:
    SealedFileStore(QString filePath, std::unique_ptr<StoreKeyProvider> keys);
    ~SealedFileStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys() override;

    QString filePath() const { return m_path; }

    // Checks that the store file, its key and every value can be read. When one of them is
    // damaged, the store file and the key file are moved aside (renamed beside themselves,
    // never over an existing file) and the store starts empty. Gives the new names of the
    // files moved aside; empty when nothing was damaged. A store that does not answer now
    // (a keyring that is away) is not damage: its error reaches the caller.
    QCoro::Task<QStringList> setAsideIfDamaged();

    // The store of the signed-in user in its default place, with the platform's key provider.
    static std::unique_ptr<SealedFileStore> openDefault();

private:
    struct Doc;
    struct Stamp;
    struct Loaded;
    QCoro::Task<QByteArray> _storeKey(QString keySource);
    // The file's content, read again when the file changed since it was last read or written.
    Doc& _current();
    // Writes the content _current() gave, as changed since; on failure the next access reads
    // the file again.
    void _save();
    Doc _read() const;

    QString m_path;
    std::unique_ptr<Loaded> m_loaded;
    std::unique_ptr<StoreKeyProvider> m_keys;
    QByteArray m_key;
    QString m_keySource;
};

// Key file next to the store: 32 random bytes, base64, mode 0600.
class KeyFileProvider final : public StoreKeyProvider {
public:
    explicit KeyFileProvider(QString keyFilePath) : m_path(std::move(keyFilePath)) {}
    QCoro::Task<QByteArray> key(const QString& preferredSource, QString* usedSource) override;
    QString keyFilePath() const override { return m_path; }

private:
    QString m_path;
};

// The platform's default provider (keyring first, then the key file).
std::unique_ptr<StoreKeyProvider> makePlatformKeyProvider(const QString& keyFilePath);
