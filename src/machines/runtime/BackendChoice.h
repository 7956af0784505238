#pragma once

#include "VMBackend.h"

#include <QMetaObject>
#include <QString>
#include <functional>

class QObject;

// The one place that picks the back end machines run on. Everything else in the program and the
// runtime speaks to VMBackend and asks this what the machines started now would run on.
namespace tovra::machines::BackendChoice {

// The program's back end: QEMU on this computer, with the settings read at each start.
BackendFactory factory();

// Whether a machine started now uses the hardware's virtualisation.
bool hardwareAccelerated();

// Whether this computer offers the hardware's virtualisation, yet it was found unable to run guests
// (here or by an earlier launch), so that machines run emulated.
bool hardwareUnusable();

// What a machine started now runs on ("QEMU + KVM", "QEMU (emulated)").
QString runsOn();

// Calls `changed` on the main thread, while `context` lives, whenever what starts run on changes
// (KVM found unable to run guests).
QMetaObject::Connection onChange(QObject* context, std::function<void()> changed);

} // namespace tovra::machines::BackendChoice
