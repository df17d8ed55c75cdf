#pragma once
// The imported profiles, kept as the list "manual_profiles_v1". A stored list that cannot
// be read in full still shows the profiles it can; its text is copied aside (the JSON array
// of texts "manual_profiles_unreadable_v1") before the first write replaces it.
#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>
#include <random>

#include "profiles/manual_profile.h"
#include "core/observable.h"

class StorageService;

class ManualProfileService : public Observable {
    Q_OBJECT
public:
    explicit ManualProfileService(StorageService& storage, QObject* parent = nullptr);

    // The first successful call reads the stored list and notifies; later calls do nothing.
    // A store error is thrown, and changes are refused until a call succeeds.
    QCoro::Task<> bootstrap();
    bool isLoaded() const { return m_loaded; }

    QList<ManualProfile> profiles() const { return m_profiles; }
    bool isEmpty() const { return m_profiles.isEmpty(); }
    std::optional<ManualProfile> findById(const QString& id) const;
    // 8 characters of [a-z0-9]; uniqueness is not checked.
    QString newId();

    // Each change updates the list, writes all of it, then notifies; a failed write is
    // thrown after the list in memory has changed.
    QCoro::Task<> add(ManualProfile profile);
    QCoro::Task<> remove(QString id);
    QCoro::Task<> rename(QString id, QString newName);

    struct Decoded {
        QList<ManualProfile> profiles;
        bool complete = true; // false: something in the text could not be read
    };
    // Every readable profile of a stored text.
    static Decoded decodeStored(const QString& text);

private:
    static QCoro::Task<> _refuseUnread();
    QCoro::Task<> _write(QString text);
    QCoro::Task<> _keepAside(QString raw);

    StorageService& m_storage;
    std::mt19937 m_random;
    QList<ManualProfile> m_profiles;
    bool m_loaded = false;
    bool m_readFailed = false;
    // The stored text that could not be read in full, until it has been copied aside.
    std::optional<QString> m_unreadable;
};
