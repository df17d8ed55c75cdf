#pragma once
// The state of one account connect attempt, shared by its outer flow and its variant loop.
#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <exception>
#include <optional>

#include "connection/vpn_service.h"

struct VpnService::Attempt {
    qint64 generation = 0;
    qint64 t0Mono = 0;
    QString mode;
    QString uuid;
    QFuture<std::optional<QString>> preAddress;
    // The fetched or cached bundle text; the fetch's error when it failed.
    QString text;
    bool fetched = false;
    std::exception_ptr fetchError;
    bool usedCache = false;
    bool refetched = false;
    VpnBundle bundle;
    bool bundleParsed = false; // bundle already holds the parse of text
    QList<VpnVariant> allowed;
    QSet<QString> tried;
    int cascadeStepsTaken = 0;
    int variantsTried = 0;
    bool pauseBeforeNext = false;
    qint64 variantStartMono = 0;
    // The variant tried last, and how.
    std::optional<VpnVariant> variant;
    int attempts = 0;
    std::optional<int> port;
    bool pipe = false;

    qint64 durationMs(const Clock& clock) const { return clock.monotonicMs() - t0Mono; }
};
