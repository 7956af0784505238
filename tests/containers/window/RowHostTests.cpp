/*
 * Checks that the host shrinks to the rectangle spanning its rows, leaving widgets outside it
 * reachable by the mouse.
 */
#include "containers/window/RowHost.h"

#include <QPushButton>
#include <gtest/gtest.h>

using namespace tovra;

TEST(RowHost, CoversOnlyTheRowsAndShowsThemTogether) {
    QWidget doc;
    doc.resize(920, 600);
    auto* control = new QPushButton(QStringLiteral("Pull"), &doc);
    control->setGeometry(20, 80, 60, 28);
    doc.show();

    // Made after the button, so it stacks above it and would take its clicks if they overlapped.
    auto* host = new RowHost(&doc);
    EXPECT_FALSE(host->isVisible());
    QList<QWidget*> rows{new QWidget(host), new QWidget(host)};
    host->place(rows, {QRect(-10, 112, 880, 26), QRect(-10, 142, 880, 50)});
    host->show();

    // The span runs from 112 to 142 + 50 = 192, and rows are placed relative to its corner: 142 -
    // 112 = 30.
    EXPECT_EQ(host->geometry(), QRect(-10, 112, 880, 80));
    EXPECT_EQ(rows[0]->geometry(), QRect(0, 0, 880, 26));
    EXPECT_EQ(rows[1]->geometry(), QRect(0, 30, 880, 50));
    for (QWidget* row : rows)
        EXPECT_TRUE(row->isVisible());
    // The controls above the rows still get the clicks.
    EXPECT_EQ(doc.childAt(30, 90), control);
    EXPECT_EQ(doc.childAt(30, 150), rows[1]);

    // No rows: nothing is covered.
    host->place({}, {});
    EXPECT_TRUE(host->geometry().isEmpty());
}
