#pragma once
// The running-program picker's list: read once when the dialog opens, the programs with a
// window first (group "windowed"), then the others ("background"), each ticked when its
// name in lower case is; the search leaves the rows whose name contains it; "Готово"
// answers with the merge.
#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "list_model.h"
#include "windows/running_processes.h"

class ProgramPicker : public ListModel {
    Q_OBJECT
    QML_ELEMENT
    // The program list as stored; setting it ticks its names and starts the listing once.
    Q_PROPERTY(QStringList current READ current WRITE setCurrent NOTIFY currentChanged)
    // Ready but empty: both ways of listing failed.
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
public:
    enum Role { NameRole = Qt::UserRole + 1, TickedRole, GroupRole };
    explicit ProgramPicker(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QStringList current() const { return m_current; }
    void setCurrent(const QStringList& current);
    bool failed() const { return !loading() && m_programs.isEmpty(); }
    QString search() const { return m_search; }
    // Trimmed.
    void setSearch(const QString& text);

    Q_INVOKABLE void setTicked(const QString& name, bool on);
    // Waits for the list when it is still coming, then answers done(list) once.
    Q_INVOKABLE void finish();

    // A program stays when its name, as listed, contains the search in lower case.
    static bool matches(const QString& name, const QString& search);

signals:
    void currentChanged();
    void failedChanged();
    void searchChanged();
    void done(const QStringList& programs);

private:
    static QCoro::Task<> listPrograms(QPointer<ProgramPicker> picker);
    void listed(const QList<RunningProcess>& programs);
    void refilter();

    QStringList m_current;
    QSet<QString> m_ticked;
    QList<RunningProcess> m_programs;
    // The programs the search leaves, windowed first.
    QList<RunningProcess> m_rows;
    QString m_search;
    bool m_started = false;
    bool m_finishing = false;
};
