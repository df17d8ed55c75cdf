pragma Singleton
import QtQuick
import Trevalune

// What the home screen says and which of its parts it shows, decided from plain values so
// that every rule reads (and is tested) in one place.
QtObject {
    // The icon font's name of a profile's or add-on's icon: the service names some icons by
    // their outlined variant, which the font draws under another name.
    function iconOf(name: string): string {
        const outlined = { shield_outlined: "shield", flag_outlined: "outlined_flag",
                           lock_outlined: "lock_outline", star_outlined: "star_border" }
        return outlined[name] !== undefined ? outlined[name] : name
    }

    // The words and the emoji of the local hour.
    function greetingWords(hour: int): string {
        if (hour >= 5 && hour <= 11)
            return "🌅 Доброе утро"
        if (hour >= 12 && hour <= 17)
            return "☀️ Добрый день"
        if (hour >= 18 && hour <= 22)
            return "🌆 Добрый вечер"
        return "🌙 Доброй ночи"
    }

    // The first name, else the user name; nothing without a user.
    function greetingName(user: var): string {
        if (!user || user.username === undefined)
            return ""
        return user.firstName !== undefined ? user.firstName : user.username
    }

    function greeting(hour: int, name: string): string {
        return name.length > 0 ? greetingWords(hour) + ", " + name : greetingWords(hour)
    }

    // Nothing below 1, the number to 9, "9+" from 10.
    function countBadge(count: int): string {
        if (count < 1)
            return ""
        return count > 9 ? "9+" : String(count)
    }

    function buttonText(status: int, pickedCountry: string): string {
        switch (status) {
        case Vpn.Connected:
            return "Отключить"
        case Vpn.Connecting:
            return "Отменить"
        case Vpn.Disconnected:
            return pickedCountry.length > 0 ? "Подключить к " + pickedCountry : "Подключить"
        }
        return "Подключить"
    }

    // HH:MM:SS, with as many hour digits as it takes.
    function uptime(seconds: real): string {
        const s = Math.max(0, Math.floor(seconds))
        const pad = n => n < 10 ? "0" + n : String(n)
        return pad(Math.floor(s / 3600)) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60)
    }

    // What the status line shows, first rule first: noInternet, disconnected, connecting,
    // connected, and in error admin, tls, proxyFallback, systemProxy or error. v carries the
    // Vpn singleton's property names.
    function statusKind(v: var): string {
        if (v.status === Vpn.Connected && !v.hasRealTransport)
            return "noInternet"
        switch (v.status) {
        case Vpn.Disconnected:
            return "disconnected"
        case Vpn.Connecting:
            return "connecting"
        case Vpn.Connected:
            return "connected"
        }
        if (v.needsAdmin)
            return "admin"
        if (v.tlsFragmentUnsupported && !v.tlsFragmentOff && !v.tlsFragmentSuggestionDismissed)
            return "tls"
        if (v.proxyFallbackSuggested)
            return "proxyFallback"
        if (v.systemProxyFailed)
            return "systemProxy"
        return "error"
    }

    function errorLine(errorText: string): string {
        return errorText.length > 0 ? errorText : "Произошла ошибка"
    }

    readonly property string systemProxyText: "Не удалось включить системный прокси — трафик программ идёт мимо ВПН. Попробуйте подключиться ещё раз."

    function connectingText(phase: int, switchLabel: string, proxyMode: bool): string {
        const starting = phase === Vpn.Idle || phase === Vpn.TunnelStarting
        if (starting && switchLabel.length > 0)
            return "Переключаемся на «" + switchLabel + "»…"
        if (starting)
            return proxyMode ? "Готовлю прокси…" : "Запускаю ВПН-движок…"
        if (phase === Vpn.ProbingServers)
            return "Подбираем быстрый сервер…"
        return "Проверяю соединение, ещё немного…"
    }

    readonly property string slowConnectText: "Может занять до 30 секунд — пробуем все варианты"

    // Which subscription card: "" (none), expired, cannotCheck, trial, buy or active.
    function subscriptionCard(user: var): string {
        if (!user || user.username === undefined)
            return ""
        if (user.subscriptionStatus === "expired")
            return "expired"
        if (user.state === "unknown")
            return "cannotCheck"
        if (user.state !== "active")
            return user.canClaimTrial ? "trial" : "buy"
        return "active"
    }

    // The active card by the whole days until the expiry (undefined: unknown): its tone
    // (red, amber, plain or unknown) and second line.
    function activeLook(days: var): var {
        if (days === undefined || days === null)
            return { tone: "unknown", line: "" }
        if (days < 0)
            return { tone: "red", line: "Подписка закончилась" }
        if (days <= 1)
            return { tone: "red", line: "Заканчивается завтра" }
        return { tone: days <= 7 ? "amber" : "plain", line: "Осталось " + days + " дн." }
    }

    function activeTitle(plan: var): string {
        return plan === undefined || plan === null ? "Подписка активна" : "Тариф: " + plan
    }

    function expiredBody(noticeText: var, date: var): string {
        const text = noticeText === undefined || noticeText === null ? "" : String(noticeText).trim()
        if (text.length > 0)
            return text
        if (date !== undefined && date !== null && String(date).length > 0)
            return "Закончилась " + date + ". Продлите, чтобы снова пользоваться ВПН."
        return "Продлите, чтобы снова пользоваться ВПН."
    }

    function blockedBody(text: var): string {
        const t = text === undefined || text === null ? "" : String(text).trim()
        return t.length > 0 ? t : "Доступ приостановлен. Напишите в поддержку — разберёмся."
    }

    function trialError(result: var): string {
        if (result.outcome !== "auth")
            return "Сеть недоступна. Попробуйте ещё раз."
        if (result.code === "already_claimed")
            return "Пробный период уже использован."
        return result.text ? result.text : "Не удалось активировать."
    }

    function sentText(email: string): string {
        return "Письмо отправлено на " + email + ". Нажмите кнопку в письме — код вводить не нужно. Нет письма? Загляните в «Спам»."
    }

    function resendText(result: var, email: string): string {
        if (result.outcome === "ok")
            return sentText(email)
        if (result.outcome !== "auth")
            return "Сеть недоступна."
        return result.code === "rate_limited" ? "Слишком часто. Попробуйте через несколько минут." : "Не удалось отправить. Попробуйте ещё раз."
    }

    // The bonus offer during the trial.
    function showsTrialBonus(user: var): bool {
        return !!user && user.username !== undefined && user.plan === "trial" && user.trialUsed !== true
    }

    // The address to confirm; empty when there is none to confirm.
    function unconfirmedEmail(user: var): string {
        if (!user || user.email === undefined || user.email === null || user.emailVerified === true)
            return ""
        return user.email
    }
}
