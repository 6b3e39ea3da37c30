#pragma once
// A socket planted where the JVM's attach listener would listen, served by
// this process, as the JVM's own listener would serve it.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "actions/attach_command.hpp"

namespace oomsentry {

// A listening socket at the path the JVM's listener takes; removed again.
class PlantedSocket {
public:
    PlantedSocket() {
        std::filesystem::remove(AttachCommand::socket_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, AttachCommand::socket_path().c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen at " + AttachCommand::socket_path());
        }
    }
    ~PlantedSocket() {
        ::close(fd_);
        std::filesystem::remove(AttachCommand::socket_path());
    }
    int fd() const { return fd_; }
    // Whether a connection came, without waiting for one.
    bool was_connected() const {
        int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        int connection = ::accept(fd_, nullptr, nullptr);
        ::fcntl(fd_, F_SETFL, flags);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

private:
    int fd_ = -1;
};

// Answers connections in turn, one reply each, after reading each request,
// which it keeps in requests when given (read once the thread is joined);
// with a probe first, a connection that only asks whether the listener is up
// is taken and dropped before them.
inline std::thread answer_in_turn(const PlantedSocket& socket, std::vector<std::string> replies,
                                  std::vector<std::string>* requests = nullptr, bool probe_first = false) {
    return std::thread([fd = socket.fd(), replies = std::move(replies), requests, probe_first] {
        char buffer[2048];
        if (probe_first) {
            int probe = ::accept(fd, nullptr, nullptr);
            if (probe < 0) return;
            while (::read(probe, buffer, sizeof buffer) > 0) {
            }
            ::close(probe);
        }
        for (const std::string& reply : replies) {
            int connection = ::accept(fd, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            ssize_t got;
            while ((got = ::read(connection, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<std::size_t>(got));
            if (requests) requests->push_back(std::move(request));
            (void)!::write(connection, reply.data(), reply.size());
            ::close(connection);
        }
    });
}

// The same for one connection, its request kept in request when given.
inline std::thread answer_once(const PlantedSocket& socket, std::string reply, std::string* request = nullptr,
                               bool probe_first = false) {
    return std::thread([&socket, reply = std::move(reply), request, probe_first] {
        std::vector<std::string> requests;
        answer_in_turn(socket, {reply}, &requests, probe_first).join();
        if (request && !requests.empty()) *request = requests.front();
    });
}

}  // namespace oomsentry
