#include "file_dialog.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

QCoro::Task<std::optional<QString>> chooseOneFile(QString title, QString filter)
{
    // Not deleted on close: that would take the dialog away before its answer is read.
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, title, QString(), filter);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("Папка:"));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("Имя файла:"));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("Тип файлов:"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Открыть"));
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("Отмена"));
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog) co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted || files.isEmpty()) co_return std::nullopt;
    co_return files.constFirst();
}

bool installToolkitTranslations(QCoreApplication& app)
{
    const QStringList folders{QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        auto translator = new QTranslator(&app);
        if (translator->load(QStringLiteral("qtbase_ru"), folder)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
        delete translator;
    }
    return false;
}
