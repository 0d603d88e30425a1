#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A program started by a test, with its standard output and standard error captured. The destructor
// kills it (by its own id) if the test has not ended it.
class ChildProcess {
public:
    // How the pipe of its standard output behaves for the program.
    enum class OutputPipe { Blocking, NonBlocking };

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment = {}, OutputPipe outputPipe = OutputPipe::Blocking);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }

    // Waits until standard output (or error) holds `text`, at most `timeout`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void signal(int number) const;

    // Closes our end of its standard output, as a reader that goes away would.
    void closeOutput();
    // While paused, nothing is read from its standard output, as with a reader that has stopped
    // reading: once the pipe is full, the program's writes wait. Standard error is still read.
    void pauseOutput(bool paused) { outputPaused = paused; }
    // Octets waiting in the pipe of its standard output, not read yet.
    std::size_t unreadOutput() const;
    // Waits until one of its threads waits in the system call that /proc/PID/task/TID/syscall shows as
    // starting with `call` ("1 0x1 " for a write to standard output, "7 " for poll).
    bool waitForSystemCall(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until the process blocks the signal (its SigBlk mask in /proc), that is until a program
    // that takes its signals with sigwait has got far enough to take this one.
    bool waitUntilBlocked(int number, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The exit status once the process has ended within `timeout`; nothing if it is still running.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::string& output();
    const std::string& error();

private:
    void pump(std::chrono::milliseconds timeout); // reads what has arrived, waiting at most `timeout`
    bool waitFor(const std::string& captured, const std::string& text, std::chrono::milliseconds timeout);

    pid_t pid = -1;
    int outputFd = -1;
    int errorFd = -1;
    std::string outputText;
    std::string errorText;
    std::optional<int> exitStatus;
    bool outputPaused = false;
};

// The socket address of an IPv4 or IPv6 address text and a port; returns its length.
socklen_t socketAddress(const std::string& address, unsigned short port, sockaddr_storage& target);

// How many times `part` stands in `text` (a log line, say).
std::size_t occurrences(const std::string& text, const std::string& part);

// A UDP (or TCP) port on loopback that nothing was bound to a moment ago.
unsigned short freePort(bool tcp = false);

// Sends one datagram to 127.0.0.1:port from a socket bound to `source` (a loopback address, to be
// another peer); false when it could not be sent.
bool sendDatagram(const std::string& source, unsigned short port, const std::string& payload);

} // namespace e2e
