#pragma once
// The window's open-file dialog and the toolkit's own Russian texts it shows.
#include <QCoroTask>
#include <QString>
#include <optional>

class QCoreApplication;

// One existing file by the filter ("Программы (*.exe)"); none when the person cancels.
// The dialog does not block the event loop and is gone once the answer is read.
QCoro::Task<std::optional<QString>> chooseOneFile(QString title, QString filter);

// Loads the toolkit's Russian catalogue (the file dialogs' buttons, columns and menus):
// from "translations" beside the program first, else from the toolkit's own folder.
// False when neither has it; the dialogs then still carry their Russian labels.
bool installToolkitTranslations(QCoreApplication& app);
