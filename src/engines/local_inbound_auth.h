#pragma once
// Random credentials that protect the engines' loopback entrances. Memory only: never
// stored, never logged.
#include <QString>

struct LocalInboundAuth {
    QString user;   // 9 random bytes, unpadded base64url: 12 characters
    QString pass;   // 24 random bytes: 32 characters
    QString secret; // 24 random bytes: 32 characters (control-API secret)

    // Fresh values from the operating system's secure random source.
    static LocalInboundAuth random();

    bool operator==(const LocalInboundAuth&) const = default;
};
