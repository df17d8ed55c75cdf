// The window's open-file dialog, driven as a person would: its Russian texts, a chosen file
// that reaches the caller after the dialog closed, and a cancel.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "file_dialog.h"
#include "wait_for.h"

// Opens the file dialog as a coroutine task, finds its window among the top-level widgets, and
// clicks Open or Cancel as a person would. One test body serves both outcomes: the data row picks
// the button, and the checks on titles, labels and tooltips run before the click in both cases.
// The task is awaited only after the click, since its result depends on which button closed the
// dialog.
class FileDialogTest : public QObject {
    Q_OBJECT

    static QFileDialog* openDialog()
    {
        // Stays null if no visible dialog turned up, so the caller checks the pointer before using
        // it.
        QFileDialog* found = nullptr;
        test::waitUntil([&found] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
            return found != nullptr;
        });
        return found;
    }

private slots:
    // A failure here stops the whole class, so the text checks never run without the catalogue.
    void initTestCase() { QVERIFY2(installToolkitTranslations(*qApp), "qtbase_ru.qm is not installed"); }

    void choosesAFileAndSpeaksRussian_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void choosesAFileAndSpeaksRussian()
    {
        QFETCH(bool, accept);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Telegram.exe"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        // The task is kept and not awaited yet: waiting here would block, with nobody left to
        // press a button.
        QCoro::Task<std::optional<QString>> task = chooseOneFile(QStringLiteral("Выберите программу"), QStringLiteral("Программы (*.exe)"));
        QFileDialog* dialog = openDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Выберите программу"));
        QCOMPARE(dialog->labelText(QFileDialog::Accept), QStringLiteral("Открыть"));
        QCOMPARE(dialog->labelText(QFileDialog::Reject), QStringLiteral("Отмена"));
        QCOMPARE(dialog->labelText(QFileDialog::LookIn), QStringLiteral("Папка:"));
        // The toolkit's own texts come from its catalogue: the toolbar's tooltips among them.
        bool toolbarRussian = false;
        // translate() returns its source text when no catalogue is loaded, so matching it alone
        // would also accept an English "Back". The second comparison rules that out.
        for (QWidget* w : dialog->findChildren<QWidget*>())
            if (w->toolTip() == QCoreApplication::translate("QFileDialog", "Back") && w->toolTip() != QLatin1String("Back"))
                toolbarRussian = true;
        QVERIFY2(toolbarRussian, "the dialog's toolbar is not translated");

        dialog->setDirectory(dir.path());
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QVERIFY(buttons);
        QPushButton* open = buttons->button(QDialogButtonBox::Open);
        QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
        QVERIFY(open && cancel);
        QCOMPARE(open->text(), QStringLiteral("Открыть"));
        QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
        if (accept) {
            dialog->selectFile(path);
            QTest::mouseClick(open, Qt::LeftButton);
        } else {
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
        const std::optional<QString> chosen = test::waitFor(std::move(task));
        if (accept) {
            QVERIFY(chosen.has_value());
            // Only the file name is compared, so another spelling of the temporary folder's path
            // does not matter.
            QCOMPARE(QFileInfo(*chosen).fileName(), QStringLiteral("Telegram.exe"));
        } else {
            QVERIFY(!chosen.has_value());
        }
    }
};

QTEST_MAIN(FileDialogTest)
#include "test_file_dialog.moc"
