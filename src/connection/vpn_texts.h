#pragma once
// Error texts shown by more than one connect path.
#include <QString>

inline const QString kTunNotCapturingText =
    QStringLiteral("Не удалось пустить трафик через ВПН. Туннель не активен — попробуйте подключиться ещё раз.");
inline const QString kProxyNotCapturingText =
    QStringLiteral("Не удалось пустить трафик через ВПН. Попробуйте подключиться ещё раз.");
inline const QString kStartFailedText = QStringLiteral("Не удалось запустить ВПН");
