// Tells systemd how the daemon is doing, for a unit of Type=notify: `systemctl start` returns
// once the table stands, and units ordered after this one find their ports protected. Outside
// systemd (no NOTIFY_SOCKET) each call does nothing.
#pragma once

#include <chrono>

namespace halvoran::service {

// The table stands with every port protected.
void ready();
// A reload has begun; ready() says when it is done.
void reloading();
// The daemon is taking its table down.
void stopping();
// The main loop is alive; systemd restarts a daemon that stops saying so within WatchdogSec
// (its ports stay closed meanwhile).
void alive();

}  // namespace halvoran::service
