// The dead notification-area icon cleanup over a recorded shell: which toolbars it walks,
// which buttons it removes, and that everything it takes is given back.
#include <QMap>
#include <QSet>
#include <QTest>
#include <QtEndian>

#include "platform/tray_cleanup.h"

using namespace platform::tray;

namespace {
// Field order matters: the tests fill buttons by position, so {0x120, 603, false} is record 0x120
// with owner 603 that can't be read, and a shorter list keeps the defaults.
struct Button {
    quint64 data = 0;       // the icon record's address in the shell
    quint64 owner = 0;      // the owner handle stored there
    bool readable = true;   // the record can be read
};

// Windows by class under a parent (0: top level), toolbars with their buttons, live windows.
class FakeShell : public Shell {
public:
    QMap<QPair<quint64, QString>, quint64> windows;
    QMap<quint64, QList<Button>> toolbars;
    QSet<quint64> live;
    quint32 processId = 77;
    bool openRefused = false;
    // The last successful kTbGetButton leaves its toolbar and index here, and read() takes the
    // record from them. Until then the index is -1, so a read of 0x5000 is valid only after a
    // fetch.
    quint64 fetched = 0; // toolbar of the last TB_GETBUTTON
    int fetchedIndex = -1;
    // Each take has its give-back counter, so comparing the pairs shows whether anything was left
    // allocated or open.
    int allocations = 0, releases = 0, opens = 0, closes = 0;
    QStringList deleted;

    // A pair missing from the map yields 0, which stands for "no such window".
    quint64 findWindow(const QString& c) override { return windows.value({0, c}); }
    quint64 findChild(quint64 p, const QString& c) override { return windows.value({p, c}); }
    quint32 windowProcessId(quint64) override { return processId; }
    quint64 openProcess(quint32) override
    {
        // A refused open isn't counted, so opens and closes stay equal when nothing was opened.
        if (openRefused) return 0;
        ++opens;
        return 900;
    }
    quint64 allocate(quint64, int size) override
    {
        // Any size but kButtonRecordSize gets no memory and no count, so a test that expects two
        // allocations also checks the size asked for.
        if (size != kButtonRecordSize) return 0;
        ++allocations;
        return 0x5000;
    }
    void release(quint64, quint64 address) override
    {
        // Only the address handed out by allocate() counts as released; closeProcess() does the
        // same with handle 900.
        if (address == 0x5000) ++releases;
    }
    void closeProcess(quint64 p) override
    {
        if (p == 900) ++closes;
    }
    bool read(quint64, quint64 address, int size, QByteArray& out) override
    {
        const QList<Button>& buttons = toolbars[fetched];
        // Two reads are served. 32 bytes at 0x5000 give the record of the button fetched last, and
        // 8 bytes at a button's own data address give its owner.
        if (address == 0x5000 && size == 32) {
            const Button& b = buttons.at(fetchedIndex);
            if (!b.readable) return false;
            out = QByteArray(32, '\0');
            // The record address sits at offset 16, little-endian; the other bytes stay zero.
            qToLittleEndian<quint64>(b.data, out.data() + 16);
            return true;
        }
        // The search covers only the toolbar fetched last, so an owner must be read before a
        // button of another toolbar is fetched.
        for (const Button& b : buttons)
            if (b.data == address && size == 8) {
                out = QByteArray(8, '\0');
                qToLittleEndian<quint64>(b.owner, out.data());
                return true;
            }
        return false;
    }
    qint64 send(quint64 window, quint32 message, quint64 w, quint64) override
    {
        QList<Button>& buttons = toolbars[window];
        switch (message) {
        case kTbButtonCount: return buttons.size();
        case kTbGetButton:
            if (int(w) >= buttons.size()) return 0;
            fetched = window;
            fetchedIndex = int(w);
            return 1;
        case kTbDeleteButton:
            if (int(w) >= buttons.size()) return 0;
            // The index is logged as it was at the moment of deletion, in the form
            // "toolbar:index".
            deleted << QStringLiteral("%1:%2").arg(window).arg(w);
            // Later buttons move down by one, so a walk from the first button up would skip the
            // one after each deletion.
            buttons.removeAt(int(w));
            return 1;
        }
        return 0;
    }
    bool isWindow(quint64 h) override { return live.contains(h); }

    // The main area (with or without SysPager) and the overflow area.
    void standardShell(bool sysPager = true)
    {
        // Handles form a chain from the top level: 1, 2, then optionally 3, down to toolbar 10.
        // The overflow area is 4 with toolbar 20.
        windows[{0, "Shell_TrayWnd"}] = 1;
        windows[{1, "TrayNotifyWnd"}] = 2;
        if (sysPager) {
            windows[{2, "SysPager"}] = 3;
            windows[{3, "ToolbarWindow32"}] = 10;
        } else {
            // The toolbar keeps handle 10 without the pager, so one set of expectations fits both
            // layouts.
            windows[{2, "ToolbarWindow32"}] = 10;
        }
        windows[{0, "NotifyIconOverflowWindow"}] = 4;
        windows[{4, "ToolbarWindow32"}] = 20;
    }
};
}

