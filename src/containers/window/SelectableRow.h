#pragma once

#include "ThemedRow.h"

#include <QString>

namespace tovra {

// A row the window can select and activate from the keyboard (group headers are not).
class SelectableRow : public ThemedRow {
public:
    virtual QString rowID() const = 0;
    virtual bool isSelected() const = 0;
    // Repaints the row.
    virtual void setSelected(bool selected) = 0;
    // What a double click and the Return key do.
    virtual void activate() = 0;
};

} // namespace tovra
