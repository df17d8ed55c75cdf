// What an event carries: the filtered properties, the batch body, and the properties of
// the "crash" event (digest, exception type, frames, library, install scope).
#include <QTest>
#include <QTimeZone>

#include "telemetry/crash_props.h"
#include "telemetry/telemetry_service.h"

namespace {
// Keys come out in the order they are stored. The tests rely on Json keeping insertion order:
// sanitiseKeepsScalarsInOrder expects "z" before "a".
QStringList keysOf(const Json& object)
{
    QStringList keys;
    for (const auto& [k, v] : object.items()) keys << toQString(k);
    return keys;
}

// Makes a frame line of an exact length for the limit tests. The head has 14 characters for a
// one-digit number, so frame(0, 20) adds six "x", while a width below 14 gives the head alone.
QString frame(int n, int width)
{
    const QString head = QStringLiteral("f%1 (src/a.cpp)").arg(n);
    return head + QString(std::max<qsizetype>(0, width - head.size()), QLatin1Char('x'));
}
}

class TelemetryPropsTest : public QObject {
    Q_OBJECT
private slots:
    void sanitiseKeepsScalarsInOrder()
    {
        Json in = Json::object();
        in["z"] = 1.5;
        in["list"] = Json::array({1, 2});
        in["a"] = nullptr;
        in["obj"] = Json::object({{"k", 1}});
        in["t"] = "text";
        in["b"] = false;
        // The value needs more than 32 bits, so a narrowing copy would show in the comparison
        // below.
        in["big"] = std::int64_t(1) << 40;
        const Json out = TelemetryService::sanitiseProps(in);
        // The array and the nested object are dropped, while null counts as a scalar and stays.
        // The remaining keys keep their places.
        QCOMPARE(keysOf(out), (QStringList{"z", "a", "t", "b", "big"}));
        QVERIFY(out.at("a").is_null());
        QCOMPARE(jsonText(out.at("big")), jsonText(Json(std::int64_t(1) << 40)));
        // Anything but an object at the top level gives an empty object and not an error.
        QCOMPARE(jsonText(TelemetryService::sanitiseProps(Json::array({1}))), jsonText(Json::object()));
    }

