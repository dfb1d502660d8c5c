// Socket activation: the listening socket that a service manager (systemd's
// velmor-media-server.socket) made and passed to the server, by the
// LISTEN_PID / LISTEN_FDS protocol. Called once by main, before the server
// starts, on the main thread.
#pragma once

#include <string>

#include "SupportDefs.h"

// Looks for a socket passed to this process. B_OK with `*outFd`, the
// listening socket (close-on-exec and non-blocking); B_NAME_NOT_FOUND when
// none was passed to this process (no LISTEN_FDS, or a LISTEN_PID of
// another process); B_BAD_VALUE, with a line on standard error, when what
// was passed is not one Unix SOCK_SEQPACKET socket listening on
// `socketPath`, the path the clients look for. The protocol's variables
// are taken out of the environment either way, so that no child of the
// server sees them.
status_t take_activation_socket(const std::string& socketPath, int* outFd);
