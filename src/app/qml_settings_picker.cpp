#include "qml_settings_picker.h"

#include <QPointer>
#include <QVariantMap>

#include "core/async.h"
#include "qml_settings.h"

void ProgramPicker::setCurrent(const QStringList& current)
{
    m_current = current;
    m_ticked.clear();
    for (const QString& entry : current) {
        const QString name = entry.trimmed().toLower();
        if (!name.isEmpty()) m_ticked.insert(name);
    }
    emit currentChanged();
    emit changed();
    if (!m_started) {
        m_started = true;
        startDetached(_load(), QStringLiteral("запущенные программы"));
    }
}

QCoro::Task<> ProgramPicker::_load()
{
    QPointer<ProgramPicker> self(this);
    QList<RunningProcess> programs;
    if (SettingsBridge* bridge = SettingsBridge::instance()) programs = co_await bridge->runningPrograms();
    if (!self) co_return;
    m_programs = programs;
    m_loading = false;
    emit changed();
    if (m_finishing) {
        m_finishing = false;
        finish();
    }
}

void ProgramPicker::setSearch(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == m_search) return;
    m_search = trimmed;
    emit changed();
}

bool ProgramPicker::matches(const QString& name, const QString& search)
{
    return search.isEmpty() || name.contains(search.toLower());
}

QVariantList ProgramPicker::rows(bool withWindow) const
{
    QVariantList out;
    for (const RunningProcess& p : m_programs) {
        if (p.hasWindow != withWindow || !matches(p.name, m_search)) continue;
        out.append(QVariantMap{{QStringLiteral("name"), p.name}, {QStringLiteral("ticked"), m_ticked.contains(p.name.toLower())}});
    }
    return out;
}

void ProgramPicker::setTicked(const QString& name, bool on)
{
    const QString key = name.toLower();
    if (on == m_ticked.contains(key)) return;
    if (on) m_ticked.insert(key);
    else m_ticked.remove(key);
    emit changed();
}

void ProgramPicker::finish()
{
    if (m_loading) {
        m_finishing = true;
        if (!m_started) setCurrent(m_current);
        return;
    }
    QStringList listed;
    listed.reserve(m_programs.size());
    for (const RunningProcess& p : m_programs) listed.append(p.name);
    emit done(RunningProcesses::mergeSelection(m_ticked, m_current, listed));
}
