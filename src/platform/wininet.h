#pragma once
// WinINet: telling running programs that the per-user proxy settings changed.
#include <QtGlobal>

namespace platform::wininet {

constexpr quint32 OptionRefresh = 37;         // INTERNET_OPTION_REFRESH
constexpr quint32 OptionSettingsChanged = 39; // INTERNET_OPTION_SETTINGS_CHANGED

// InternetSetOptionW(no handle, option, no buffer, 0). Throws std::runtime_error when
// WinINet cannot be reached.
bool internetSetOption(quint32 option);

}
