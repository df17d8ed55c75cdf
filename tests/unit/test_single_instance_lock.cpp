// The single-instance lock: its port, the message framing on a raw socket, the read limit,
// acquiring, suspending and forwarding.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include "instance/single_instance_lock.h"
#include "lock_port.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// Global because a Qt message handler is a plain function without a context pointer. It is emptied
// in init(), so a test sees just the messages of its own row.
QStringList g_messages;
// Records the text and does not pass it on, so messages logged during a test appear in the output
// only where a check prints them.
void capture(QtMsgType, const QMessageLogContext&, const QString& text) { g_messages << text; }

// Searches for a part of a message, since the full lines also hold details such as the port or an
// error text.
bool logged(const QString& part)
{
    for (const QString& m : std::as_const(g_messages))
        if (m.contains(part)) return true;
    return false;
}

// The length goes first as four bytes with the highest one leading: 16 becomes 00 00 00 10. It can
// be given freely, so tests can announce a length that does not match the text.
QByteArray header(quint32 length)
{
    QByteArray h(4, '\0');
    qToBigEndian<quint32>(length, h.data());
    return h;
}

// The length counts bytes, not characters, which matters as soon as a text is not plain ASCII.
QByteArray frame(const QByteArray& text) { return header(quint32(text.size())) + text; }

}

// The lock and the sockets that talk to it live in the same thread, so a test has to run the event
// loop through the wait helpers for either side to advance. A blocking wait for an answer would
// starve the lock that has to give it.
class SingleInstanceLockTest : public QObject {
    Q_OBJECT
    quint16 m_port = 0;
    // The handler that was active before the test, put back in cleanup().
    QtMessageHandler m_previous = nullptr;

    // Connects to the lock and sends the chunks one by one, each after the last was read.
    std::unique_ptr<QTcpSocket> sendChunks(const QList<QByteArray>& chunks)
    {
        // The caller owns the socket and must keep it as long as the connection is needed, since
        // destroying it closes the connection.
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        // A failed connect yields null, which callers check before they use the socket.
        if (!socket->waitForConnected(5000)) return nullptr;
        for (const QByteArray& chunk : chunks) {
            // Flushing and then running the event loop for 20 ms lets the lock read one chunk
            // before the next is sent. Written back to back, the chunks could arrive joined, and
            // the split headers would go untested.
            socket->write(chunk);
            socket->flush();
            test::waitEvents(20);
        }
        return socket;
    }

private slots:
    // Runs before each test row. The variable must be set before a lock or a forward looks up its
    // port, and a free port keeps the test away from an instance running on the same machine.
    void init()
    {
        m_port = test::freeLockPort();
        QVERIFY(m_port != 0);
        qputenv("TREVALUNE_LOCK_PORT", QByteArray::number(m_port));
        g_messages.clear();
        m_previous = qInstallMessageHandler(capture);
    }
    // Runs after a failed row too, so neither the handler nor the variable leaks into the next
    // one.
    void cleanup()
    {
        qInstallMessageHandler(m_previous);
        qunsetenv("TREVALUNE_LOCK_PORT");
    }

