#pragma once

#include "PortForward.h"
#include "VMConfig.h"

#include <QList>
#include <QString>
#include <optional>

// A machine's kept port forwards: the rules every front end applies before a forward is added,
// and the record-only changes made while the machine does not run (its next start opens what the
// record holds).
namespace tovra::machines::ForwardRecord {

// Why `forward` can't join `existing`, in the words the user reads: a port that is 0, a local
// port already used by another forward, a guest port already forwarded. None when it can.
std::optional<QString> conflict(const QList<PortForward>& existing, const PortForward& forward);

// The local port offered for `guestPort`: the same number when that is free and not a privileged
// port, else any free loopback port; never one of `taken`. 0 when none is free.
quint16 proposedHostPort(quint16 guestPort, const QList<PortForward>& taken);

// The forward of `config` listening on local port `hostPort`, if any.
std::optional<PortForward> byHostPort(const VMConfig& config, quint16 hostPort);

// `config` with `forward` kept. Throws VMError: a conflict.
VMConfig withForward(const VMConfig& config, const PortForward& forward);
// `config` without the forward on `hostPort`. Throws VMError: no such forward.
VMConfig withoutForward(const VMConfig& config, quint16 hostPort);

// `config` with `forward` kept, saved. Throws VMError: a conflict, the record not written.
VMConfig add(const VMConfig& config, const PortForward& forward);
// `config` without the forward on `hostPort`, saved. Throws VMError: no such forward, the record
// not written.
VMConfig remove(const VMConfig& config, quint16 hostPort);

} // namespace tovra::machines::ForwardRecord
