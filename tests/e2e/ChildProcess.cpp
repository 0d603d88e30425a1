#include "ChildProcess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment, OutputPipe outputPipe) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The flag belongs to the pipe's write end, which the program inherits as it is.
    if (outputPipe == OutputPipe::NonBlocking) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outputFd = out[0];
    errorFd = err[0];
}

ChildProcess::~ChildProcess() {
    if (!exitStatus && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(outputFd);
    ::close(errorFd);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[] = {{outputPaused ? -1 : outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char chunk[65536];
    if (fds[0].revents) {
        const auto n = ::read(outputFd, chunk, sizeof chunk);
        if (n > 0) outputText.append(chunk, n);
    }
    if (fds[1].revents) {
        const auto n = ::read(errorFd, chunk, sizeof chunk);
        if (n > 0) errorText.append(chunk, n);
    }
}

bool ChildProcess::waitFor(const std::string& captured, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each look covers only what arrived since the last one (and the length of `text` before it), so
    // that a large output arriving in small pieces is not searched again from the start every time.
    for (std::size_t from = 0;;) {
        if (captured.find(text, from) != std::string::npos) return true;
        from = captured.size() >= text.size() ? captured.size() - text.size() + 1 : 0;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(outputText, text, timeout);
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(errorText, text, timeout);
}

void ChildProcess::signal(int number) const {
    ::kill(pid, number);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exitStatus) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(std::chrono::milliseconds(10));
    }
    // Collect what is left in the pipes; their write ends are closed now.
    for (int i = 0; i < 1000; ++i) {
        const auto before = outputText.size() + errorText.size();
        pump(std::chrono::milliseconds(10));
        if (outputText.size() + errorText.size() == before) break;
    }
    return exitStatus;
}

const std::string& ChildProcess::output() {
    pump(std::chrono::milliseconds(0));
    return outputText;
}

const std::string& ChildProcess::error() {
    pump(std::chrono::milliseconds(0));
    return errorText;
}

bool ChildProcess::waitUntilBlocked(int number, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto bit = 1ull << (number - 1);
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(5));
    }
}

std::size_t ChildProcess::unreadOutput() const {
    int octets = 0;
    return ::ioctl(outputFd, FIONREAD, &octets) == 0 ? static_cast<std::size_t>(octets) : 0;
}

bool ChildProcess::waitForSystemCall(const std::string& call, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::string line;
            std::getline(std::ifstream(task.path() / "syscall"), line);
            if (line.rfind(call, 0) == 0) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(5));
    }
}

void ChildProcess::closeOutput() {
    ::close(outputFd);
    outputFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

socklen_t socketAddress(const std::string& address, unsigned short port, sockaddr_storage& target) {
    target = {};
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    return sizeof v4;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

unsigned short freePort(bool tcp) {
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool sendDatagram(const std::string& source, unsigned short port, const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage local, target;
    const auto localLength = socketAddress(source, 0, local);
    const auto targetLength = socketAddress("127.0.0.1", port, target);
    const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) == 0 &&
                      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                               targetLength) == static_cast<ssize_t>(payload.size());
    ::close(fd);
    return sent;
}

} // namespace e2e
