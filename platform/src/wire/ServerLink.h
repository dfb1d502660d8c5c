// The socket helpers both ends of a client's connection to the media server
// use: where the server's socket lives, the same-user check on both ends,
// and records with a file descriptor passed beside them. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "OS.h"
#include "SupportDefs.h"

// The folder of the media server's socket and lock: $XDG_RUNTIME_DIR when
// it is set, else /tmp/velmor-UID, made with mode 0700. Either must be a
// real folder (no symbolic link) owned by this user that nobody else may
// write to. B_OK, or B_NOT_ALLOWED with a line on standard error.
status_t media_server_runtime_dir(std::string* out);
std::string media_server_socket_path(const std::string& dir);

// Connects a new socket to the server listening at `path` into `*outFd`.
// B_OK; B_BAD_VALUE for a path too long for a socket address;
// B_MEDIA_SYSTEM_FAILURE when no server listens there. The peer is not
// checked: see link_peer_is_same_user.
status_t link_connect(const std::string& path, int* outFd);
// Sends one record, with `passFd` beside it when >= 0. B_OK or B_IO_ERROR.
status_t link_send(int socket, const void* data, size_t size, int passFd);
// Receives one record of exactly `size` bytes within `timeout` µs (< 0:
// without end), with the descriptor passed beside it in `*outFd` (-1 when
// none; extra descriptors are closed). B_OK; B_TIMED_OUT; B_IO_ERROR when the
// peer hung up or the connection broke; B_BAD_DATA for a record of another
// size.
status_t link_receive(int socket, void* data, size_t size, int* outFd,
                      bigtime_t timeout);
// True when the peer of a connected Unix socket runs as this user.
bool link_peer_is_same_user(int socket, pid_t* outPid);
