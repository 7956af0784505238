#pragma once

#include <QList>
#include <QRect>
#include <QWidget>

namespace tovra::machines {

// Holds the rows of one rebuild and shows or hides them all in one step. Showing, hiding or deleting a
// visible child of a window makes Qt look for the widget under the cursor among all of that child's
// siblings, so rows shown one by one cost a hit test each against all the others; rows shown as part
// of their parent's show are spared that.
class RowHost : public QWidget {
    Q_OBJECT
public:
    explicit RowHost(QWidget* parent);

    // Spans the host over the rows' frames (given in the parent's coordinates) and puts each row at
    // its frame, so the controls above and below the rows stay uncovered and clickable.
    void place(const QList<QWidget*>& rows, const QList<QRect>& frames);
};

} // namespace tovra::machines
