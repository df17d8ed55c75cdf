// The problem report's rules without a network: rate-limit answers and their words, short
// failure texts, the report body, the note, the clipboard form, the speed text and the
// operating system's name from os-release.
#include <QtTest>

#include "platform/os_release.h"
#include "support/network_self_tests.h"
#include "support/problem_report.h"
#include "support/report_sender.h"

// Pins down, with fixed inputs and exact results, how failure answers become waiting times and
// messages, how a report and its note are put together, and how a test duration and os-release
// text become display values. Qt Test runs the private slots as tests; a slot ending in _data runs
// before its namesake and fills the table that the namesake reads through QFETCH. The slots share
// no state, so their order does not matter. Report bodies and clipboard text are compared whole,
// which makes member order part of the expectation.
class TestProblemReport : public QObject {
    Q_OBJECT
private slots:
    void retryAfter_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected"); // -1: not rate limited
        // Status 429 is enough by itself: without a usable retry_after the result is 0, which
        // means limited for an unknown time, not absent.
        QTest::newRow("429 without body") << 429 << QByteArray() << 0;
        QTest::newRow("429 without retry_after") << 429 << QByteArray(R"({"error":"x"})") << 0;
        QTest::newRow("429 integer") << 429 << QByteArray(R"({"retry_after":120})") << 120;
        QTest::newRow("429 negative integer") << 429 << QByteArray(R"({"retry_after":-3})") << 0;
        QTest::newRow("429 fraction rounds") << 429 << QByteArray(R"({"retry_after":12.6})") << 13;
        // Written as -5.0 this is a floating-point JSON number, unlike the integer -3 above, so
        // both number kinds are shown to stop at 0.
        QTest::newRow("429 negative fraction") << 429 << QByteArray(R"({"retry_after":-5.0})") << 0;
        QTest::newRow("429 text number") << 429 << QByteArray(R"({"retry_after":"30"})") << 30;
        QTest::newRow("429 text word") << 429 << QByteArray(R"({"retry_after":"soon"})") << 0;
        QTest::newRow("429 list body") << 429 << QByteArray("[1]") << 0;
        // The error word rate_limited marks a limit even when the status is not 429, and
        // retry_after is then read in the same way.
        QTest::newRow("200 rate_limited") << 200 << QByteArray(R"({"error":"rate_limited","retry_after":45})") << 45;
        QTest::newRow("403 rate_limited") << 403 << QByteArray(R"({"error":"rate_limited"})") << 0;
        // Neither the status nor the error word says rate limited here, so the 9 seconds must be
        // ignored.
        QTest::newRow("403 other error") << 403 << QByteArray(R"({"error":"forbidden","retry_after":9})") << -1;
        QTest::newRow("400 not json") << 400 << QByteArray("rate_limited") << -1;
    }
    void retryAfter()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        const std::optional<int> got = ReportSender::rateLimitRetryAfter(status, body);
        // Folding an absent result into -1 loses nothing, because the limited rows expect 0 or
        // more.
        QCOMPARE(got.value_or(-1), expected);
    }

    void rateLimitedWords_data()
    {
        QTest::addColumn<int>("seconds"); // -1: absent
        QTest::addColumn<QString>("ending");
        QTest::newRow("absent") << -1 << "через несколько минут.";
        QTest::newRow("0") << 0 << "через несколько минут.";
        QTest::newRow("1") << 1 << "меньше чем через минуту.";
        QTest::newRow("59") << 59 << "меньше чем через минуту.";
        QTest::newRow("60") << 60 << "через 1 мин.";
        // Minutes round up, so nobody is told to come back too early: 60 s gives 1, 61 s gives 2.
        // Below 60 s the text has no number, and 0 reads the same as an absent time.
        QTest::newRow("61") << 61 << "через 2 мин.";
        QTest::newRow("3600") << 3600 << "через 60 мин.";
    }
    void rateLimitedWords()
    {
        QFETCH(int, seconds);
        QFETCH(QString, ending);
        const QString words = ReportSender::rateLimitedWords(seconds < 0 ? std::nullopt : std::optional<int>(seconds));
        QCOMPARE(words, QStringLiteral("Ваш предыдущий отчёт уже у нас — операторы его видят. Новый можно отправить ") + ending);
    }

    void shortError()
    {
        // The limit is 80 characters inclusive. One more cuts the text to 77 characters plus a
        // one-character ellipsis, so 81 becomes 78 and not 80.
        const QString eighty(80, QLatin1Char('e'));
        QCOMPARE(ReportSender::_shortError(eighty), eighty);
        const QString long81 = eighty + QLatin1Char('x');
        const QString shortened = ReportSender::_shortError(long81);
        QCOMPARE(shortened.size(), 78);
        QCOMPARE(shortened, QString(77, QLatin1Char('e')) + QStringLiteral("…"));
    }

    void copyWithKeepsTheOldError()
    {
        const SendAttempt a{SendAttemptKind::backup, SendAttemptStatus::failed, QStringLiteral("HTTP 404")};
        // Without a second argument the copy keeps the earlier error, so a retry still shows why
        // the last attempt failed; a given text replaces it.
        QCOMPARE(a.copyWith(SendAttemptStatus::trying).error, std::optional<QString>(QStringLiteral("HTTP 404")));
        QCOMPARE(a.copyWith(SendAttemptStatus::rateLimited, QStringLiteral("5")).error, std::optional<QString>(QStringLiteral("5")));
        QCOMPARE(a.copyWith(SendAttemptStatus::trying).kind, SendAttemptKind::backup);
    }

    void bodyLeavesAnEmptyNoteOut()
    {
        const Json diagnostics{{"kind", "connection-report"}};
        QCOMPARE(jsonBytes(ReportSender::reportBody(diagnostics, {})), QByteArray(R"({"diagnostics":{"kind":"connection-report"}})"));
        // The note is expected before diagnostics although it sorts after it, so the JSON type has
        // to keep insertion order.
        QCOMPARE(jsonBytes(ReportSender::reportBody(diagnostics, QStringLiteral("n"))),
                 QByteArray(R"({"note":"n","diagnostics":{"kind":"connection-report"}})"));
    }

    void note_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("when");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        // Category -1 stands for no choice and becomes "unspecified", while index 0 is already a
        // real answer, no_connect.
        QTest::newRow("no category") << -1 << 0 << "" << "connection-report [unspecified/now]";
        QTest::newRow("spaces only") << 0 << 2 << "   \n " << "connection-report [no_connect/often]";
        QTest::newRow("trimmed message") << 4 << 1 << "  сам  " << "connection-report [toggles_itself/today]: сам";
        // The cut counts characters, not bytes: U+044F takes two bytes in UTF-8, yet 200 of the
        // 250 remain.
        QTest::newRow("250 characters") << 5 << 0 << QString(250, QChar(0x44F))
                                        << QStringLiteral("connection-report [other/now]: ") + QString(200, QChar(0x44F));
    }
    void note()
    {
        QFETCH(int, category);
        QFETCH(int, when);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        const QString c = problemreport::categoryWire(category);
        const QString w = problemreport::whenWire(when);
        QCOMPARE(problemreport::note(c, w, message), expected);
        Json d = Json::object();
        problemreport::addAnswers(d, c, w, message);
        QCOMPARE(toQString(d.at("user_category").get<std::string>()), c);
        QCOMPARE(toQString(d.at("user_when").get<std::string>()), w);
        // The whole trimmed message goes into the map, not the note's 200 characters.
        QCOMPARE(d.contains("user_message"), !message.trimmed().isEmpty());
        // The guard is needed because at() throws on a missing key, and a blank message adds no
        // user_message.
        if (d.contains("user_message")) QCOMPARE(toQString(d.at("user_message").get<std::string>()), message.trimmed());
    }

    void clipboardIsExact()
    {
        // One hidden field sits at the top level and one inside engine, which shows that the
        // masking reaches nested objects. The kind values must stay readable.
        const Json diagnostics{{"kind", "connection-report"},
                               {"engine", {{"kind", "singbox"}, {"sni_configured", "cdn.example.net"}}},
                               {"node_configured", "n1.example.net"}};
        QCOMPARE(problemreport::clipboardText(QStringLiteral("connection-report [slow/now]"), diagnostics),
                 QStringLiteral("#trevalune-report\n"
                                R"({"note":"connection-report [slow/now]","diagnostics":{"kind":"connection-report",)"
                                R"("engine":{"kind":"singbox","sni_configured":"<скрыто>"},"node_configured":"<скрыто>"}})"
                                "\n"));
        QCOMPARE(problemreport::clipboardText({}, Json{{"a", 1}}), QStringLiteral("#trevalune-report\n{\"diagnostics\":{\"a\":1}}\n"));
    }

    void speedText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("8 s") << qint64(8000) << "10.0 Мбит/с";
        QTest::newRow("3.2 s") << qint64(3200) << "25.0 Мбит/с";
        QTest::newRow("0.5 s") << qint64(500) << "160.0 Мбит/с";
        // The other rows follow 80000 / ms, for example 80000 / 3200 = 25.0. Zero gives the result
        // of 1 ms, so there is no division by zero.
        QTest::newRow("0 ms") << qint64(0) << "80000.0 Мбит/с";
    }
    void speedText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(NetworkSelfTests::speedText(ms), text);
    }

    void osRelease_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("product"); // empty: none
        QTest::addColumn<QString>("build");
        QTest::newRow("debian") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                << "Debian GNU/Linux 12 (bookworm)" << "12";
        // BUILD_ID is preferred to VERSION_ID, and NAME serves only when PRETTY_NAME is missing;
        // the first row shows PRETTY_NAME winning over NAME.
        QTest::newRow("build id wins") << "NAME=Arch\nBUILD_ID=rolling\nVERSION_ID=1\n" << "Arch" << "rolling";
        // After C++ unescaping the value is single-quoted with a backslash before each inner
        // quote. The parser drops the outer quotes and those backslashes.
        QTest::newRow("comments and escapes") << "# x\nPRETTY_NAME='My \\\"OS\\\"'\nVERSION_ID=3.1\n" << "My \"OS\"" << "3.1";
        // A product name without a build gives no result at all, not a half-filled one.
        QTest::newRow("no version") << "PRETTY_NAME=Something\n" << "" << "";
        QTest::newRow("empty") << "" << "" << "";
    }
    void osRelease()
    {
        QFETCH(QString, text);
        QFETCH(QString, product);
        QFETCH(QString, build);
        const auto v = platform::osVersionFromOsRelease(text);
        QCOMPARE(v.has_value(), !product.isEmpty());
        if (v) {
            QCOMPARE(v->productName, product);
            QCOMPARE(v->build, build);
        }
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc include below has to
// stay, since the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestProblemReport)
#include "test_problem_report.moc"
