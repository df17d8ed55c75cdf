// Descriptive headers, the device name's encoding (against the JavaScript engine's
// encodeURIComponent), the install id and the two interceptors.
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "memory_secure_store.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "storage/storage_service.h"
#include "wait_for.h"

namespace {

// The defaults describe one complete machine, and a row replaces only the parts it is about.
platform::DeviceInfo windowsInfo(QString product = QStringLiteral("Windows 11 Pro"), QString display = QStringLiteral("23H2"),
                                 QString buildLab = QStringLiteral("22631.ni_release.220506-1250"))
{
    platform::DeviceInfo info;
    info.productName = std::move(product);
    info.displayVersion = std::move(display);
    info.build = std::move(buildLab);
    return info;
}

// The sources outlive this call, so the lambdas hold copies of both structures and no references
// to the parameters.
void useInfo(platform::DeviceInfo info, platform::PackageInfo pkg = {QStringLiteral("1.4.2"), QStringLiteral("57")})
{
    DeviceHeaders::setInfoSources([pkg]() { return pkg; }, [info]() { return info; });
}

QStringList names(const HttpHeaders& h)
{
    QStringList out;
    for (const auto& e : h.entries()) out << QString::fromLatin1(e.first);
    return out;
}

// encodeURIComponent of each text, computed by node.
std::optional<QStringList> nodeEncode(const QStringList& texts, QString* problem)
{
    // A missing or hanging node is no fault of the encoder. The function then returns nothing and
    // gives the reason in problem, and the caller skips its test.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        *problem = QStringLiteral("node is not installed");
        return std::nullopt;
    }
    QProcess p;
    // The texts go in through standard input as JSON and not on the command line, so quotes,
    // backslashes and non-Latin letters arrive unchanged.
    p.start(node, {QStringLiteral("-e"),
                   QStringLiteral("const t=JSON.parse(require('fs').readFileSync(0,'utf8'));"
                                  "process.stdout.write(JSON.stringify(t.map(encodeURIComponent)));")});
    if (!p.waitForStarted(10000)) {
        *problem = QStringLiteral("node did not start");
        return std::nullopt;
    }
    Json input = Json::array();
    for (const QString& t : texts) input.push_back(toStd(t));
    p.write(jsonBytes(input));
    // readFileSync(0) reads until the end of the input. If the channel stayed open, node would
    // wait for more and run into the timeout below.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        // Ends the process and waits for it, so that the QProcess is not destroyed while its
        // program still runs.
        p.kill();
        p.waitForFinished(2000);
        *problem = QStringLiteral("node did not finish");
        return std::nullopt;
    }
    const Json out = parseJson(p.readAllStandardOutput());
    QStringList result;
    for (const Json& s : out) result << QString::fromStdString(s.get<std::string>());
    return result;
}

}

