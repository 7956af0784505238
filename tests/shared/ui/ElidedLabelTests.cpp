#include "shared/ui/ElidedLabel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

using tovra::ElidedLabel;

namespace {

// Asks the label for its tooltip as the mouse resting on it would, and returns what shows.
QString hover(ElidedLabel& label) {
    QToolTip::hideText(); // a tip fades out after a moment, not at once
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000)) return "(a tooltip stayed up)";
    const QPoint at = label.rect().center();
    QHelpEvent help(QEvent::ToolTip, at, label.mapToGlobal(at));
    QApplication::sendEvent(&label, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace

TEST(ElidedLabel, CutsAtTheTailOnlyWhileTooNarrowAndKeepsTheWholeText) {
    const QString text = "Pulling registry.example.com/team/a-rather-long-image-name:latest… 42%";
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* label = new ElidedLabel;
    row->addWidget(label);
    label->setText(text);
    window.resize(120, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(label->text(), text) << "only the drawing is shortened";
    EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026))) << label->shownText().toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->shownText()), label->contentsRect().width());
    EXPECT_EQ(hover(*label), text);

    // The layout may narrow it to nothing, so a long message never widens the window.
    EXPECT_EQ(label->minimumSizeHint().width(), 0);
    window.resize(60, 40);
    QApplication::processEvents();
    EXPECT_LE(window.width(), 60);

    window.resize(label->fontMetrics().horizontalAdvance(text) + 80, 40);
    QApplication::processEvents();
    EXPECT_EQ(label->shownText(), text);
    EXPECT_EQ(hover(*label), QString()) << "no tooltip repeats a text shown whole";

    label->setToolTip("a tooltip of its own");
    EXPECT_EQ(hover(*label), "a tooltip of its own") << "a tooltip set by the caller wins";
}
