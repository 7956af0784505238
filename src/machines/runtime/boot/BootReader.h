#pragma once

#include "BootStage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

namespace tovra::machines {

// Reads a guest's console as lines and follows the boot's stage through them (BootPatterns).
// Bytes come in reads of any size: a line split across two reads is joined, escape sequences and
// carriage returns are dropped, and a line keeps at most `lineLimit` bytes. A line it does not
// know never moves the stage, and no stage moves back. Main thread only; cheap enough to see every
// byte of a console flooded at full speed.
class BootReader {
public:
    static constexpr qsizetype lineLimit = 512;

    // Called with each new stage as its line completes (a login prompt as soon as it shows).
    std::function<void(BootStage)> onStage;

    void feed(QByteArrayView bytes);
    // A stage known from elsewhere (SSH answering); later lines cannot move the stage back.
    void reach(BootStage stage);
    BootStage stage() const { return m_stage; }

private:
    void append(QByteArrayView bytes);
    void endLine();
    void checkPartialLine();
    void consider(QByteArrayView line);

    enum class Escape { none, escape, csi, string };

    BootStage m_stage = BootStage::firmware;
    QByteArray m_line; // the line so far, cleaned and bounded
    Escape m_escape = Escape::none;
};

} // namespace tovra::machines
