#include "qml_payments_qr.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace {

QRecLevel levelOf(const QString& level)
{
    if (level == QStringLiteral("M")) return QR_ECLEVEL_M;
    if (level == QStringLiteral("Q")) return QR_ECLEVEL_Q;
    if (level == QStringLiteral("H")) return QR_ECLEVEL_H;
    return QR_ECLEVEL_L;
}

using Code = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

Code encode(const QString& text, const QString& level)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) return Code(nullptr, &QRcode_free);
    return Code(QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, levelOf(level)),
                &QRcode_free);
}

void draw(QPainter& painter, const QRcode& code, const QRectF& area, double margin)
{
    painter.fillRect(area, Qt::white);
    const QRectF inner = area.adjusted(margin, margin, -margin, -margin);
    if (inner.width() <= 0) return;
    const double cell = inner.width() / code.width;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < code.width; ++y)
        for (int x = 0; x < code.width; ++x)
            if (code.data[y * code.width + x] & 1)
                painter.drawRect(QRectF(inner.left() + x * cell, inner.top() + y * cell, cell, cell));
}

}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

QImage QrCode::render(const QString& text, const QString& level, int size, int margin)
{
    const Code code = encode(text, level);
    if (!code || size <= 0) return {};
    QImage image(size, size, QImage::Format_RGB32);
    QPainter painter(&image);
    draw(painter, *code, QRectF(0, 0, size, size), margin);
    return image;
}

void QrCode::setText(const QString& text)
{
    if (text == m_text) return;
    m_text = text;
    emit textChanged();
    update();
}

void QrCode::setLevel(const QString& level)
{
    if (level == m_level) return;
    m_level = level;
    emit levelChanged();
    update();
}

void QrCode::setMargin(int margin)
{
    if (margin == m_margin) return;
    m_margin = margin;
    emit marginChanged();
    update();
}

bool QrCode::valid() const { return encode(m_text, m_level) != nullptr; }

void QrCode::paint(QPainter* painter)
{
    const double side = std::min(width(), height());
    const QRectF area((width() - side) / 2, (height() - side) / 2, side, side);
    const Code code = encode(m_text, m_level);
    if (!code) {
        painter->fillRect(area, Qt::white);
        return;
    }
    draw(*painter, *code, area, m_margin);
}
