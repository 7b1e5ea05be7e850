#include "support/local_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/posix/socket.hpp"

namespace tarnik {

Fd local_stream_socket() { return cloexec_socket(AF_UNIX, SOCK_STREAM); }

bool local_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

LocalPeer local_peer(int fd) {
    LocalPeer peer;
#if defined(__linux__)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return peer;
    peer.same_user = true;
    peer.pid = cred.pid;
#else
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) != 0 || uid != ::getuid()) return peer;
    peer.same_user = true;
    // LOCAL_PEERPID (<sys/un.h>, macOS 10.8 and later): the process id of the connected peer.
    pid_t pid = 0;
    socklen_t len = sizeof pid;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0) peer.pid = pid;
#endif
    return peer;
}

}  // namespace tarnik
