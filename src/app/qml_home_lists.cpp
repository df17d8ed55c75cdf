/*
 * Feeds two lists of exits, servers and countries, from the HomeFacade singleton. Rows hold tags
 * only and data() looks latencies up at the moment of reading, so each latency signal has to be
 * turned into dataChanged. The server list is filled by the coroutines behind OutboundsCall, which
 * fetch the selector or switch the engine and write the outcome back into the model. The country
 * list instead pulls its own state whenever Home signals a change. A different set or order of
 * rows resets a model; other changes announce just the roles they touch.
 */
#include "qml_home_lists.h"

#include "core/swallowed.h"
#include "qml_home.h"

namespace {

// The given roles of every row changed.
template<typename Model>
void rolesChanged(Model& model, int rows, QList<int> roles)
{
    // With no rows there is no last index to name. Five rows announce 0 to 4.
    if (rows > 0) emit model.dataChanged(model.index(0), model.index(rows - 1), roles);
}

// Null stands both for a tag never measured and for a measurement that failed; measuredOf() tells
// the two apart.
QVariant latencyOf(const QString& tag)
{
    const auto& latencies = HomeFacade::instance()->state().latencies;
    const auto it = latencies.find(tag);
    if (it == latencies.end() || !it.value()) return QVariant::fromValue(nullptr);
    return *it.value();
}

// True for a failed measurement as well, since its tag is present with an empty value.
bool measuredOf(const QString& tag) { return HomeFacade::instance()->state().latencies.contains(tag); }

}

// The manual profile's servers

OutboundListModel::OutboundListModel(QObject* parent) : ListModel(parent)
{
    connect(HomeFacade::instance(), &HomeFacade::latenciesChanged, this, [this] {
        // Sorting comes first so that the roles are announced for the final order. The
        // announcement is still needed, because arrange() does nothing when new numbers leave the
        // order unchanged.
        if (m_sortByPing) arrange();
        rolesChanged(*this, int(m_rows.size()), {MeasuredRole, MsRole});
    });
}

QVariant OutboundListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const QString& tag = m_rows.at(index.row());
    switch (role) {
    case TagRole: return tag;
    case IconRole: return HomeFacade::outboundIcon(tag);
    case CurrentRole: return m_selector && m_selector->now == tag;
    case PendingRole: return !m_pending.isEmpty() && m_pending == tag;
    case MeasuredRole: return measuredOf(tag);
    case MsRole: return latencyOf(tag);
    default: return {};
    }
}

QHash<int, QByteArray> OutboundListModel::roleNames() const
{
    return {{TagRole, "tag"},         {IconRole, "iconName"},         {CurrentRole, "current"},
            {PendingRole, "pending"}, {MeasuredRole, "measured"}, {MsRole, "ms"}};
}

