#pragma once

#include <QJsonValue>
#include <QString>

// Choices the user makes in the windows (the engine picked from the Engine menu, …), kept by the
// programs in $XDG_STATE_HOME/tovra/state.json. The settings file stays the user's; this one is ours.
namespace tovra::ProgramState {

QString path();
// The member's value; undefined when the file, or the member, is missing or unreadable.
QJsonValue value(const QString& key);
// Rewrites the file atomically with the member set (or removed, for an undefined value), keeping
// the other members. False when it could not be written.
bool setValue(const QString& key, const QJsonValue& value);

} // namespace tovra::ProgramState
