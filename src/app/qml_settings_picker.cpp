/*
 * Lists the running programs for a dialog, lets them be searched and ticked, and merges the ticks
 * into the stored list at the end. Setting the current list starts the listing, whose result
 * passes through listed() and refilter() into the rows. Ticks are kept by lower-case name apart
 * from the rows, so a search does not lose them.
 */
#include "qml_settings_picker.h"

#include "core/async.h"
#include "qml_settings.h"

QCoro::Task<> ProgramPicker::listPrograms(QPointer<ProgramPicker> picker)
{
    // Stays empty when the listing throws or there is no bridge. listed() still runs then, which
    // ends the loading and makes failed true.
    QList<RunningProcess> programs;
    try {
        if (SettingsBridge* bridge = SettingsBridge::instance()) programs = co_await bridge->runningPrograms();
    } catch (...) {
        // Shown as a list that could not be read; the name can still be typed.
        swallowed(QStringLiteral("запущенные программы: список не получен"), std::current_exception());
    }
    // The dialog may have closed during the wait, which leaves this pointer null.
    if (picker) picker->listed(programs);
}

ProgramPicker::ProgramPicker(QObject* parent) : ListModel(parent)
{
    setLoading(true);
    // failed is computed from loading, so it has to be announced whenever loading changes.
    connect(this, &ListModel::loadingChanged, this, &ProgramPicker::failedChanged);
}

QVariant ProgramPicker::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const RunningProcess& p = m_rows.at(index.row());
    switch (role) {
    case NameRole: return p.name;
    case TickedRole: return m_ticked.contains(p.name.toLower());
    case GroupRole: return p.hasWindow ? QStringLiteral("windowed") : QStringLiteral("background");
    default: return {};
    }
}

QHash<int, QByteArray> ProgramPicker::roleNames() const { return {{NameRole, "name"}, {TickedRole, "ticked"}, {GroupRole, "group"}}; }

void ProgramPicker::setCurrent(const QStringList& current)
{
    m_current = current;
    m_ticked.clear();
    for (const QString& entry : current) {
        // An entry " App.EXE " is ticked as "app.exe", the form data() looks up.
        const QString name = entry.trimmed().toLower();
        if (!name.isEmpty()) m_ticked.insert(name);
    }
    emit currentChanged();
    if (!m_rows.isEmpty()) emit dataChanged(index(0), index(int(m_rows.size()) - 1), {TickedRole});
    if (!m_started) {
        // Set before the start, so setting the list again never begins a second listing.
        m_started = true;
        startDetached(listPrograms(this), QStringLiteral("запущенные программы"));
    }
}

void ProgramPicker::listed(const QList<RunningProcess>& programs)
{
    m_programs = programs;
    refilter();
    // Comes after the programs are stored, because failed reads them when this signal goes out,
    // and before finish(), which would otherwise only wait again.
    setLoading(false);
    if (m_finishing) {
        m_finishing = false;
        finish();
    }
}

void ProgramPicker::refilter()
{
    QList<RunningProcess> rows;
    for (const bool withWindow : {true, false})
        for (const RunningProcess& p : m_programs)
            if (p.hasWindow == withWindow && matches(p.name, m_search)) rows.append(p);
    // Equal rows skip the reset, which would make views rebuild for nothing.
    if (rows == m_rows) return;
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

void ProgramPicker::setSearch(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == m_search) return;
    m_search = trimmed;
    emit searchChanged();
    refilter();
}

bool ProgramPicker::matches(const QString& name, const QString& search)
{
    return search.isEmpty() || name.contains(search.toLower());
}

void ProgramPicker::setTicked(const QString& name, bool on)
{
    const QString key = name.toLower();
    if (on == m_ticked.contains(key)) return;
    if (on) m_ticked.insert(key);
    else m_ticked.remove(key);
    // Names that differ in case only are one entry: all their rows follow.
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).name.toLower() == key) emit dataChanged(index(i), index(i), {TickedRole});
}

void ProgramPicker::finish()
{
    if (loading()) {
        m_finishing = true;
        // If no list was ever set, nothing is loading yet, so the listing is started here.
        if (!m_started) setCurrent(m_current);
        return;
    }
    QStringList listed;
    listed.reserve(m_programs.size());
    // Takes all listed programs and not just the rows the search leaves, so a filter does not
    // change the answer.
    for (const RunningProcess& p : m_programs) listed.append(p.name);
    emit done(RunningProcesses::mergeSelection(m_ticked, m_current, listed));
}