class TrayCleanupTest : public QObject {
    Q_OBJECT
private slots:
    void aShellWithoutTheseWindowsGivesMinusOne()
    {
        FakeShell shell;
        // The expected message has to be announced before the call, and the test fails if it never
        // comes.
        QTest::ignoreMessage(QtDebugMsg, "tray ghost cleaner: tray toolbars not found (unsupported shell?)");
        // -1 means that no toolbar was found; 0 is kept for toolbars that were found but had
        // nothing to remove.
        QCOMPARE(purgeDeadTrayIcons(shell), -1);
    }

    void thisMachinesStandInFindsNoToolbar()
    {
        QTest::ignoreMessage(QtDebugMsg, "tray ghost cleaner: tray toolbars not found (unsupported shell?)");
        QCOMPARE(purgeDeadTrayIcons(), -1);
    }

    void liveIconsStayAndNothingIsRemoved()
    {
        FakeShell shell;
        shell.standardShell();
        // Toolbar 20 gets no buttons, so this also runs over an empty overflow area.
        shell.toolbars[10] = {{0x100, 501}, {0x108, 502}};
        shell.live = {501, 502};
        QTest::ignoreMessage(QtDebugMsg, "tray ghost cleaner: removed 0 dead icon(s)");
        QCOMPARE(purgeDeadTrayIcons(shell), 0);
        QCOMPARE(shell.toolbars[10].size(), 2);
    }

    void deadIconsOfBothAreasGoAndOthersStay_data()
    {
        QTest::addColumn<bool>("sysPager");
        QTest::newRow("with SysPager") << true;
        QTest::newRow("toolbar directly under TrayNotifyWnd") << false;
    }
    void deadIconsOfBothAreasGoAndOthersStay()
    {
        QFETCH(bool, sysPager);
        FakeShell shell;
        shell.standardShell(sysPager);
        // Main area: dead, live, dead, a zero owner, a zero record, an unreadable one.
        shell.toolbars[10] = {{0x100, 601}, {0x108, 502}, {0x110, 602}, {0x118, 0}, {0, 0}, {0x120, 603, false}};
        shell.toolbars[20] = {{0x200, 701}, {0x208, 503}};
        // Owners 601, 602 and 701 are missing here and so count as dead. The zero owner, the zero
        // record and the unreadable record are not live either, yet they must stay.
        shell.live = {502, 503};
        QTest::ignoreMessage(QtDebugMsg, "tray ghost cleaner: removed 3 dead icon(s)");
        QCOMPARE(purgeDeadTrayIcons(shell), 3);
        // Visited from the last button down: a deletion never shifts one still to visit.
        QCOMPARE(shell.deleted, (QStringList{"10:2", "10:0", "20:0"}));
        // Six buttons less indexes 2 and 0 leave four.
        QCOMPARE(shell.toolbars[10].size(), 4);
        QCOMPARE(shell.toolbars[20].size(), 1);
        QCOMPARE(shell.toolbars[20].first().owner, quint64(503));
        // One allocation and one open for each of the two toolbars.
        QCOMPARE(shell.allocations, 2);
        QCOMPARE(shell.releases, 2);
        QCOMPARE(shell.opens, 2);
        QCOMPARE(shell.closes, 2);
    }

    void aToolbarWhoseProcessCannotBeOpenedIsLeftAlone_data()
    {
        QTest::addColumn<quint32>("processId");
        QTest::addColumn<bool>("refused");
        // The fake would open a process even for id 0 and button 601 would then go, so this row
        // passes only if id 0 is turned down beforehand.
        QTest::newRow("no process id") << quint32(0) << false;
        QTest::newRow("open refused") << quint32(77) << true;
    }
    void aToolbarWhoseProcessCannotBeOpenedIsLeftAlone()
    {
        QFETCH(quint32, processId);
        QFETCH(bool, refused);
        FakeShell shell;
        shell.standardShell();
        shell.toolbars[10] = {{0x100, 601}};
        shell.processId = processId;
        shell.openRefused = refused;
        QTest::ignoreMessage(QtDebugMsg, "tray ghost cleaner: removed 0 dead icon(s)");
        // The toolbars were found, so the answer is 0 and not -1.
        QCOMPARE(purgeDeadTrayIcons(shell), 0);
        QCOMPARE(shell.toolbars[10].size(), 1);
        QCOMPARE(shell.opens, shell.closes);
    }
};

QTEST_GUILESS_MAIN(TrayCleanupTest)
#include "test_tray_cleanup.moc"
