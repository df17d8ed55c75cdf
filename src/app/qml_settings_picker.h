#pragma once
// The running-program picker's state: the list, read once when the dialog opens, the
// ticked names in lower case, the search, and the merge that "Готово" answers with.
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "windows/running_processes.h"

class ProgramPicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The program list as stored; setting it ticks its names and starts the listing once.
    Q_PROPERTY(QStringList current READ current WRITE setCurrent NOTIFY currentChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // Ready but empty: both ways of listing failed.
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    // Rows {name, ticked} the search leaves, programs with a window and the others.
    Q_PROPERTY(QVariantList windowed READ windowed NOTIFY changed)
    Q_PROPERTY(QVariantList background READ background NOTIFY changed)
public:
    explicit ProgramPicker(QObject* parent = nullptr) : QObject(parent) {}

    QStringList current() const { return m_current; }
    void setCurrent(const QStringList& current);
    bool loading() const { return m_loading; }
    bool failed() const { return !m_loading && m_programs.isEmpty(); }
    QString search() const { return m_search; }
    // Trimmed.
    void setSearch(const QString& text);
    QVariantList windowed() const { return rows(true); }
    QVariantList background() const { return rows(false); }

    Q_INVOKABLE void setTicked(const QString& name, bool on);
    // Waits for the list when it is still coming, then answers done(list) once.
    Q_INVOKABLE void finish();

    // A program stays when its name, as listed, contains the search in lower case.
    static bool matches(const QString& name, const QString& search);

signals:
    void currentChanged();
    void changed();
    void done(const QStringList& programs);

private:
    QCoro::Task<> _load();
    QVariantList rows(bool withWindow) const;

    QStringList m_current;
    QSet<QString> m_ticked;
    QList<RunningProcess> m_programs;
    QString m_search;
    bool m_started = false;
    bool m_loading = true;
    bool m_finishing = false;
};
