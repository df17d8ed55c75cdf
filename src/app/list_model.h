#pragma once
// The base of the window's lists: a QAbstractListModel that also says whether its rows are
// loading, how many there are, and why the last load failed. Each list derives from it
// with its own rows and roles.
#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

class ListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    explicit ListModel(QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    int count() const { return rowCount(); }
    // Empty while the rows are current.
    QString errorText() const { return m_errorText; }

    void setLoading(bool loading);
    void setErrorText(const QString& text);

signals:
    void loadingChanged();
    void countChanged();
    void errorTextChanged();

private:
    bool m_loading = false;
    QString m_errorText;
};