// Derives the rows from the selector and the sort flag, so both must be set before the call.
// Without a selector the list is empty.
void OutboundListModel::arrange()
{
    QStringList rows;
    if (m_selector) rows = m_sortByPing ? HomeFacade::instance()->sortedByPing(m_selector->all) : m_selector->all;
    // A reset makes views rebuild their delegates, so it is spared when the rows come out the
    // same.
    if (rows == m_rows) return;
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

void OutboundListModel::setSortByPing(bool on)
{
    if (on == m_sortByPing) return;
    m_sortByPing = on;
    emit sortByPingChanged();
    arrange();
}

// Dropping the selector first empties the rows, so the later steps have no rows to announce or
// rearrange.
void OutboundListModel::clear()
{
    setSelector(std::nullopt);
    setPending({});
    setSortByPing(false);
    setErrorText({});
}

void OutboundListModel::setSelector(const std::optional<ProxySelectorState>& selector)
{
    if (selector == m_selector) return;
    m_selector = selector;
    arrange();
    // When only the current server differs, arrange() leaves the rows alone, so the moved mark has
    // to be announced here.
    rolesChanged(*this, int(m_rows.size()), {CurrentRole});
    emit selectorChanged();
}

void OutboundListModel::setCurrent(const QString& tag)
{
    if (!m_selector || m_selector->now == tag) return;
    // The change is made on a copy: setSelector() compares with the stored value, and editing that
    // in place would make them equal and emit nothing.
    ProxySelectorState next = *m_selector;
    next.now = tag;
    setSelector(next);
}

void OutboundListModel::setPending(const QString& tag)
{
    if (tag == m_pending) return;
    m_pending = tag;
    rolesChanged(*this, int(m_rows.size()), {PendingRole});
    emit pendingTagChanged();
}

namespace {

// Both a thrown error and an empty answer leave the selector unset and end as the same "network"
// failure. The model may be destroyed during the fetch, so it is checked again before it is
// touched.
QCoro::Task<CallResult> loadOutbounds(QPointer<OutboundListModel> outbounds)
{
    if (outbounds) outbounds->setLoading(true);
    std::optional<ProxySelectorState> selector;
    try {
        selector = co_await HomeFacade::instance()->fetchManualOutboundList();
    } catch (...) {
        // Shown as a list that did not come, with its retry.
        swallowed(QStringLiteral("серверы: список не получен"), std::current_exception());
    }
    if (!outbounds) co_return CallResult::failure(QStringLiteral("gone"));
    outbounds->setLoading(false);
    // A failed load keeps what the sheet showed.
    if (selector) outbounds->setSelector(selector);
    // A load that worked also clears the error text of an earlier failure.
    outbounds->setErrorText(selector ? QString() : OutboundListModel::loadErrorText());
    if (!selector) co_return CallResult::failure(QStringLiteral("network"), OutboundListModel::loadErrorText());
    co_return CallResult::success();
}

// Marks the tag as pending, asks the engine, then moves the current mark locally without fetching
// the list again. The switch and its result do not depend on the model, which may be gone by then.
QCoro::Task<CallResult> switchOutbound(QPointer<OutboundListModel> outbounds, QString tag)
{
    if (outbounds) outbounds->setPending(tag);
    bool switched = false;
    try {
        switched = co_await HomeFacade::instance()->selectManualOutbound(tag);
    } catch (...) {
        swallowed(QStringLiteral("серверы: не переключилось на ") + tag, std::current_exception());
    }
    if (outbounds) {
        // Clears only its own mark: if pending has moved from A to B meanwhile, the end of A's
        // switch leaves B marked.
        if (outbounds->pendingTag() == tag) outbounds->setPending({});
        if (switched) outbounds->setCurrent(tag);
    }
    if (!switched) co_return CallResult::failure(QStringLiteral("error"), QStringLiteral("Не удалось переключить. Попробуйте ещё раз."));
    CallResult result = CallResult::success();
    result.text = QStringLiteral("Переключено: ") + tag;
    co_return result;
}

}

void OutboundsCall::setOutbounds(OutboundListModel* outbounds)
{
    if (m_outbounds == outbounds) return;
    m_outbounds = outbounds;
    emit outboundsChanged();
}

// Loading needs a model to fill and returns false without one; pick() goes ahead even then, as the
// switch acts on the engine.
bool OutboundsCall::load() { return m_outbounds && start(loadOutbounds(m_outbounds), QStringLiteral("список серверов")); }

bool OutboundsCall::pick(const QString& tag) { return start(switchOutbound(m_outbounds, tag), QStringLiteral("выбор сервера")); }

// The countries profile's countries

CountryListModel::CountryListModel(QObject* parent) : ListModel(parent)
{
    HomeFacade* home = HomeFacade::instance();
    connect(home, &HomeFacade::outboundsChanged, this, &CountryListModel::follow);
    connect(home, &HomeFacade::latenciesChanged, this,
            [this] { rolesChanged(*this, int(m_rows.size()), {MeasuredRole, MsRole}); });
    // The signals report later changes only, so the present state is read once here.
    follow();
}

QString CountryListModel::pickedTag() const { return m_picked; }

QVariant CountryListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const QString& tag = m_rows.at(index.row());
    switch (role) {
    case TagRole: return tag;
    case PickedRole: return tag == m_picked;
    // Gated by the connection: a latency Home still holds does not count as measured while
    // disconnected.
    case MeasuredRole: return m_connected && measuredOf(tag);
    case MsRole: return latencyOf(tag);
    default: return {};
    }
}

QHash<int, QByteArray> CountryListModel::roleNames() const
{
    return {{TagRole, "tag"}, {PickedRole, "picked"}, {MeasuredRole, "measured"}, {MsRole, "ms"}};
}

void CountryListModel::setConnected(bool connected)
{
    if (connected == m_connected) return;
    m_connected = connected;
    emit connectedChanged();
    // The picked country comes from another source once the flag flips, so it is read again.
    // MeasuredRole is announced separately because data() depends on the flag even when rows and
    // pick stay the same.
    follow();
    rolesChanged(*this, int(m_rows.size()), {MeasuredRole});
}

// Rows are brought up to date before the pick, so that PickedRole is announced for the rows now
// shown.
void CountryListModel::follow()
{
    const HomeFacade* home = HomeFacade::instance();
    setLoading(home->countriesLoading());
    const QStringList rows = home->availableCountries();
    if (rows != m_rows) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
    }
    // With "de" stored and the engine running on "nl", "nl" is marked while connected and "de"
    // otherwise.
    const QString picked = m_connected ? home->countryOutboundTag() : home->pickedCountry();
    if (picked != m_picked) {
        m_picked = picked;
        rolesChanged(*this, int(m_rows.size()), {PickedRole});
        emit pickedTagChanged();
    }
}
