/*
 * Draws the program icon in code at 16, 32 and 48 pixels and gathers the three pixmaps in one
 * QIcon, from which Qt picks the size it needs.
 */
#include "server/ui/program_icon.h"

#include <QPainter>
#include <QPixmap>

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // All coordinates are fractions of the side; for example, at size 32 the disc starts at
        // about 1.9 px and spans about 28.2 px.
        const qreal s = size;
        // A meter dial: a blue disc with a needle.
        p.setBrush(QColor(0x1f, 0x5f, 0xa8));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.6), QPointF(s * 0.75, s * 0.3));
        // Qt arc angles are in sixteenths of a degree, so this arc starts at 30° and sweeps 120°.
        p.drawArc(QRectF(s * 0.22, s * 0.25, s * 0.56, s * 0.56), 30 * 16, 120 * 16);
        icon.addPixmap(pixmap);
    }
    return icon;
}
