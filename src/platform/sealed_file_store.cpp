/*
 * Seals text values one by one and keeps them in a JSON document that is rewritten whole on a
 * change. An access yields one event-loop turn, then takes the document from _current(), which
 * rereads the file when its stamp differs from the cached one; changes go into that cached
 * document and _save() puts them on disk. Any co_await lets another access replace the cached
 * document, so references into it must not be used across one. The store key comes from the key
 * provider and is cached with the source it came from. setAsideIfDamaged() checks the file on disk
 * rather than the cache.
 */
#include "platform/sealed_file_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <botan/aead.h>
#include <botan/system_rng.h>

#include "platform/platform.h"
#include "core/async.h"
#include "core/json.h"

namespace {
constexpr int kNonceSize = 12;
constexpr int kKeySize = 32;
// The store holds a few cached engine bundles besides small records.
constexpr qsizetype kStoreMaxBytes = 256 * 1024 * 1024;
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(out.data()), size_t(n));
    return out;
}

// The result is the nonce, the ciphertext and a 16-byte tag in one piece: a 5-byte value gives 12
// + 5 + 16 = 33 bytes, or 44 characters once in base64.
QByteArray seal(const QByteArray& key, const QString& name, const QString& value)
{
    auto aead = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
    aead->set_key(reinterpret_cast<const uint8_t*>(key.constData()), size_t(key.size()));
    const QByteArray ad = name.toUtf8();
    aead->set_associated_data(reinterpret_cast<const uint8_t*>(ad.constData()), size_t(ad.size()));
    // A fresh nonce for each call, because ChaCha20-Poly1305 loses its protection when one repeats
    // under the same key. Equal values therefore seal to different bytes.
    const QByteArray nonce = randomBytes(kNonceSize);
    aead->start(reinterpret_cast<const uint8_t*>(nonce.constData()), size_t(nonce.size()));
    const QByteArray plain = value.toUtf8();
    Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
    // Encrypts buf in place and appends the tag.
    aead->finish(buf);
    return nonce + QByteArray(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
}

// Reverses seal(). The name must be the one the value was sealed under, since it enters the tag: a
// value copied under another name fails here.
QString unseal(const QByteArray& key, const QString& name, const QByteArray& sealed)
{
    // 12 + 16 = 28 bytes is the sealed form of an empty text. The check must come first, as the
    // copy below starts kNonceSize bytes in.
    if (sealed.size() < kNonceSize + 16) throw StoreDamagedError("secure store: value is truncated");
    auto aead = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    aead->set_key(reinterpret_cast<const uint8_t*>(key.constData()), size_t(key.size()));
    const QByteArray ad = name.toUtf8();
    aead->set_associated_data(reinterpret_cast<const uint8_t*>(ad.constData()), size_t(ad.size()));
    aead->start(reinterpret_cast<const uint8_t*>(sealed.constData()), kNonceSize);
    Botan::secure_vector<uint8_t> buf(sealed.begin() + kNonceSize, sealed.end());
    try {
        // Checks the tag, decrypts in place and cuts the tag off. A wrong key, another name and
        // altered bytes cannot be told apart.
        aead->finish(buf);
    } catch (const Botan::Exception&) {
        throw StoreDamagedError("secure store: value failed authentication");
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
}

// A stored value (base64 text) as the bytes that unseal takes.
QByteArray sealedBytes(const Json& stored) { return QByteArray::fromBase64(QByteArray::fromStdString(stored.get<std::string>())); }

void ensurePrivateDir(const QString& dir)
{
    QDir().mkpath(dir);
    // The owner's execute bit is what allows entering the directory on Unix. An existing directory
    // gets these permissions too.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void writeAtomically(const QString& path, const QByteArray& bytes)
{
    ensurePrivateDir(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw StoreError("secure store: cannot open for writing: " + f.errorString().toStdString());
    // Set on the temporary file before any content goes into it.
    f.setPermissions(kOwnerOnly);
    // commit() runs only after a full write. Otherwise QSaveFile drops its temporary file and the
    // old file stays.
    if (f.write(bytes) != bytes.size() || !f.commit())
        throw StoreError("secure store: write failed: " + f.errorString().toStdString());
}
}

// The file's content in memory. The values are still sealed base64 text, and keySource is empty
// until a first write records it.
struct SealedFileStore::Doc {
    QString keySource;
    Json values = Json::object();
};

// Which version of the store file is on disk. A save never changes the file in place: a
// new file is renamed over it, so every save makes another file, with its own identity.
struct SealedFileStore::Stamp {
    bool exists = false;
    qint64 identity = 0, size = 0, modifiedS = 0, modifiedNs = 0;
    // Two missing files compare equal, so an absent store is cached as an empty document.
    bool operator==(const Stamp&) const = default;

    static Stamp of(const QString& path)
    {
        Stamp s;
#ifdef Q_OS_UNIX
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return s;
        // The inode number: the rename in a save brings in another one, even when size and time
        // happen to match.
        s.identity = qint64(st.st_ino);
        s.size = qint64(st.st_size);
        s.modifiedS = qint64(st.st_mtim.tv_sec);
        s.modifiedNs = qint64(st.st_mtim.tv_nsec);
#else
        const QFileInfo info(path);
        if (!info.exists()) return s;
        s.identity = info.birthTime().toMSecsSinceEpoch();
        s.size = info.size();
        // Holds milliseconds on this branch, not seconds; modifiedNs stays 0.
        s.modifiedS = info.lastModified().toMSecsSinceEpoch();
#endif
        s.exists = true;
        return s;
    }
};

// A document with the stamp it belongs to. A null m_loaded means that the next _current() must
// read the file.
struct SealedFileStore::Loaded {
    Stamp stamp;
    Doc doc;
};

SealedFileStore::SealedFileStore(QString filePath, std::unique_ptr<StoreKeyProvider> keys)
    : m_path(std::move(filePath)), m_keys(std::move(keys))
{
}

// Defined here because deleting m_loaded needs the complete Loaded type, which the header only
// declares.
SealedFileStore::~SealedFileStore() = default;

// A missing file is an empty store. A file that cannot be opened is a plain StoreError, so
// setAsideIfDamaged() does not take it for damage.
SealedFileStore::Doc SealedFileStore::_read() const
{
    Doc doc;
    QFile f(m_path);
    if (!f.exists()) return doc;
    if (!f.open(QIODevice::ReadOnly)) throw StoreError("secure store: cannot read: " + f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    Json j;
    try {
        j = parseJson(bytes, kStoreMaxBytes);
    } catch (const std::exception&) {
        throw StoreDamagedError("secure store: the store file is damaged");
    }
    // Valid JSON without a "values" object also counts as damage, not as an empty store.
    if (!j.is_object() || !j.contains("values") || !j["values"].is_object())
        throw StoreDamagedError("secure store: the store file is damaged");
    doc.keySource = jsonString(j, "key_source");
    doc.values = std::move(j["values"]);
    return doc;
}

// The reference is valid until the cached document is dropped: by a later call that sees another
// stamp, by a failed _save() or by setAsideIfDamaged().
SealedFileStore::Doc& SealedFileStore::_current()
{
    const Stamp stamp = Stamp::of(m_path);
    if (!m_loaded || m_loaded->stamp != stamp) {
        // Dropped before the read, so that a throwing _read() leaves no outdated document behind.
        m_loaded.reset();
        // The stamp taken before the read: a file replaced meanwhile is read again next time.
        m_loaded = std::make_unique<Loaded>(Loaded{stamp, _read()});
    }
    return m_loaded->doc;
}

// Needs a document from _current() with no co_await in between, or the change could have been made
// in a document since replaced.
void SealedFileStore::_save()
{
    const Doc& doc = m_loaded->doc;
    Json j = Json::object();
    j["format"] = 1;
    j["key_source"] = doc.keySource.toStdString();
    j["values"] = doc.values;
    try {
        writeAtomically(m_path, QByteArray::fromStdString(j.dump(1)));
    } catch (...) {
        // Memory now holds a change the disk lacks; dropping it keeps later reads from returning a
        // value that was not stored.
        m_loaded.reset();
        throw;
    }
    // Takes over the new file's stamp, so the store's own save does not cause a reread.
    m_loaded->stamp = Stamp::of(m_path);
}

// An empty keySource accepts whichever key is cached. With a key cached from "file", "" and "file"
// reuse it, while "keyring" asks the provider again.
QCoro::Task<QByteArray> SealedFileStore::_storeKey(QString keySource)
{
    if (m_key.isEmpty() || (!keySource.isEmpty() && keySource != m_keySource)) {
        QString used;
        m_key = co_await m_keys->key(keySource, &used);
        m_keySource = used;
        if (m_key.size() != kKeySize) {
            // An emptied key makes the next call ask the provider again instead of using the bad
            // one.
            m_key.clear();
            throw StoreDamagedError("secure store: the store key has a wrong size");
        }
    }
    // A copy: returning the member itself would move the cached key out of it.
    const QByteArray key = m_key;
    co_return key;
}

QCoro::Task<std::optional<QString>> SealedFileStore::read(QString key)
{
    co_await nextTurn();
    // What the awaits below need, taken out of the document first: another access may read
    // the file again meanwhile.
    const Doc& doc = _current();
    auto it = doc.values.find(key.toStdString());
    // Returns before a key is asked for, so looking up a missing name cannot make the provider
    // create one.
    if (it == doc.values.end()) co_return std::nullopt;
    if (!it->is_string()) throw StoreDamagedError("secure store: the store file is damaged");
    const QByteArray sealed = sealedBytes(*it);
    const QByteArray storeKey = co_await _storeKey(doc.keySource);
    co_return unseal(storeKey, key, sealed);
}

QCoro::Task<> SealedFileStore::write(QString key, QString value)
{
    co_await nextTurn();
    const QByteArray storeKey = co_await _storeKey(_current().keySource);
    // The file as it is after the key lookup (which may wait): nothing written meanwhile is lost.
    Doc& doc = _current();
    const std::string name = key.toStdString();
    // A value written again unchanged leaves the file as it is: the whole file is written
    // for every change, and a cached subscription makes it megabytes.
    if (const auto it = doc.values.find(name); it != doc.values.end() && it->is_string()) {
        try {
            // The comparison is made on the opened text, because the sealed bytes differ with each
            // nonce.
            if (unseal(storeKey, key, sealedBytes(*it)) == value)
                co_return;
        } catch (const StoreDamagedError&) {
            // A damaged value is replaced.
        }
    }
    // Filled by _storeKey() above. A source already recorded is kept, so later starts go on asking
    // the same place.
    if (doc.keySource.isEmpty()) doc.keySource = m_keySource;
    doc.values[name] = seal(storeKey, key, value).toBase64().toStdString();
    _save();
}

QCoro::Task<> SealedFileStore::remove(QString key)
{
    co_await nextTurn();
    Doc& doc = _current();
    // Key names are stored in clear text, so removing and listing them needs no store key.
    if (doc.values.erase(key.toStdString()) == 0) co_return;
    _save();
}

QCoro::Task<QStringList> SealedFileStore::keys()
{
    co_await nextTurn();
    const Doc& doc = _current();
    QStringList out;
    for (auto it = doc.values.begin(); it != doc.values.end(); ++it) out << QString::fromStdString(it.key());
    co_return out;
}

QCoro::Task<QStringList> SealedFileStore::setAsideIfDamaged()
{
    co_await nextTurn();
    std::optional<QString> damage;
    try {
        // A copy of its own, straight from the disk: it outlives the await below and shows damage
        // that the cached document would hide.
        const Doc doc = _read();
        // Without values there is nothing to check, and the provider is not asked for a key.
        if (!doc.values.empty()) {
            const QByteArray storeKey = co_await _storeKey(doc.keySource);
            for (auto it = doc.values.begin(); it != doc.values.end(); ++it) {
                if (!it->is_string()) throw StoreDamagedError("secure store: the store file is damaged");
                // The opened text is dropped; only the exception matters.
                unseal(storeKey, QString::fromStdString(it.key()), sealedBytes(*it));
            }
        }
    } catch (const StoreDamagedError& e) {
        damage = QString::fromUtf8(e.what());
    }
    if (!damage) co_return QStringList{};
    m_loaded.reset();

    QStringList moved;
    // The key file goes too. An empty path means there is none to move.
    for (const QString& path : {m_path, m_keys->keyFilePath()}) {
        if (path.isEmpty() || !QFileInfo::exists(path)) continue;
        // rename() never replaces an existing file: the first free name is taken.
        bool done = false;
        for (int n = 1; n <= 1000 && !done; ++n) {
            // For example "secure-store.json.damaged-1", or "-2" when that name is taken. A failed
            // rename also goes on to the next number.
            const QString aside = path + QStringLiteral(".damaged-%1").arg(n);
            if (QFileInfo::exists(aside)) continue;
            done = QFile::rename(path, aside);
            if (done) moved << aside;
        }
        if (!done) throw StoreError("secure store: the damaged file could not be moved aside: " + path.toStdString());
    }
    // The cached key belonged to the files now set aside; the next access must ask the provider
    // anew.
    m_key.clear();
    m_keySource.clear();
    co_return moved;
}

std::unique_ptr<SealedFileStore> SealedFileStore::openDefault()
{
    const QString dir = platform::joinPath(platform::envVar("LOCALAPPDATA"), QStringLiteral("Trevalune"));
    return std::make_unique<SealedFileStore>(platform::joinPath(dir, QStringLiteral("secure-store.json")),
                                             makePlatformKeyProvider(platform::joinPath(dir, QStringLiteral("secure-store.key"))));
}

// The preferred source is ignored, as a file is the one place this provider knows.
QCoro::Task<QByteArray> KeyFileProvider::key(const QString&, QString* usedSource)
{
    if (usedSource) *usedSource = QStringLiteral("file");
    QFile f(m_path);
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly)) throw StoreError("secure store: cannot read the key file");
        const QByteArray key = QByteArray::fromBase64(f.readAll().trimmed());
        // A damaged key file is an error and is not replaced: a new key could not open the values
        // already sealed.
        if (key.size() != kKeySize) throw StoreDamagedError("secure store: the key file is damaged");
        co_return key;
    }
    const QByteArray key = randomBytes(kKeySize);
    // Written before it is returned, so nothing is sealed under a key that failed to reach the
    // disk.
    writeAtomically(m_path, key.toBase64());
    co_return key;
}
