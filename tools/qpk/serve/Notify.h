#pragma once

// What qpk serve tells systemd when it runs as a Type=notify service
// (NOTIFY_SOCKET set): ready, reloading, reloaded or refused, stopping. Under
// the service's RuntimeDirectory (RUNTIME_DIRECTORY set) it also keeps the
// file "reload", which the service's reload command waits on:
//   RECEIVED DONE        SIGHUPs received; of those, how many the last
//                        finished reload covers (it began after them)
//   ok|failed TEXT       how that reload ended, as the log told it
// Outside systemd every call does nothing. None raises.

#include <string>

namespace qpk::serve::notify {

// Listening, loaded: READY=1.
void Ready(const std::string& status);
// A SIGHUP came: RELOADING=1 with the monotonic time, and one more received.
void ReloadRequested();
// A reload begins reading the files: it covers every SIGHUP received so far.
void ReloadStarted();
// The reload begun last ended: READY=1 with text as the status, and the
// answer to the reload command (ok or failed).
void ReloadEnded(bool ok, const std::string& text);
// The server stops accepting and drains: STOPPING=1.
void Stopping(const std::string& status);

}  // namespace qpk::serve::notify
