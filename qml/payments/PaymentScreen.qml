import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The in-app checkout: one view per stage of the purchase, which lives in Payments.
Page {
    id: screen
    objectName: "paymentScreen"

    // Opening the payment page failed and its link was copied.
    property bool browserFailed: false
    // The last link that could not be opened, shown so it can be copied by hand.
    property string copiedLink: ""

    readonly property int stage: Payments.stage
    readonly property bool hasPage: Payments.paymentUrl.length > 0
    readonly property bool isCrypto: Payments.methodId === "crypto"
    readonly property string sbpFailText: "Не удалось открыть браузер. Ссылку мы скопировали — вставьте её в адресную строку любого браузера."

    function openLinkText(link) {
        const ok = Payments.openLink(link)
        if (!screen.visible)
            return
        if (ok) {
            browserFailed = false
            copiedLink = ""
            return
        }
        Payments.copyText(link)
        copiedLink = link
        if (link === Payments.paymentUrl)
            browserFailed = true
        else
            snack.show(sbpFailText, 4000)
    }

    function checkAutoOpen() {
        if (Payments.stage === Payments.AwaitingBrowser && hasPage && Payments.paymentUrl !== Payments.lastOpenedUrl) {
            const url = Payments.paymentUrl
            Payments.markOpened(url)
            Qt.callLater(screen.openLinkText, url)
        }
    }

    Component.onCompleted: {
        Payments.prepareChoice()
        promoField.text = Payments.promoCode
        checkAutoOpen()
    }
    Connections {
        target: Payments
        function onChanged() { screen.checkAutoOpen() }
    }

    header: AppBar { title: "Оплата подписки" }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(520, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: Theme.spaceM

            // The choice.
            ColumnLayout {
                objectName: "choiceView"
                visible: screen.stage === Payments.Choosing
                Layout.fillWidth: true
                spacing: Theme.spaceS

                Label { text: "Срок"; font.pixelSize: Theme.fontTitle; font.weight: Font.Medium }
                Repeater {
                    model: Payments.plans
                    delegate: ItemDelegate {
                        id: planRow
                        required property var modelData
                        objectName: "plan_" + modelData.id
                        Layout.fillWidth: true
                        onClicked: Payments.selectPlan(modelData.id)
                        contentItem: RowLayout {
                            spacing: Theme.spaceS
                            RadioButton {
                                objectName: "planRadio_" + planRow.modelData.id
                                checked: Payments.selectedPlanId === planRow.modelData.id
                                onClicked: Payments.selectPlan(planRow.modelData.id)
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label { text: planRow.modelData.title; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                                Label {
                                    objectName: "planSubtitle_" + planRow.modelData.id
                                    visible: text.length > 0
                                    text: planRow.modelData.subtitle
                                    color: Theme.muted
                                    font.pixelSize: Theme.fontLabel
                                }
                            }
                            Label {
                                objectName: "planPrice_" + planRow.modelData.id
                                text: planRow.modelData.price
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }

                Label { visible: Payments.addons.length > 0; text: "Дополнительно"; font.pixelSize: Theme.fontTitle; font.weight: Font.Medium }
                Repeater {
                    model: Payments.addons
                    delegate: ListRow {
                        id: addonRow
                        required property var modelData
                        objectName: "addon_" + modelData.id
                        readonly property bool picked: Payments.selectedAddonIds.indexOf(modelData.id) >= 0
                        title: modelData.title
                        subtitle: modelData.subtitle
                        onClicked: Payments.setAddon(modelData.id, !picked)
                        leading: CheckBox {
                            objectName: "addonCheck_" + addonRow.modelData.id
                            padding: 0
                            checked: addonRow.picked
                            onToggled: Payments.setAddon(addonRow.modelData.id, checked)
                        }
                    }
                }

                TextField {
                    id: promoField
                    objectName: "promoField"
                    Layout.fillWidth: true
                    placeholderText: "Промокод (если есть)"
                    onTextChanged: Payments.setPromoCode(text)
                }
                Label {
                    objectName: "totalLine"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: Payments.totalText
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Medium
                }
                Label {
                    text: "Промокод учтём на следующем шаге."
                    font.pixelSize: Theme.fontLabel
                    color: Theme.muted
                }

                Label { text: "Способ оплаты"; font.pixelSize: Theme.fontTitle; font.weight: Font.Medium }
                Repeater {
                    model: Payments.methods
                    delegate: ListRow {
                        id: methodCard
                        required property var modelData
                        objectName: "method_" + modelData.id
                        enabled: modelData.usable
                        title: modelData.title
                        boldTitle: true
                        subtitle: modelData.hint
                        chevron: modelData.usable
                        onClicked: Payments.startMethod(modelData.id)
                        background: Rectangle {
                            radius: Theme.radiusM
                            color: methodCard.modelData.usable ? Theme.surfaceVariant : Theme.surfaceDisabled
                        }
                        Label {
                            visible: methodCard.modelData.badge.length > 0
                            text: methodCard.modelData.badge
                            font.pixelSize: Theme.fontCaption
                            color: Theme.textOnSecondaryContainer
                            leftPadding: Theme.spaceS
                            rightPadding: Theme.spaceS
                            topPadding: Theme.spaceXxs
                            bottomPadding: Theme.spaceXxs
                            background: Rectangle { radius: Theme.radiusS; color: Theme.secondaryContainer }
                        }
                    }
                }
                TextButton {
                    objectName: "payOnSiteButton"
                    text: "Оплатить на сайте"
                    onClicked: Payments.openWebPayment()
                }
            }

            // Creating the order.
            ColumnLayout {
                objectName: "creatingView"
                visible: screen.stage === Payments.Creating
                Layout.fillWidth: true
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Готовим оплату…" }
            }

            // The SBP code and link.
            ColumnLayout {
                objectName: "sbpView"
                visible: screen.stage === Payments.AwaitingSbp && !Payments.processing
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label {
                    visible: text.length > 0
                    text: Payments.inProgressNote
                    color: Theme.muted
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Label {
                    objectName: "sbpTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontHeadline
                    text: Payments.amountText.length > 0 ? "Оплата через СБП — " + Payments.amountText : "Оплата через СБП"
                }
                QrCode {
                    objectName: "sbpQr"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 240 + 32
                    Layout.preferredHeight: 240 + 32
                    text: Payments.sbpLink
                    level: "M"
                    margin: 16
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Отсканируйте код камерой телефона" }
                FilledButton {
                    objectName: "openBankButton"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 44
                    text: "Открыть приложение банка"
                    onClicked: screen.openLinkText(Payments.sbpLink)
                }
                Waiting { text: "Ждём оплату — подписка включится сама" }
                OutlinedButton {
                    objectName: "payByCardButton"
                    Layout.fillWidth: true
                    text: "Оплатить картой"
                    onClicked: Payments.startFirstUsable("card_ru")
                }
                TextButton {
                    objectName: "sbpBackButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Назад к выбору"
                    onClicked: Payments.backToChoosing()
                }
            }

            // The payment page in the browser.
            ColumnLayout {
                objectName: "browserView"
                visible: screen.stage === Payments.AwaitingBrowser && !Payments.processing
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label {
                    visible: text.length > 0
                    text: Payments.inProgressNote
                    color: Theme.muted
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Label {
                    visible: Payments.fellBackToCard
                    text: "Оплата по СБП сейчас недоступна — открыли оплату картой."
                    color: Theme.muted
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                }
                Label {
                    objectName: "browserTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Medium
                    text: screen.browserFailed ? "Не удалось открыть браузер"
                        : !screen.hasPage ? "Ждём подтверждения прежней оплаты"
                        : screen.isCrypto ? "Страница оплаты криптовалютой открыта в браузере"
                        : "Страница оплаты открыта в браузере"
                }
                Label {
                    visible: screen.browserFailed
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Ссылку на оплату мы скопировали. Откройте любой браузер и вставьте её в адресную строку — после оплаты приложение само покажет результат."
                }
                Label {
                    objectName: "browserText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: !screen.hasPage ? "Как только оплата подтвердится, приложение само покажет результат."
                        : screen.isCrypto ? "Криптовалюта подтверждается дольше карты — иногда десятки минут. Это окно можно закрыть: подписка включится сама."
                        : Payments.returnReady ? "После оплаты Вы вернётесь в приложение, и оно само покажет результат."
                        : "После оплаты вернитесь в приложение — оно само покажет результат."
                }
                Waiting { text: "Проверяем оплату" }
                OutlinedButton {
                    objectName: "reopenButton"
                    visible: screen.hasPage
                    Layout.fillWidth: true
                    text: "Открыть страницу оплаты ещё раз"
                    onClicked: screen.openLinkText(Payments.paymentUrl)
                }
                TextButton {
                    objectName: "browserBackButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Назад к выбору"
                    onClicked: Payments.backToChoosing()
                }
            }

            // A link that was not opened, to copy by hand.
            TextEdit {
                objectName: "copiedLink"
                visible: screen.copiedLink.length > 0 && (screen.stage === Payments.AwaitingSbp || screen.stage === Payments.AwaitingBrowser)
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                color: Material.foreground
                font.pixelSize: Theme.fontCaption
                text: screen.copiedLink
            }

            // Accepted, awaiting confirmation.
            ColumnLayout {
                objectName: "processingView"
                visible: (screen.stage === Payments.AwaitingSbp || screen.stage === Payments.AwaitingBrowser) && Payments.processing
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Icon { Layout.alignment: Qt.AlignHCenter; name: "schedule"; size: Theme.iconHero; color: Theme.primary }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Оплата обрабатывается"; font.pixelSize: Theme.fontHeadline }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Платёж принят и сейчас подтверждается. Повторно платить не нужно — подписка включится сама, как только подтверждение придёт. Это окно можно закрыть."
                }
                Waiting { text: "Проверяем оплату" }
            }

            // Paid, or activated by a promo code.
            ColumnLayout {
                objectName: "doneView"
                visible: screen.stage === Payments.Paid || screen.stage === Payments.FreeActivated
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Icon { Layout.alignment: Qt.AlignHCenter; name: "check_circle"; size: Theme.iconDisplay; color: Theme.primary }
                Label {
                    objectName: "doneTitle"
                    Layout.alignment: Qt.AlignHCenter
                    font.pixelSize: Theme.fontHeadline
                    text: screen.stage === Payments.Paid ? "Оплата прошла" : "Промокод применён"
                }
                Label {
                    objectName: "doneText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: screen.stage === Payments.Paid
                        ? (Payments.paidUntilText.length > 0 ? "Подписка продлена до " + Payments.paidUntilText + "." : "Подписка продлена.")
                        : (Payments.freeDays >= 0 ? "Подписка уже продлена на " + Payments.freeDays + " дн. Платить ничего не нужно."
                                                  : "Подписка уже продлена. Платить ничего не нужно.")
                }
                FilledButton {
                    objectName: "doneButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Готово"
                    onClicked: {
                        Payments.resetAfterDone()
                        if (Navigator.depth > 1)
                            Navigator.pop()
                    }
                }
            }

            // The order did not arrive in time.
            ColumnLayout {
                objectName: "notArrivedView"
                visible: screen.stage === Payments.NotArrived
                readonly property bool sbp: Payments.methodId === "sbp"
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label {
                    objectName: "notArrivedTitle"
                    Layout.alignment: Qt.AlignHCenter
                    font.pixelSize: Theme.fontHeadline
                    text: parent.sbp ? "Оплата не пришла" : "Оплата пока не подтвердилась"
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: parent.sbp ? "Если Вы ещё не платили — создайте оплату заново."
                                     : "Если Вы уже оплатили, ничего делать не нужно: мы дооформим подписку сами, как только придёт подтверждение."
                }
                FilledButton {
                    objectName: "recreateButton"
                    visible: parent.sbp
                    Layout.alignment: Qt.AlignHCenter
                    text: "Создать заново"
                    onClicked: Payments.startFirstUsable("sbp")
                }
                TextButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Назад к выбору"
                    onClicked: Payments.backToChoosing()
                }
            }

            // No answer about the order.
            ColumnLayout {
                objectName: "noAnswerView"
                visible: screen.stage === Payments.UnknownNoAnswer
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label { text: "Не получается проверить оплату"; font.pixelSize: Theme.fontTitle; font.bold: true }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Связь с нами сейчас затруднена, и мы не знаем, прошёл платёж или нет. Если деньги списались — повторно платить НЕ нужно: приложение проверит оплату само, когда связь вернётся."
                }
                FilledButton {
                    objectName: "checkNowButton"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 44
                    text: "Проверить сейчас"
                    onClicked: Payments.checkNow()
                }
            }

            // The session ended.
            ColumnLayout {
                objectName: "sessionExpiredView"
                visible: screen.stage === Payments.SessionExpired
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label { text: "Нужно войти в аккаунт заново"; font.pixelSize: Theme.fontTitle; font.bold: true }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Сессия входа закончилась, поэтому проверить оплату отсюда не получается. Если деньги списались — повторно платить НЕ нужно: подписка продлится сама, как только банк подтвердит оплату. Войдите в аккаунт заново, чтобы увидеть её."
                }
                TextButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Назад к выбору"
                    onClicked: Payments.backToChoosing()
                }
            }

            // The order could not be created.
            ColumnLayout {
                objectName: "errorView"
                visible: screen.stage === Payments.Error
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label {
                    objectName: "errorTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Medium
                    text: Payments.errorText.length > 0 ? Payments.errorText : "Не удалось создать оплату."
                }
                FilledButton {
                    objectName: "errorBackButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Назад к выбору"
                    onClicked: Payments.backToChoosing()
                }
                TextButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Оплатить на сайте"
                    onClicked: Payments.openWebPayment()
                }
            }
        }
    }

    SnackBar { id: snack; objectName: "snack" }
}