    // Accepted ports run from 22000 to 48999, both included; the rows just outside give no port.
    // Blanks around the number, a plus sign and the 0x prefix are allowed, and 0x55F0 is 22000.
    void portFromEnvironmentText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port"); // 0: not accepted
        QTest::newRow("lowest") << "22000" << 22000;
        QTest::newRow("highest") << "48999" << 48999;
        QTest::newRow("below") << "21999" << 0;
        QTest::newRow("above") << "49000" << 0;
        QTest::newRow("not a number") << "port" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("absent") << QString() << 0;
        QTest::newRow("blanks around") << "  30000 \t" << 30000;
        QTest::newRow("plus sign") << "+30001" << 30001;
        QTest::newRow("minus sign") << "-30001" << 0;
        QTest::newRow("hexadecimal") << "0x55F0" << 22000;
        QTest::newRow("hex digits without prefix") << "55F0" << 0;
        QTest::newRow("trailing junk") << "30000x" << 0;
        QTest::newRow("fraction") << "30000.0" << 0;
    }
    void portFromEnvironmentText()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        const auto got = SingleInstanceLock::portFromEnv(text);
        // Zero lies outside the accepted range, so it can stand for "no port" in the table without
        // hiding a real result.
        QCOMPARE(got.has_value(), port != 0);
        if (got) QCOMPARE(int(*got), port);
    }

    // The port is 17654 plus the session number modulo 4096: session 5 gives 17659 and 4096 comes
    // back to 17654. The highest, 21749, lies below 22000, so a session port cannot equal one set
    // through the environment.
    void portOfSession_data()
    {
        QTest::addColumn<quint32>("session");
        QTest::addColumn<int>("port");
        QTest::newRow("0") << 0u << 17654;
        QTest::newRow("5") << 5u << 17659;
        QTest::newRow("4095") << 4095u << 21749;
        QTest::newRow("4096 wraps to 0") << 4096u << 17654;
    }
    void portOfSession()
    {
        QFETCH(quint32, session);
        QFETCH(int, port);
        QCOMPARE(int(SingleInstanceLock::sessionPort(session)), port);
    }

    void portFollowsTheVariableElseTheSession()
    {
        QCOMPARE(SingleInstanceLock::port(), m_port);
        // One below the accepted range: a value that is refused must lead to the session port,
        // just like a missing one.
        qputenv("TREVALUNE_LOCK_PORT", "21999");
        QCOMPARE(SingleInstanceLock::port(), SingleInstanceLock::sessionPort(SingleInstanceLock::sessionId()));
    }

    // Each row gives the raw chunks to send, whether a URI is published, its text, and a part of
    // the log line that must appear.
    void framing_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("published");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("line");
        const QByteArray show = "trevalune://show";
        QTest::newRow("whole") << QList<QByteArray>{frame(show)} << true << QString(show) << "received forwarded URI trevalune://show";
        // The text has 16 bytes. The chunks carry 1, 2, 1 + 5 and 11 bytes, so neither the header
        // nor the text arrives whole.
        QTest::newRow("header split over chunks")
            << QList<QByteArray>{header(16).left(1), header(16).mid(1, 2), header(16).mid(3) + show.left(5), show.mid(5)}
            << true << QString(show) << "received forwarded URI";
        // The part before the blob is 22 bytes long, so the whole comes to exactly 65536, the
        // largest size accepted. Its log line shows a placeholder in place of the blob.
        const QByteArray longest = "trevalune://auth?blob=" + QByteArray(65536 - 22, 'a');
        QTest::newRow("65536 accepted") << QList<QByteArray>{header(65536), longest.left(30000), longest.mid(30000)} << true
                                        << QString(longest) << "received forwarded URI trevalune://auth?<blob: скрыто>";
        // One byte over the limit: the header alone decides, and the connection is dropped without
        // an acknowledgement.
        QTest::newRow("65537 dropped") << QList<QByteArray>{header(65537) + longest} << false << QString()
                                       << "bogus frame size 65537 — dropping connection";
        // Six bytes follow the 16 announced. They must not become part of the URI.
        QTest::newRow("more than declared") << QList<QByteArray>{header(16) + show + "/extra"} << true << QString(show)
                                            << "received forwarded URI trevalune://show";
        // A length of zero is a complete message, and it is published as an empty URL.
        QTest::newRow("length 0") << QList<QByteArray>{header(0)} << true << QString() << "received forwarded URI";
        QTest::newRow("invalid UTF-8") << QList<QByteArray>{frame("trevalune://\xff\xfe")} << false << QString()
                                       << "decode failure";
        // The bracket is never closed, so the host is malformed. The log gives the length of the
        // text, 11 characters, and not the text itself.
        QTest::newRow("not a URI") << QList<QByteArray>{frame("http://[::1")} << false << QString()
                                   << "dropped malformed URI (11 знаков)";
    }
    void framing()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, published);
        QFETCH(QString, uri);
        QFETCH(QString, line);
        // This clock moves only when a test advances it. Nothing does so here, so the read limit
        // cannot end a connection however slow the machine is.
        VirtualClock clock;
        SingleInstanceLock lock(clock);
        QVERIFY(test::waitFor(lock.tryAcquire()));
        QList<QUrl> got;
        connect(lock.listen(), &ForwardedUris::received, this, [&got](const QUrl& u) { got << u; });
        auto socket = sendChunks(chunks);
        QVERIFY(socket);
        // Every message ends with the primary closing the connection; a complete one is acknowledged first.
        QVERIFY(test::waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        const QByteArray answer = socket->readAll();
        // The acknowledgement says that a whole message was read, not that it was usable:
        // undecodable and malformed texts get it too. A refused length gets none, because its text
        // is not taken.
        QCOMPARE(answer, published || line.contains("decode") || line.contains("malformed")
                             ? QByteArray(1, SingleInstanceLock::kAck)
                             : QByteArray());
        QCOMPARE(got.size(), published ? 1 : 0);
        // The fully encoded form is compared because it matches the text that was sent, without
        // any decoding for display.
        if (published) QCOMPARE(got.first().toString(QUrl::FullyEncoded), uri);
        QVERIFY2(logged(line), qPrintable(g_messages.join('\n')));
        // The text after the header never reaches the log.
        for (const QString& m : std::as_const(g_messages)) QVERIFY(!m.contains("aaaaaaaa"));
    }

    // Three ways to leave a message unfinished: an empty chunk, which sends no bytes, two of the
    // four header bytes, and 9 of the 16 bytes announced.
    void silentConnectionIsClosedAfterFiveSeconds_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("part of a header") << QByteArray("\0\0", 2);
        QTest::newRow("header and part of the text") << header(16) + "trevalune";
    }
    void silentConnectionIsClosedAfterFiveSeconds()
    {
        QFETCH(QByteArray, sent);
        VirtualClock clock;
        SingleInstanceLock lock(clock);
        QVERIFY(test::waitFor(lock.tryAcquire()));
        int published = 0;
        connect(lock.listen(), &ForwardedUris::received, this, [&published] { ++published; });
        auto socket = sendChunks({sent});
        QVERIFY(socket);
        QVERIFY(test::waitUntil([&] { return clock.pendingCount() > 0; })); // the read limit is armed
        // Stops one millisecond short of the limit. The real 50 ms that follow give a close that
        // came too early time to reach the socket before its state is checked.
        clock.advance(SingleInstanceLock::kReadLimitMs - 1);
        test::waitEvents(50);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        // This millisecond completes the limit. The close must come without an acknowledgement, so
        // a sender does not take a partial message for delivered.
        clock.advance(1);
        QVERIFY(test::waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(socket->readAll(), QByteArray());
        QCOMPARE(published, 0);
        QVERIFY(logged("no complete message in 5000 ms"));
    }

    void connectionsQueuedBeforeListenAreReadOnceItAttaches()
    {
        SingleInstanceLock lock;
        QVERIFY(test::waitFor(lock.tryAcquire()));
        // The lock holds the port but listen() has not been called yet, so the message waits in a
        // queued connection.
        auto socket = sendChunks({frame("trevalune://show")});
        QVERIFY(socket);
        test::waitEvents(50);
        QList<QUrl> got;
        // The handler is attached to the object that listen() returns, so a waiting message must
        // be published after that call has returned. If it were published within the call, it
        // would be lost here.
        connect(lock.listen(), &ForwardedUris::received, this, [&got](const QUrl& u) { got << u; });
        QVERIFY2(test::waitUntil([&] { return got.size() == 1; }), qPrintable(g_messages.join('\n')));
    }

    void acquiringIsExclusiveAndSuspendHandsThePortOver()
    {
        SingleInstanceLock first;
        SingleInstanceLock second;
        QVERIFY(test::waitFor(first.tryAcquire()));
        QVERIFY(first.isHeld());
        QVERIFY(test::waitFor(first.tryAcquire())); // already held
        // A second lock in the same process is refused as well, because the port decides who holds
        // it and not the process.
        QVERIFY(!test::waitFor(second.tryAcquire()));
        QVERIFY(!second.isHeld());
        QVERIFY(logged(QString("bind :%1 failed").arg(m_port)));
        QList<QUrl> got;
        connect(first.listen(), &ForwardedUris::received, this, [&got](const QUrl& u) { got << u; });

        // Waiting for suspend() matters: the port has to be free when it completes, or the second
        // lock could not take it on the next line.
        test::waitFor(first.suspend());
        QVERIFY(!first.isHeld());
        QVERIFY(test::waitFor(second.tryAcquire()));
        test::waitFor(second.suspend());

        // Back again: the same listener receives.
        QVERIFY(test::waitFor(first.tryAcquire()));
        // listen() is not called again after the port was taken back, so the connection made
        // before the suspend has to deliver this message.
        QVERIFY(test::waitFor(SingleInstanceLock::forwardUri(QUrl("trevalune://show"))));
        QVERIFY(test::waitUntil([&] { return got.size() == 1; }));
        QCOMPARE(got.first(), QUrl("trevalune://show"));
    }

    // The waiting acquire gives up after about ten seconds: a holder that leaves after 3 s is
    // outlasted, one that stays for 12 s is not.
    void waitingAcquireOutlastsAShortHolder_data()
    {
        QTest::addColumn<qint64>("heldMs");
        QTest::addColumn<bool>("acquired");
        QTest::newRow("held 3 s") << qint64(3000) << true;
        QTest::newRow("held 12 s") << qint64(12000) << false;
    }
    void waitingAcquireOutlastsAShortHolder()
    {
        QFETCH(qint64, heldMs);
        QFETCH(bool, acquired);
        VirtualClock clock;
        auto holder = std::make_unique<QTcpServer>();
        QVERIFY(holder->listen(QHostAddress::LocalHost, m_port));
        SingleInstanceLock lock(clock);
        std::optional<bool> result;
        // The coroutine takes what it needs as reference parameters and captures nothing. Both
        // objects must outlive it, which holds as long as the loop below runs until a result is
        // there.
        auto runner = [](SingleInstanceLock& l, std::optional<bool>& out) -> QCoro::Task<> { out = co_await l.tryAcquireWaiting(); };
        runner(lock, result);
        qint64 elapsed = 0;
        // The bound of 200 steps of 100 ms is 20 s of virtual time, well beyond the limit, so a
        // wait that does not end fails the test instead of hanging it.
        for (int step = 0; step < 200 && !result; ++step) {
            // Advances the clock only after the lock has armed its next timer. Moving it earlier
            // would count time the lock has not begun to wait for.
            test::waitUntil([&] { return result.has_value() || clock.pendingCount() > 0; });
            if (result) break;
            // Closing the server frees the port. In the 12 s row the attempt ends first, so the
            // holder stays to the end.
            if (elapsed >= heldMs && holder) holder.reset();
            clock.advance(100);
            elapsed += 100;
        }
        QVERIFY(result.has_value());
        QCOMPARE(*result, acquired);
        // The lower bound shows that the lock was not gained while the port was held. The 400 ms
        // above it, four steps of the loop, leave room for the next attempt.
        if (acquired) QVERIFY(elapsed >= 3000 && elapsed <= 3400);
        else QVERIFY(elapsed >= 10000 && elapsed <= 10400);
    }

    void forwardingNeedsTheAcknowledgementOfAPrimary_data()
    {
        QTest::addColumn<QString>("listener"); // "lock", "late", "silent", "banner", "none"
        QTest::addColumn<bool>("sent");
        QTest::newRow("a primary") << "lock" << true;
        // Its event loop is still busy building the window: it answers seconds later.
        QTest::newRow("a primary busy starting") << "late" << true;
        QTest::newRow("another program that says nothing") << "silent" << false;
        QTest::newRow("another program with a greeting") << "banner" << false;
        QTest::newRow("nobody") << "none" << false;
    }
    void forwardingNeedsTheAcknowledgementOfAPrimary()
    {
        QFETCH(QString, listener);
        QFETCH(bool, sent);
        // Uses the default clock, since the late answer below comes from a real timer.
        SingleInstanceLock lock;
        QTcpServer other;
        QList<QUrl> got;
        if (listener == "lock") {
            QVERIFY(test::waitFor(lock.tryAcquire()));
            connect(lock.listen(), &ForwardedUris::received, this, [&got](const QUrl& u) { got << u; });
        } else if (listener != "none") {
            QVERIFY(other.listen(QHostAddress::LocalHost, m_port));
            connect(&other, &QTcpServer::newConnection, this, [&other, listener] {
                // Takes all waiting connections, because one signal may stand for more than one. A
                // silent listener accepts and keeps the connection open, so the forward has to
                // stop waiting by itself.
                while (QTcpSocket* s = other.nextPendingConnection()) {
                    // Some bytes do arrive, but they are not the acknowledgement, so the forward
                    // must not count as sent.
                    if (listener == "banner") s->write("SSH-2.0-OpenSSH_9.6\r\n");
                    // The socket is the context of the timer, so the answer is dropped if the
                    // socket is destroyed within the 2.5 s.
                    if (listener == "late")
                        QTimer::singleShot(2500, s, [s] { s->write(&SingleInstanceLock::kAck, 1); });
                }
            });
        }
        const QUrl link("trevalune://auth?blob=abc.def");
        QCOMPARE(test::waitFor(SingleInstanceLock::forwardUri(link)), sent);
        if (listener == "lock") {
            QVERIFY(test::waitUntil([&] { return got.size() == 1; }));
            QCOMPARE(got.first(), link);
        } else if (!sent) {
            // A forward that fails must leave a line in the log. The check after it covers all
            // listeners: the content of the blob may not appear in any message.
            QVERIFY(logged("SingleInstanceLock.forwardUri: "));
        }
        for (const QString& m : std::as_const(g_messages)) QVERIFY(!m.contains("abc.def"));
    }

    // Nobody on the port: the refusal ends the forward at once, however long the connect
    // time-out (on a clock that never moves here) would have been.
    void aRefusedConnectEndsTheForwardAtOnce()
    {
        VirtualClock clock;
        std::optional<SingleInstanceLock::Forward> result;
        // As a coroutine it can be started without waiting for it; the result is filled in while
        // waitUntil runs the event loop.
        auto runner = [](Clock& c, std::optional<SingleInstanceLock::Forward>& out) -> QCoro::Task<> {
            out = co_await SingleInstanceLock::forward(QUrl("trevalune://show"), c);
        };
        runner(clock, result);
        // The 10000 ms are real time, just an upper bound for the test. The virtual clock stands
        // still, so a result can come only from the refused connection and not from a time-out.
        QVERIFY(test::waitUntil([&] { return result.has_value(); }, 10000));
        QCOMPARE(*result, SingleInstanceLock::Forward::nobody);
        QVERIFY(logged("SingleInstanceLock.forwardUri: "));
    }

    void forwardingRefusesAnOversizedUri()
    {
        SingleInstanceLock lock;
        QVERIFY(test::waitFor(lock.tryAcquire()));
        int published = 0;
        connect(lock.listen(), &ForwardedUris::received, this, [&published] { ++published; });
        // With the 22 bytes in front the text has 65558 bytes, over the limit of 65536 that the
        // reading side enforces.
        const QUrl huge(QStringLiteral("trevalune://auth?blob=") + QString(65536, 'a'));
        QVERIFY(!test::waitFor(SingleInstanceLock::forwardUri(huge)));
        // The sender must refuse by itself, with its own log line, although a lock is listening
        // that would drop the message as well.
        QVERIFY(logged("SingleInstanceLock.forwardUri: payload too large"));
        // Leaves time for a message that was sent after all to arrive, so that the zero checked
        // next means something.
        test::waitEvents(50);
        QCOMPARE(published, 0);
    }
};

// The sockets and timers need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(SingleInstanceLockTest)
#include "test_single_instance_lock.moc"
