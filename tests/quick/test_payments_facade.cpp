// The payment screen's facade: money texts, which links may be opened, and the QR codes
// read back by a decoder.
#include <QGuiApplication>
#include <QTest>

#include "qml_payments.h"
#include "qml_payments_qr.h"
#include "qr_decode.h"

class TestPaymentsFacade : public QObject {
    Q_OBJECT
private slots:
    void money_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("rub");
        QTest::addColumn<QString>("usd");
        QTest::newRow("whole") << 300.0 << "300 ₽" << "$300";
        QTest::newRow("half") << 149.5 << "149.50 ₽" << "$149.50";
        QTest::newRow("cents") << 2.99 << "2.99 ₽" << "$2.99";
        QTest::newRow("zero") << 0.0 << "0 ₽" << "$0";
    }
    void money()
    {
        QFETCH(double, amount);
        QFETCH(QString, rub);
        QFETCH(QString, usd);
        QCOMPARE(PaymentsFacade::rub(amount), rub);
        QCOMPARE(PaymentsFacade::usd(amount), usd);
    }

    void onlyHttpsLinksOpen_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://pay.example.net/checkout/1" << true;
        QTest::newRow("https sbp") << "https://qr.nspk.ru/AS1A0047?type=02" << true;
        QTest::newRow("http") << "http://pay.example.net/checkout/1" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("intent") << "intent://pay#Intent;end" << false;
        QTest::newRow("bank app") << "bank100000000111://qr.nspk.ru/AS1" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("text") << "не ссылка" << false;
    }
    void onlyHttpsLinksOpen()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        QCOMPARE(PaymentsFacade::mayOpen(link), opens);
    }

    void qrReadsBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("margin");
        QTest::newRow("sbp link, M, 240") << "https://qr.nspk.ru/AS1A0047EAH9GLIK8R1QPMNK5CH3AL9E?type=02&bank=100000000111&sum=39900&cur=RUB"
                                          << "M" << 272 << 16;
        QTest::newRow("invite, L, 180") << "https://trevalune.ru/i/trev-ab3d-k7mn" << "L" << 204 << 12;
    }
    void qrReadsBack()
    {
        QFETCH(QString, text);
        QFETCH(QString, level);
        QFETCH(int, size);
        QFETCH(int, margin);
        const QImage image = QrCode::render(text, level, size, margin);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(size, size));
        QCOMPARE(test::decodeQr(image), QStringList{text});
    }

    void qrOfNothingIsNull() { QVERIFY(QrCode::render(QString(), QStringLiteral("M"), 240, 16).isNull()); }
};

QTEST_MAIN(TestPaymentsFacade)
#include "test_payments_facade.moc"
