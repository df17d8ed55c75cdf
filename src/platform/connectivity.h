#pragma once
// The operating system's current connection kinds, as a connectivity monitor reports them:
// "ethernet", "wifi", "mobile", "vpn", "other", or the single "none".
#include <QStringList>

namespace platform {
QStringList connectionKinds();
}
