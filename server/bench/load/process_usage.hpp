#pragma once
// What the kernel reports about a process: CPU time and memory, from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::load {

// User plus system CPU time, in seconds.
std::optional<double> cpu_seconds(pid_t pid);

// A memory figure of /proc/PID/status in bytes: "VmRSS" (resident now) or
// "VmHWM" (the resident peak).
std::optional<std::uint64_t> memory_bytes(pid_t pid, std::string_view field);

// CPU seconds of this process, user plus system.
double own_cpu_seconds();

// Raises this process's limit of open files to its hard limit; returns the new limit.
std::uint64_t raise_open_files_limit();

// The server's CPU time over one measurement, with that of the processes in front of
// it (a proxy), and its resident peak at the end. Without a pid it has nothing to say.
class ServerUsage {
public:
    explicit ServerUsage(std::optional<pid_t> pid, std::vector<pid_t> proxies = {})
        : pid_(pid), proxies_(std::move(proxies)) {}

    void start();
    void stop();
    // "server: 1.20 s CPU in 5.00 s (24.0% of one core), peak RSS 14.2 MiB"
    std::string describe() const;

private:
    // The CPU time of the server and the proxies together.
    std::optional<double> cpu_now() const;

    std::optional<pid_t> pid_;
    std::vector<pid_t> proxies_;
    std::optional<double> cpu_at_start_;
    std::optional<double> cpu_at_stop_;
    std::chrono::steady_clock::time_point started_;
    double wall_seconds_ = 0;
};

std::string mebibytes(std::uint64_t bytes);

}  // namespace ostrivo::load