    void batchBodyInUtc()
    {
        // The time is given one hour ahead of UTC, so 05:06:07.089 has to leave as 04:06:07.089Z.
        // The 89 ms must be padded to three digits. The last member, 1, does not appear in the
        // body.
        TelemetryEvent e{QStringLiteral("app_open"), Json::object({{"cold_start", true}}),
                         QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), QTimeZone(3600)), 1};
        const Json body = TelemetryService::buildBatchPayload(QStringLiteral("1.2.3"), {e});
        // Comparing the whole text fixes the order of the keys as well as their values.
        QCOMPARE(jsonText(body), QStringLiteral("{\"app_version\":\"1.2.3\",\"platform\":\"desktop\",\"events\":[{\"type\":"
                                                "\"app_open\",\"ts\":\"2026-03-04T04:06:07.089Z\",\"props\":{\"cold_start\":true}}]}"));
    }

    void sequenceNumbersFromOne()
    {
        const QString id = TelemetrySequence::randomSessionId();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch());
        // Two calls must differ, otherwise events of separate sessions would share one id.
        QVERIFY(id != TelemetrySequence::randomSessionId());
        TelemetrySequence s(id);
        QCOMPARE(jsonText(s.next()), QStringLiteral("{\"session_id\":\"%1\",\"seq\":1}").arg(id));
        // Each call to next() uses up a number: the comparison above took 1, so this one gets 2.
        QCOMPARE(jsonText(s.next().at("seq")), jsonText(Json(2)));
    }

    void digestGolden_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<QString>>("stack");
        QTest::addColumn<quint32>("digest");
        // The digests are fixed numbers, so a change in what is hashed, or how, fails here instead
        // of silently regrouping crashes.
        QTest::newRow("message only") << QStringLiteral("boom") << std::optional<QString>() << 3348403114u;
        // UTF-8 bytes, not the low bytes of UTF-16 units (that would give 2008309394).
        QTest::newRow("utf-8") << QStringLiteral("ошибка") << std::optional<QString>() << 1376261239u;
        QTest::newRow("stack") << QStringLiteral("StateError: bad")
                               << std::optional<QString>(
                                      QStringLiteral("#0 main (file:///app/main.x:12:5)\n#1 run (file:///app/run.x:3:1)"))
                               << 21142072u;
        // The digest equals that of the "message only" row: a stack of blank lines counts as no
        // stack.
        QTest::newRow("blank stack lines add nothing") << QStringLiteral("boom")
                                                       << std::optional<QString>(QStringLiteral("\n  \n")) << 3348403114u;
    }
    void digestGolden()
    {
        QFETCH(QString, message);
        QFETCH(std::optional<QString>, stack);
        QFETCH(quint32, digest);
        QCOMPARE(crashDigest(message, stack), digest);
    }

    void digestGroupsLikeCrashes_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Four frames, one more than the digest takes in, so that a change in the last one can be
        // shown to have no effect.
        const QString base = QStringLiteral("#0 f (a.x:1:2)\n#1 g (b.x:3:4)\n#2 h (c.x:5:6)\n#3 i (d.x:7:8)");
        // Only line and column numbers differ, as they do between builds of the same code, so the
        // crash stays in the same group.
        QTest::newRow("line and column") << base << QStringLiteral("#0 f (a.x:10:20)\n#1 g (b.x:30:4)\n#2 h (c.x:5:66)\n#3 i (d.x:7:8)") << true;
        QTest::newRow("below the third line") << base << QStringLiteral("#0 f (a.x:1:2)\n#1 g (b.x:3:4)\n#2 h (c.x:5:6)\n#3 other (z.x:9:9)") << true;
        // The second frame names another function and so changes the digest. The missing fourth
        // frame has no part in it, as the row above shows.
        QTest::newRow("another function") << base << QStringLiteral("#0 f (a.x:1:2)\n#1 other (b.x:3:4)\n#2 h (c.x:5:6)") << false;
    }
    void digestGroupsLikeCrashes()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(crashDigest(QStringLiteral("boom"), a) == crashDigest(QStringLiteral("boom"), b), same);
    }

    void exceptionType_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("type");
        // Leading spaces are skipped and the name ends at the colon.
        QTest::newRow("exception") << QStringLiteral("  FormatException: bad input") << QStringLiteral("FormatException");
        QTest::newRow("error") << QStringLiteral("StateError(closed)") << QStringLiteral("StateError");
        QTest::newRow("underscore") << QStringLiteral("_TypeError: x") << QStringLiteral("_TypeError");
        // Digits and underscores are allowed within the name.
        QTest::newRow("digits") << QStringLiteral("Http2_Error x") << QStringLiteral("Http2_Error");
        // The name has to start with a capital, so an ordinary sentence beginning with "error" is
        // not taken for a type.
        QTest::newRow("lower case") << QStringLiteral("error: x") << QStringLiteral("unclassified");
        QTest::newRow("other word") << QStringLiteral("Bad thing") << QStringLiteral("unclassified");
        // A single underscore may come first, as in the "underscore" row, but not two.
        QTest::newRow("two underscores") << QStringLiteral("__Error") << QStringLiteral("unclassified");
        // "Error" has to end the name; at its start it proves nothing.
        QTest::newRow("suffix inside") << QStringLiteral("ErrorCode 5") << QStringLiteral("unclassified");
        QTest::newRow("empty") << QString() << QStringLiteral("unclassified");
    }
    void exceptionType()
    {
        QFETCH(QString, message);
        QFETCH(QString, type);
        QCOMPARE(crashExceptionType(message), type);
    }

    void frames_data()
    {
        QTest::addColumn<std::optional<QString>>("stack");
        QTest::addColumn<std::optional<QString>>("frames");
        QTest::newRow("no stack") << std::optional<QString>() << std::optional<QString>();
        // A stack with nothing but blanks and suspension markers gives no value at all, not an
        // empty text.
        QTest::newRow("blank") << std::optional<QString>(QStringLiteral(" \n<asynchronous suspension>\n"))
                               << std::optional<QString>();
        // Frame numbers and surrounding spaces are removed, and blank and suspension lines
        // disappear, so the frames follow each other directly.
        QTest::newRow("numbers and gaps")
            << std::optional<QString>(QStringLiteral("#0      f (src/a.cpp)\n\n<asynchronous suspension>\n  #12 g (src/b.cpp)  "))
            << std::optional<QString>(QStringLiteral("f (src/a.cpp)\ng (src/b.cpp)"));
        const QString huge = frame(0, 1000);
        // A first frame that is too long is cut and not dropped, or nothing would be left to
        // report. 599 characters and the ellipsis make exactly 600, which leaves no room for a
        // second frame.
        QTest::newRow("first frame of 1000") << std::optional<QString>(huge + QStringLiteral("\nf1 (src/b.cpp)"))
                                             << std::optional<QString>(huge.left(599) + QStringLiteral("…"));
        // Exactly 600 characters still fit, so there is no ellipsis.
        QTest::newRow("first frame of 600 whole")
            << std::optional<QString>(frame(0, 600) + QStringLiteral("\nf1"))
            << std::optional<QString>(frame(0, 600));
        // Eight frames of 20 characters with seven line feeds make 167, far below 600, so here the
        // number of frames is what sets the limit.
        QStringList ten;
        for (int i = 0; i < 10; ++i) ten << frame(i, 20);
        QTest::newRow("eight frames") << std::optional<QString>(ten.join('\n'))
                                      << std::optional<QString>(ten.mid(0, 8).join('\n'));
        // 299 + 1 + 300 = 600 fits; one more character does not.
        QTest::newRow("600 in all") << std::optional<QString>(frame(0, 299) + '\n' + frame(1, 300) + '\n' + frame(2, 5))
                                    << std::optional<QString>(frame(0, 299) + '\n' + frame(1, 300));
        // The second frame would make 601 and is left out whole, since only the first frame may be
        // cut. The third, with 20 characters, would still fit but is not taken either: collecting
        // stops at the first frame that does not fit.
        QTest::newRow("601 in all") << std::optional<QString>(frame(0, 299) + '\n' + frame(1, 301) + '\n' + frame(2, 20))
                                    << std::optional<QString>(frame(0, 299));
    }
    void frames()
    {
        QFETCH(std::optional<QString>, stack);
        QFETCH(std::optional<QString>, frames);
        QCOMPARE(crashFrames(stack, RedactionContext()), frames);
    }

    void framesAreRedacted()
    {
        // The name to hide is handed over in the context and also occurs as a folder in the
        // frame's path.
        const RedactionContext ctx({}, {QStringLiteral("alice-laptop")});
        const std::optional<QString> frames =
            crashFrames(QStringLiteral("#0 open (C:\\Users\\alice-laptop\\app\\main.cpp)"), ctx);
        // Checked before the value is read, since crashFrames can return nothing.
        QVERIFY(frames);
        QVERIFY2(!frames->contains(QStringLiteral("alice-laptop")), qPrintable(*frames));
    }

    void library_data()
    {
        QTest::addColumn<std::optional<QString>>("stack");
        QTest::addColumn<std::optional<QString>>("lib");
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>();
        // The blank line and the suspension marker are skipped to reach the first real frame. The
        // library is the text between "package:" and the first slash.
        QTest::newRow("package") << std::optional<QString>(QStringLiteral("\n<asynchronous suspension>\n#0 f (package:net_kit/src/a.x:1:2)"))
                                 << std::optional<QString>(QStringLiteral("net_kit"));
        // A frame from a system library is reported under one common name and not by its path.
        QTest::newRow("runtime") << std::optional<QString>(QStringLiteral("#0 /usr/lib/libstdc++.so.6(+0x1f) [0x7f]"))
                                 << std::optional<QString>(kCrashLibRuntime);
        // Only the first frame decides. It lies in our own sources, so the package in the second
        // frame is not blamed.
        QTest::newRow("own code") << std::optional<QString>(QStringLiteral("#0 f (src/a.cpp:3)\n#1 g (package:other/b.x)"))
                                  << std::optional<QString>();
    }
    void library()
    {
        QFETCH(std::optional<QString>, stack);
        QFETCH(std::optional<QString>, lib);
        QCOMPARE(crashLib(stack), lib);
    }

    void installScope_data()
    {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("scope");
        QTest::newRow("user") << QStringLiteral("C:\\Users\\A\\AppData\\Local\\Programs\\Trevalune\\trevalune.exe") << QStringLiteral("user");
        // Case and the kind of slash must not matter, as Windows treats such paths as the same.
        QTest::newRow("all, forward slashes, other case") << QStringLiteral("c:/program files/Trevalune/trevalune.exe") << QStringLiteral("all");
        QTest::newRow("x86 folder") << QStringLiteral("C:\\Program Files (x86)\\T\\t.exe") << QStringLiteral("all");
        // The path starts with the same characters as the Program Files folder but lies outside
        // it, so a match has to end at a folder boundary.
        QTest::newRow("prefix of a name is no folder") << QStringLiteral("C:\\Program FilesX\\t.exe") << QStringLiteral("other");
        // Being under LOCALAPPDATA is not enough; the Programs folder below it is required.
        QTest::newRow("local but not Programs") << QStringLiteral("C:\\Users\\A\\AppData\\Local\\T\\t.exe") << QStringLiteral("other");
    }
    void installScope()
    {
        QFETCH(QString, exe);
        QFETCH(QString, scope);
        // The values are deliberately untidy: spaces around one, a backslash at the end of
        // another, and one that is blank. The blank one has to be ignored, because an empty prefix
        // would match every path and turn the "other" rows into "all".
        const QHash<QString, QString> env{{QStringLiteral("LOCALAPPDATA"), QStringLiteral(" C:\\Users\\A\\AppData\\Local ")},
                                          {QStringLiteral("ProgramFiles"), QStringLiteral("C:\\Program Files\\")},
                                          {QStringLiteral("ProgramW6432"), QStringLiteral("   ")},
                                          {QStringLiteral("ProgramFiles(x86)"), QStringLiteral("C:\\Program Files (x86)")}};
        QCOMPARE(installScopeOf(exe, env), scope);
        // With no variables set there is no folder to compare with, so every row's path gives
        // "other".
        QCOMPARE(installScopeOf(exe, {}), QStringLiteral("other"));
    }

    void crashPropertiesInOrder()
    {
        // The message is far longer than the 200 characters allowed below, so the limit really
        // comes into play.
        const QString message = QStringLiteral("FormatException: token=abc123secretvalue " ) + QString(300, QLatin1Char('y'));
        const Json props = crashPropsExtended(RedactionContext(), message, QStringLiteral("user"), false,
                                              QStringLiteral("22631"), QStringLiteral("#0 f (package:app/a.x:1:2)"));
        // is_admin is present although its value is false: a known "no" is sent, and only an
        // unknown value is left out.
        QCOMPARE(keysOf(props), (QStringList{"exc", "frames", "msg", "lib", "os_build", "is_admin", "install_scope"}));
        QCOMPARE(jsonText(props.at("exc")), jsonText(Json("FormatException")));
        QVERIFY(toQString(props.at("msg").get<std::string>()).size() <= 200);
        QCOMPARE(jsonText(props.at("is_admin")), jsonText(Json(false)));
        const Json bare = crashPropsExtended(RedactionContext(), QStringLiteral("x"), std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
        // Every optional input is missing, and its key is left out instead of being sent as null.
        // The type and the message remain.
        QCOMPARE(keysOf(bare), (QStringList{"exc", "msg"}));

        const Json full = crashProps(QStringLiteral("boom"), kCrashTypeUnhandled, std::nullopt);
        QCOMPARE(jsonText(full.at("type")), jsonText(Json("zone_error")));
        // The same number as in the "message only" row of digestGolden, so the event carries the
        // digest of the message it was given.
        QCOMPARE(jsonText(full.at("digest")), jsonText(Json(3348403114u)));
        QStringList keys = keysOf(full);
        // The version is taken out first, so its presence or position does not affect the order
        // check. Keys after the fourth are left open.
        keys.removeAll(QStringLiteral("version"));
        QCOMPARE(keys.mid(0, 4), (QStringList{"type", "digest", "exc", "msg"}));
    }
};

QTEST_GUILESS_MAIN(TelemetryPropsTest)
#include "test_telemetry_props.moc"
