pragma Singleton
import QtQml

// The objectNames the screen tests, the app driver and the gallery find objects by: one
// table per screen, named with the file the screen is made of. A name with a part in it
// ("country_%1") is a function of the part: Names.home.country_(2) is "country_2". Reading a
// name that is not in its table throws, so a test cannot look for a name by a typo.
// C++ reads the same tables from object_names.h, which the build makes from this file
// (names::home::connectButton, names::home::country_(2)); unit.test_object_names checks that
// every name is on its screen and that the tests find objects only through these tables.
// The build reads this file: keep every table in the form below.
QtObject {
    readonly property var window: table("qml/Main.qml", [
        "bootSplash", "connectButton", "gateScreen", "homeScreen", "mainWindow", "navigator", "passwordField",
        "signInButton", "signInScreen", "usernameField"
    ])
    readonly property var tray: table("src/app/tray_service.cpp", [
        "trayService"
    ])
    readonly property var gate: table("qml/gate/AuthGate.qml", [
        "analyticsConsentScreen", "analyticsDecline", "bootSplash", "gateScreen", "homeScreen", "privacyAccept",
        "privacyConsentScreen", "signInScreen", "splashBusy", "splashSignOut", "splashTrouble", "twoFactorCancel",
        "twoFactorScreen", "updateDownload", "updateLink%1", "updateMessage", "updateRequiredScreen",
        "updateSupport", "updateTitle", "welcomeContinue", "welcomeScreen"
    ])
    readonly property var signIn: table("qml/gate/SignInScreen.qml", [
        "deeplinkCancel", "deeplinkWaitingCard", "enterInvite", "forgotPassword", "importAdd", "importCancel",
        "importDialog", "importPlainWarning", "inviteDialog", "manualAdd", "manualCard%1", "manualCardMore%1",
        "manualCardName%1", "manualCardOn%1", "manualCardTap%1", "manualEmpty", "manualSheet", "manualTab",
        "passwordError", "passwordField", "pill0", "pill1", "removeConfirm", "removeDialog", "renameDialog",
        "renameField", "renameSave", "sheetRemove", "sheetRename", "signInButton", "signInErrorLine",
        "signInScreen", "signInSnack", "signInSnackText", "signInSubtitle", "storeNoticeCard",
        "storeNoticeCardDismiss", "telegramSignIn", "usernameError", "usernameField"
    ])
    readonly property var keyLogin: table("qml/gate/KeyLoginScreen.qml", [
        "keyField", "keyLoginButton", "keyLoginError"
    ])
    readonly property var registration: table("qml/gate/RegisterScreen.qml", [
        "registerEmail", "registerEmailError", "registerError", "registerInvite", "registerPassword",
        "registerSubmit", "registerTelegram", "registerUsername"
    ])
    readonly property var twoFactor: table("qml/gate/TwoFactorScreen.qml", [
        "codeField", "twoFactorError", "twoFactorSubmit"
    ])
    readonly property var privacyConsent: table("qml/gate/PrivacyConsentScreen.qml", [
        "privacyAccept", "privacyDecline", "privacyDeclineCancel", "privacyDeclineConfirm",
        "privacyDeclineDialog", "privacyError", "privacySubtitle"
    ])
    readonly property var analyticsConsent: table("qml/gate/AnalyticsConsentScreen.qml", [
        "analyticsAccept", "analyticsDecline", "analyticsError", "analyticsText"
    ])
    readonly property var home: table("qml/home/HomeScreen.qml", [
        "activeCard", "activeLine", "addOnLabel_%1", "adminAlways", "adminFailureCard", "adminReinstall",
        "adminRestart", "adminSnackText", "announcementAction_%1", "announcementActions", "announcementBody",
        "announcementClose", "announcementTitle", "blockedBody", "blockedCard", "checkAgainButton",
        "claimTrialButton", "connectButton", "countriesEmpty", "countriesRetry", "country_%1",
        "countryLatency_%1", "countryRow", "countrySnackText", "countryTag_%1", "emailVerifyBanner",
        "emailVerifyText", "expiredBody", "expiredCard", "expiredRenew", "failureCards", "fastChannel_%1",
        "greetingLine", "historyBar_%1", "historyStrip", "homeScreen", "homeSnack", "homeSnackText",
        "manageSubscriptionButton", "manualOutboundChoose", "manualSheetList", "noticeLinkButton",
        "notificationsButton", "notificationsButtonBadge", "outbound_%1", "profileCard", "profileCardRollback",
        "profileCardTitle", "profilePicker", "profilePickerList", "profileTile_%1", "profileTileTitle_%1",
        "protectionOffBadge", "proxyFailureCard", "proxyModeBadge", "proxyNotSetBadge", "proxyOpenLogs",
        "proxySwitch", "renewButton", "resendEmailButton", "settingsButton", "settingsButtonDot",
        "slowConnectLine", "statusArea", "statusLine", "subscriptionCard", "substitutionBanner",
        "substitutionDismiss", "substitutionText", "tlsConnectWithout", "tlsFailureCard", "tlsNotNow",
        "trialBonusBanner", "trialBonusTap", "trialError", "updateBannerAdmin", "updateBannerBar",
        "updateBannerChangelog", "updateBannerInstallNote", "updateBannerLater", "updateBannerMain",
        "updateBannerProgress", "updateBannerTitle", "uptimeLine", "whatsNewOk", "whatsNewSheet",
        "whatsNewText", "whatsNewTitle"
    ])
    readonly property var familyInvite: table("qml/home/FamilyInviteDialog.qml", [
        "familyInviteDecline", "familyInviteJoin"
    ])
    readonly property var deviceLimit: table("qml/home/DeviceLimitDialog.qml", [
        "deviceLimitClose", "deviceLimitOpenAccount", "deviceLimitRetry", "deviceLimitText"
    ])
    readonly property var changeEmail: table("qml/common/ChangeEmailDialog.qml", [
        "emailField"
    ])
    readonly property var closeConfirm: table("qml/common/CloseConfirmDialog.qml", [
        "closeConfirmHide", "closeConfirmQuit", "closeConfirmText"
    ])
    readonly property var captureNotice: table("qml/common/CaptureNoticeDialog.qml", [
        "captureNoticeOk"
    ])
    readonly property var snackBar: table("qml/common/SnackBar.qml", [
        "snackBarAction", "snackBarClose", "snackBarText"
    ])
    readonly property var settings: table("qml/settings/SettingsScreen.qml", [
        "aboutAccount", "aboutExpires", "aboutTile", "aboutVersion", "adblockTile", "addOnsSection",
        "analyticsSwitch", "analyticsTile", "analyticsTileSubtitle", "autoSwitchSwitch", "autoSwitchTile",
        "backButton", "connectionTiles", "devicesTile", "elevatedSwitch", "elevatedTile",
        "elevatedTileSubtitle", "emailTile", "emailTileSubtitle", "emailTileTitle", "familyTile",
        "familyTileSubtitle", "headingAbout", "headingAccount", "headingAccountText", "headingAddOns",
        "headingAppearance", "headingConnection", "headingLanguage", "headingPrivacy", "headingSupport",
        "helpTile", "lang_%1", "lang_%1Subtitle", "lang_%1Title", "notificationsBadge",
        "notificationsBadgeText", "notificationsTile", "passwordAgain", "passwordNew", "passwordSubmit",
        "passwordTile", "passwordTileTitle", "personalIpCopy", "personalIpTile", "personalIpTileSubtitle",
        "personalIpTileTitle", "protectionSwitch", "protectionTile", "proxyAddressCard", "proxyAddressMissing",
        "proxyAddressText", "proxyCopyButton", "proxyModeTile", "proxyModeTileSubtitle", "reconnectAction",
        "reconnectBar", "reconnectBarText", "reconnectDismiss", "referralsTile", "reinstallButton",
        "reinstallTile", "reportTile", "settingsColumn", "settingsList", "settingsProxySwitch",
        "settingsScreen", "settingsSignOut", "splitAppsField", "splitMode_%1", "splitPickFile",
        "splitPickRunning", "splitTunnelBody", "splitTunnelHeader", "splitTunnelHeaderSubtitle",
        "splitTunnelList", "splitTunnelTile", "supportBadge", "supportChatTile", "supportChevron", "theme_%1",
        "yourDataTile", "yourIdTile", "yourIdTileSubtitle"
    ])
    readonly property var appPicker: table("qml/settings/SplitTunnelAppPicker.qml", [
        "appPicker", "pick_%1", "pickerCancel", "pickerCaption_%1", "pickerDone", "pickerFailed",
        "pickerNothing", "pickerSearch"
    ])
    readonly property var notifications: table("qml/account/NotificationsScreen.qml", [
        "notificationDate_%1", "notificationIcon_%1", "notificationList", "notificationsEmpty",
        "notificationsFailed", "notificationsLoading", "notificationsRetryButton", "notificationsScreen",
        "renewButton_%1"
    ])
    readonly property var yourData: table("qml/account/YourDataScreen.qml", [
        "deleteAccountButton", "emailMark", "emailRow", "expiresRow", "expiresValue", "firstNameRow", "planRow",
        "usernameRow"
    ])
    readonly property var devices: table("qml/account/DevicesScreen.qml", [
        "currentChip_%1", "deviceCount", "deviceIcon_%1", "deviceList", "deviceName_%1", "deviceNameField",
        "deviceSeen_%1", "devicesLoadFailed", "devicesLoading", "devicesRetryButton", "renameButton_%1",
        "renameCancel", "renameDialog", "renameSave", "revokeSpinner_%1", "snack", "unlinkButton_%1",
        "unlinkCancel", "unlinkConfirm", "unlinkDialog"
    ])
    readonly property var family: table("qml/account/FamilyScreen.qml", [
        "familyLoadFailed", "familyLoading", "familyRetryButton", "inviteButton", "inviteCard", "inviteCode",
        "inviteQr", "joinButton", "joinField", "joinView", "leaveButton", "leaveConfirm", "leaveDialog",
        "member_%1", "memberCount", "memberView", "noMembers", "ownerView", "revokeCancel", "revokeConfirm",
        "revokedBanner", "revokeDialog", "revokeMember_%1", "snack"
    ])
    readonly property var referrals: table("qml/account/ReferralsScreen.qml", [
        "attachButton", "attachCard", "attachField", "attachMessage", "balance", "copyCodeButton",
        "copyLinkButton", "friendCount", "refCode", "referralsFailed", "referralsLoading", "referralsPage",
        "referralsRetryButton", "refLink", "rewardAmount_%1", "rewardsHeading", "totalEarned"
    ])
    readonly property var help: table("qml/support/HelpScreen.qml", [
        "faq%1", "helpEmail", "helpList", "helpNews", "helpTelegram", "selfTestButton%1", "selfTestSubtitle%1",
        "snack"
    ])
    readonly property var reportSheet: table("qml/support/ReportSheet.qml", [
        "categoryChip%1", "reportMessage", "reportSendButton", "reportSnack", "whenChip%1"
    ])
    readonly property var reportProgress: table("qml/support/ReportProgressSheet.qml", [
        "attemptStatus%1", "progressCancel", "progressTelegram", "progressText", "progressTitle",
        "progressUnderstood"
    ])
    readonly property var supportList: table("qml/support/SupportListScreen.qml", [
        "attachFileButton", "attachVideoButton", "cancelVideoButton", "chip_%1", "chipRemove_%1",
        "messageField", "newThreadSheet", "pendingCaption_%1", "pendingRow_%1", "refreshButton",
        "sendThreadButton", "sheetError", "subjectField", "supportEmpty", "supportError", "telegramButton",
        "threadBadge_%1", "threadChevron_%1", "threadIcon_%1", "threadSubtitle_%1", "threadTitle_%1",
        "unreachableBanner", "unreachableText", "videoAttach", "videoDecline", "videoName", "videoPreview",
        "videoProgressText", "videoWarning", "writeButton"
    ])
    readonly property var conversation: table("qml/support/ConversationScreen.qml", [
        "attachmentPicture_%1", "attachment_%1", "bubble_%1", "bubbleText_%1", "closedLine", "conversationError", "conversationLoading", "messageList",
        "olderButton", "pendingBubble_%1", "replyButton", "replyField", "scanButton", "vpnOffCancel",
        "vpnOffConnect", "vpnOffDialog"
    ])
    readonly property var payment: table("qml/payments/PaymentScreen.qml", [
        "browserTitle", "browserView", "checkNowButton", "choiceView", "copiedLink", "creatingView",
        "doneButton", "doneText", "doneView", "errorBackButton", "errorTitle", "errorView", "method_%1",
        "noAnswerView", "notArrivedTitle", "notArrivedView", "openBankButton", "payByCardButton",
        "payOnSiteButton", "planPrice_%1", "planSubtitle_%1", "processingView", "promoField", "recreateButton",
        "reopenButton", "sbpQr", "sbpTitle", "sbpView", "sessionExpiredView", "snack", "totalLine"
    ])

    function table(screen, names) {
        const made = {}
        for (const name of names) {
            const key = name.replace("%1", "")
            made[key] = name.indexOf("%1") < 0 ? name : part => name.replace("%1", part)
        }
        return new Proxy(made, {
            get: (target, key) => {
                if (typeof key !== "string" || key in target)
                    return target[key]
                throw new Error("no objectName \"" + key + "\" in the table of " + screen)
            }
        })
    }
}
