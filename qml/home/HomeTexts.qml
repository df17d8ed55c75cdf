pragma Singleton
import QtQuick
import Trevalune

// What the home screen says for each connection status.
QtObject {
    function statusText(status: int): string {
        switch (status) {
        case Vpn.Connecting:
            return "Подключаемся…"
        case Vpn.Connected:
            return "Подключено"
        case Vpn.Error:
            return "Не удалось подключиться"
        default:
            return "Отключено"
        }
    }

    function buttonText(status: int): string {
        switch (status) {
        case Vpn.Connected:
            return "Отключить"
        case Vpn.Connecting:
            return "Отменить"
        default:
            return "Подключить"
        }
    }
}
