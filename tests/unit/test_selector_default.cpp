// The selector default written into a configuration before the engine starts.
#include <QTest>

#include "connection/vpn_service.h"

namespace {
// The members are stored as given, so a test can put a null or a number among them.
Json selector(const char* tag, const Json& members) { return Json{{"type", "selector"}, {"tag", tag}, {"outbounds", members}}; }

// Two selectors and a node; the second selector already has a default.
Json twoSelectors()
{
    // Asked for DE, the search runs over NL and the null and finds no match, so this selector
    // keeps "x". Asked for NL, the old default "x" is replaced.
    Json second = selector("b", Json::array({"NL", nullptr}));
    second["default"] = "x";
    return Json{{"z", 1}, {"outbounds", Json::array({selector("a", Json::array({"DE", "NL"})), Json{{"type", "vless"}, {"tag", "DE"}}, second})}};
}
// Takes the configuration by value, so the caller's copy stays as it was. The index counts every
// outbound, nodes included: in twoSelectors the selectors sit at 0 and 2.
Json withDefault(Json config, int index, const char* tag)
{
    config["outbounds"][index]["default"] = tag;
    return config;
}
}

class TestSelectorDefault : public QObject {
    Q_OBJECT

private slots:
    void patches_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("expected");
        const QString two = jsonText(twoSelectors());
        QTest::newRow("every selector offering it") << two << "NL" << jsonText(withDefault(withDefault(twoSelectors(), 0, "NL"), 2, "NL"));
        QTest::newRow("only the one offering it") << two << "DE" << jsonText(withDefault(twoSelectors(), 0, "DE"));
        // Untouched texts come back byte for byte, spacing included.
        const QString spaced = QStringLiteral("{ \"outbounds\" : [ {\"type\":\"selector\",\"outbounds\":[\"DE\"]} ] }");
        QTest::newRow("no selector offers it") << spaced << "FI" << spaced;
        QTest::newRow("not JSON") << "{outbounds" << "DE" << "{outbounds";
        QTest::newRow("not an object") << "[1]" << "DE" << "[1]";
        QTest::newRow("no outbounds") << "{\"log\":{}}" << "DE" << "{\"log\":{}}";
        // The number 7 matches the tag "7"; the default is then written as text while the member
        // stays a number.
        const Json numeric{{"outbounds", Json::array({selector("s", Json::array({7}))})}};
        QTest::newRow("member that is no text") << jsonText(numeric) << "7" << jsonText(withDefault(numeric, 0, "7"));
    }
    void patches()
    {
        QFETCH(QString, config);
        QFETCH(QString, tag);
        QFETCH(QString, expected);
        // Compares whole texts, so a patched configuration must also agree with jsonText in key
        // order and spacing.
        QCOMPARE(OutboundSelector::patchSelectorDefault(config, tag), expected);
    }
};

QTEST_GUILESS_MAIN(TestSelectorDefault)
#include "test_selector_default.moc"
