#include "list_model.h"

#include "qml_singleton.h"

ListModel::ListModel(QObject* parent) : QAbstractListModel(parent)
{
    // Whatever changes the rows, the count follows.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &ListModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ListModel::countChanged);
}

void ListModel::setLoading(bool loading) { qmlsingleton::assign(this, m_loading, loading, &ListModel::loadingChanged); }

void ListModel::setErrorText(const QString& text) { qmlsingleton::assign(this, m_errorText, text, &ListModel::errorTextChanged); }
