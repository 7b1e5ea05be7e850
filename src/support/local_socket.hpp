#pragma once
// What the local conversations between our own processes share (the single-instance guard and
// the update's hand-over): a socket in the file system that programs we start do not inherit, and
// a peer that must run as this user before anything it says is believed.
#include <sys/un.h>

#include <string>

#include "support/fd.hpp"

namespace tarnik {

// A new AF_UNIX stream socket, close-on-exec from birth; invalid on failure (errno set).
Fd local_stream_socket();

// Fills `addr` for `path`; false when the path does not fit in a socket address.
bool local_address(sockaddr_un& addr, const std::string& path);

// Who is at the other end of a connected local socket.
struct LocalPeer {
    bool same_user = false;  // a peer we cannot ask about counts as another user
    long pid = 0;            // 0 where the system does not tell
};
LocalPeer local_peer(int fd);

}  // namespace tarnik
