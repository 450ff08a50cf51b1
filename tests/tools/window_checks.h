#pragma once
// What a user of a tool's window must see: every shown widget inside the window, and no button text
// cut off.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>

inline void ExpectEverythingVisible(QWidget* window) {
    const QRect inside = window->rect();
    for (auto* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->parentWidget() == nullptr) continue;
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(r)) << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    for (auto* b : window->findChildren<QPushButton*>())
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text())) << b->text().toStdString();
}
