#pragma once
// A QR code of a text drawn by libqrencode: dark modules on a white square with a white margin.
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // "L", "M", "Q" or "H".
    Q_PROPERTY(QString level READ level WRITE setLevel NOTIFY levelChanged)
    // White border around the code, in pixels (inside the item's size).
    Q_PROPERTY(int margin READ margin WRITE setMargin NOTIFY marginChanged)
    // Whether the text could be encoded.
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)
public:
    explicit QrCode(QQuickItem* parent = nullptr);

    // The code of the text as a square image of size pixels with the margin; null when the
    // text cannot be encoded.
    static QImage render(const QString& text, const QString& level, int size, int margin);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QString level() const { return m_level; }
    void setLevel(const QString& level);
    int margin() const { return m_margin; }
    void setMargin(int margin);
    bool valid() const;
    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void levelChanged();
    void marginChanged();

private:
    QString m_text;
    QString m_level = QStringLiteral("L");
    int m_margin = 0;
};