// The headers, the install id and the effective id are static state of the process, and the tests
// share them. Each test therefore starts from a reset, and the last one leaves nothing behind.
class TestDeviceHeaders : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Clears all three places that can supply a value. Without this an id or a header of an
        // earlier test would show up where a test expects none.
        DeviceHeaders::_resetForTests();
        DeviceId::_resetForTests();
        setEffectiveDeviceId(std::nullopt);
    }
    void cleanupTestCase()
    {
        DeviceHeaders::_resetForTests();
        DeviceId::_resetForTests();
        setEffectiveDeviceId(std::nullopt);
    }

    void baseHeaders_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("buildLab");
        // The list holds the order of the headers as well as their values.
        QTest::addColumn<QStringList>("expected"); // name=value, in order
        // The model is "PC" and the part of the build lab before its first dot:
        // "22631.ni_release.220506-1250" gives "PC 22631". The version joins the package version
        // and its build number with a plus sign.
        QTest::newRow("full") << "Windows 11 Pro" << "23H2" << "22631.ni_release.220506-1250"
                              << QStringList{"X-Platform=desktop", "X-App-Version=1.4.2+57",
                                             "X-OS-Version=Windows 11 Pro 23H2", "X-Device-Model=PC 22631",
                                             "X-Device-Name=Windows%2011%20Pro"};
        QTest::newRow("build lab without a dot") << "Windows 10 Home" << "" << "19045"
                                                 << QStringList{"X-Platform=desktop", "X-App-Version=1.4.2+57",
                                                                "X-OS-Version=Windows 10 Home", "X-Device-Model=PC 19045",
                                                                "X-Device-Name=Windows%2010%20Home"};
        // With nothing to report, the OS version and device name headers are left out and not sent
        // empty, and the model is "PC" without a blank after it.
        QTest::newRow("empty build lab, no product") << "" << "" << ""
                                                     << QStringList{"X-Platform=desktop", "X-App-Version=1.4.2+57",
                                                                    "X-Device-Model=PC"};
        // A blank product counts as none, so the OS version is "22H2" with no leading blank.
        // Nothing stands before the dot, so the model has no number.
        QTest::newRow("build lab starting with a dot") << " " << "22H2" << ".x"
                                                       << QStringList{"X-Platform=desktop", "X-App-Version=1.4.2+57",
                                                                      "X-OS-Version=22H2", "X-Device-Model=PC"};
    }
    void baseHeaders()
    {
        QFETCH(QString, product);
        QFETCH(QString, display);
        QFETCH(QString, buildLab);
        QFETCH(QStringList, expected);
        // Before ensure() has run there are no headers at all, not even the fixed platform.
        QVERIFY(DeviceHeaders::headers().isEmpty());
        useInfo(windowsInfo(product, display, buildLab));
        test::waitFor(DeviceHeaders::ensure());
        QStringList got;
        // Held: the entries of a temporary would be gone before the loop reads them.
        const HttpHeaders headers = DeviceHeaders::headers();
        for (const auto& e : headers.entries())
            got << QString::fromLatin1(e.first) + QLatin1Char('=') + QString::fromUtf8(e.second);
        QCOMPARE(got, expected);
    }

    void failingSourceKeepsEarlierHeaders()
    {
        DeviceHeaders::setInfoSources([]() -> platform::PackageInfo { throw std::runtime_error("no package"); }, nullptr);
        test::waitFor(DeviceHeaders::ensure()); // never throws
        QVERIFY(DeviceHeaders::headers().isEmpty());

        useInfo(windowsInfo());
        test::waitFor(DeviceHeaders::ensure());
        const HttpHeaders before = DeviceHeaders::headers();
        // Here the package source succeeds with a new version and only the device source throws.
        // The headers must stay entirely as they were; a new version beside old device data would
        // be a mixture.
        DeviceHeaders::setInfoSources([]() { return platform::PackageInfo{"2.0.0", "1"}; },
                                      []() -> platform::DeviceInfo { throw std::runtime_error("no registry"); });
        test::waitFor(DeviceHeaders::ensure());
        QCOMPARE(DeviceHeaders::headers().entries(), before.entries());
    }

    void userNameAndFallback()
    {
        useInfo(windowsInfo());
        test::waitFor(DeviceHeaders::ensure());
        // The blanks around the name are trimmed and the rest is encoded as UTF-8 bytes: the first
        // letter, U+041C, becomes %D0%9C.
        DeviceHeaders::setDeviceName(QStringLiteral("  Мой ноутбук "));
        QCOMPARE(DeviceHeaders::headers().value("X-Device-Name"),
                 QStringLiteral("%D0%9C%D0%BE%D0%B9%20%D0%BD%D0%BE%D1%83%D1%82%D0%B1%D1%83%D0%BA"));
        const HttpHeaders snapshot = DeviceHeaders::headers();
        // A blank name counts as no name, so the product name takes its place again.
        DeviceHeaders::setDeviceName(QStringLiteral("   "));
        QCOMPARE(DeviceHeaders::headers().value("X-Device-Name"), QStringLiteral("Windows%2011%20Pro"));
        QVERIFY(snapshot.value("X-Device-Name").startsWith(QStringLiteral("%D0%9C"))); // an earlier map stays as it was
        DeviceHeaders::setDeviceName(QStringLiteral("Work"));
        DeviceHeaders::setDeviceName(std::nullopt); // sign-out
        QCOMPARE(DeviceHeaders::headers().value("X-Device-Name"), QStringLiteral("Windows%2011%20Pro"));
        // Changing the name several times has not moved its header from the last place.
        QCOMPARE(names(DeviceHeaders::headers()).last(), QStringLiteral("X-Device-Name"));
    }

    void deviceNameHeader_data()
    {
        QTest::addColumn<QVariant>("user");
        QTest::addColumn<QVariant>("fallback");
        QTest::addColumn<QVariant>("expected");
        // An invalid QVariant stands for a missing value. The helper opt in the test turns it into
        // nullopt, which keeps "no name" apart from an empty one.
        const QVariant null;
        // The apostrophe and the brackets stay as they are and only the blanks are encoded, as
        // encodeURIComponent does.
        QTest::newRow("user name") << QVariant("Anna's PC (1)") << QVariant("Windows 11") << QVariant("Anna's%20PC%20(1)");
        QTest::newRow("no user, product") << null << QVariant(" Windows 11 ") << QVariant("Windows%2011");
        // Only a null user name falls back; setDeviceName turns a blank one into null.
        QTest::newRow("blank user given directly") << QVariant("   ") << QVariant("Windows 11") << null;
        QTest::newRow("blank user, no product") << QVariant("   ") << null << null;
        QTest::newRow("both null") << null << null << null;
        QTest::newRow("both blank") << QVariant(" ") << QVariant("\t") << null;
        // The limit of 80 applies to the name before encoding, so the header itself may be longer.
        QTest::newRow("100 characters cut to 80") << QVariant(QString(100, QLatin1Char('a'))) << null
                                                  << QVariant(QString(80, QLatin1Char('a')));
        // The emoji takes two UTF-16 units, the 80th and the 81st. A plain cut at 80 would keep
        // the first half, which is no valid character, so that half is dropped and 79 letters
        // remain.
        QTest::newRow("cut keeps no half surrogate")
            << QVariant(QString(79, QLatin1Char('a')) + QStringLiteral("😀b")) << null
            << QVariant(QString(79, QLatin1Char('a')));
    }
    void deviceNameHeader()
    {
        QFETCH(QVariant, user);
        QFETCH(QVariant, fallback);
        QFETCH(QVariant, expected);
        const auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt; };
        QCOMPARE(DeviceHeaders::deviceNameHeader(opt(user), opt(fallback)), opt(expected));
    }

    void nameEncodingMatchesEncodeURIComponent()
    {
        // Between them the samples cover letters of two, three and four UTF-8 bytes, the marks
        // that stay unencoded, and ASCII signs that must be encoded.
        const QStringList samples = {
            QStringLiteral("Ноутбук Анны"),
            QStringLiteral("a-b_c.d!e~f*g'h(i)j"),
            QStringLiteral("100% #1 & co; a=b/c?d:e@f+g$h,i"),
            QStringLiteral("Ελληνικά 日本語 😀"),
            QStringLiteral("tab\there \"quoted\" <x> [y] {z} | \\ ^ `"),
            QString(100, QChar(0x0416)), // Cyrillic: cut to 80 letters of six characters each
        };
        QString problem;
        QStringList cut;
        // node only encodes, so the trimming and the cut are repeated here. None of the samples
        // has a surrogate pair at the cut, so a plain left(80) gives the same text.
        for (const QString& s : samples) cut << s.trimmed().left(80);
        const auto expected = nodeEncode(cut, &problem);
        if (!expected) QSKIP(qPrintable(problem));
        for (qsizetype i = 0; i < samples.size(); ++i)
            QCOMPARE(DeviceHeaders::deviceNameHeader(samples[i], std::nullopt).value(), expected->at(i));
        // Each of these letters has two UTF-8 bytes and each byte becomes three characters, so 80
        // letters give 480.
        QCOMPARE(DeviceHeaders::deviceNameHeader(samples.last(), std::nullopt)->size(), 80 * 6);
    }

    void headersInterceptorReplaces()
    {
        useInfo(windowsInfo());
        test::waitFor(DeviceHeaders::ensure());
        HttpRequest request;
        // This value is there before the interceptor runs and has to be replaced, while Accept is
        // none of its headers and must stay.
        request.headers.set("X-Platform", QByteArrayLiteral("mobile"));
        request.headers.set("Accept", QByteArrayLiteral("*/*"));
        DeviceHeadersInterceptor interceptor;
        test::waitFor(interceptor.onRequest(request));
        QCOMPARE(request.headers.value("X-Platform"), QStringLiteral("desktop"));
        QCOMPARE(request.headers.value("Accept"), QStringLiteral("*/*"));
        // Accept plus the device headers, and no more: X-Platform was replaced and not added a
        // second time.
        QCOMPARE(request.headers.size(), 1 + DeviceHeaders::headers().size());
    }

    void idInterceptor()
    {
        DeviceIdInterceptor interceptor;
        // init() has cleared both ids. With none to send, the kind is left out too, so a request
        // never carries one header without the other.
        HttpRequest none;
        test::waitFor(interceptor.onRequest(none));
        QVERIFY(!none.headers.contains("X-Device-Id"));
        QVERIFY(!none.headers.contains("X-Device-Kind"));

        MemorySecureStore store;
        // A stored value is used as it is, even when it does not have the shape of a UUID.
        store.values.insert("device_id", "not-a-uuid");
        StorageService storage(store);
        test::waitFor(DeviceId::ensure(storage));
        HttpRequest request;
        // An id already on the request gives way to the stored one. The size check below shows
        // that there is still one X-Device-Id beside the kind.
        request.headers.set("X-Device-Id", QByteArrayLiteral("old"));
        test::waitFor(interceptor.onRequest(request));
        QCOMPARE(request.headers.value("X-Device-Id"), QStringLiteral("not-a-uuid"));
        QCOMPARE(request.headers.value("X-Device-Kind"), QStringLiteral("desktop"));
        QCOMPARE(request.headers.size(), 2);

        // Once an effective id is set, the same interceptor sends it in place of the install id.
        setEffectiveDeviceId(QStringLiteral("0123456789abcdef0123456789abcdef"));
        HttpRequest keyed;
        test::waitFor(interceptor.onRequest(keyed));
        QCOMPARE(keyed.headers.value("X-Device-Id"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    }

    void installIdCreatedOnceAndKept()
    {
        MemorySecureStore store;
        StorageService storage(store);
        test::waitFor(DeviceId::ensure(storage));
        const QString id = DeviceId::installId().value();
        QCOMPARE(store.values.value("device_id"), id);
        // The second call finds the id in memory. The log of the store shows a single read, so
        // calling ensure() again costs no access.
        test::waitFor(DeviceId::ensure(storage));
        QCOMPARE(store.log.count(QStringLiteral("read device_id")), 1);

        // Next process: the stored id is read back.
        DeviceId::_resetForTests();
        test::waitFor(DeviceId::ensure(storage));
        QCOMPARE(DeviceId::installId().value(), id);

        // An empty stored value is replaced.
        DeviceId::_resetForTests();
        // An empty id would identify nothing, so it counts as missing: a new one is made and
        // written back.
        store.values.insert("device_id", QString());
        test::waitFor(DeviceId::ensure(storage));
        QVERIFY(!DeviceId::installId()->isEmpty());
        QCOMPARE(store.values.value("device_id"), *DeviceId::installId());
    }

    void storeFailureGivesMemoryOnlyId()
    {
        MemorySecureStore store;
        // Both reading and writing the id can fail without stopping the application. An id is
        // still made, kept in memory and not stored, so the next process will not find it.
        store.failingKeys.insert("device_id");
        StorageService storage(store);
        test::waitFor(DeviceId::ensure(storage));
        QVERIFY(DeviceId::installId().has_value());
        // The length of a UUID as text: 32 hexadecimal digits and 4 hyphens.
        QCOMPARE(DeviceId::installId()->size(), 36);
        QVERIFY(!store.values.contains("device_id"));
    }

    void uuidShape()
    {
        // Fixes the two places a version 4 UUID reserves: the third group starts with 4, and the
        // fourth with 8, 9, a or b. Capital letters do not match.
        static const QRegularExpression v4(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = DeviceId::_generateV4();
            QVERIFY2(v4.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // The set drops repeated values, so its size is 200 only if no id came twice.
        QCOMPARE(seen.size(), 200);
    }
};

// The waiting helpers and QProcess need an application object but no window, so the variant
// without a GUI is enough.
QTEST_GUILESS_MAIN(TestDeviceHeaders)
#include "test_device_headers.moc"
