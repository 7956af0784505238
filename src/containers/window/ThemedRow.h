#pragma once

namespace tovra {

// A row that recolours itself from Config::shared().palette; the window calls it on a settings change.
class ThemedRow {
public:
    virtual ~ThemedRow() = default;
    virtual void applyColors() = 0;
};

} // namespace tovra
