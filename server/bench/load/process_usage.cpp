/*
 * Reads the CPU time and memory of other processes from /proc and the tool's own CPU time from
 * getrusage, and turns a pair of readings into one line of text. ServerUsage gets its CPU figures
 * through cpu_now, which adds the server and its proxies; describe needs both start and stop to
 * have run. Data that cannot be read comes back as an empty optional, so a vanished process shows
 * as missing and not as zero.
 */
#include "process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrivo::load {

std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name in parentheses may hold spaces; the fields after it start
    // with the state (field 3); utime and stime are fields 14 and 15.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    // Skips fields 3 to 13, so the next two reads are utime and stime.
    for (int number = 3; number < 14; ++number) fields >> field;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    // Both are in clock ticks: at 100 ticks a second, 150 + 50 ticks give 2.0 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> memory_bytes(pid_t pid, std::string_view field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with(prefix)) continue;
        std::istringstream value(line.substr(prefix.size()));
        std::uint64_t kib = 0;
        if (!(value >> kib)) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        // A process may go up to its hard limit without privileges. The limit is read back
        // afterwards, so the answer is the one in force even if setrlimit failed.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::optional<double> ServerUsage::cpu_now() const {
    if (!pid_) return std::nullopt;
    auto total = cpu_seconds(*pid_);
    for (const auto proxy : proxies_) {
        // One unreadable process voids the sum, since a partial total would pass for the whole.
        const auto more = cpu_seconds(proxy);
        if (!total || !more) return std::nullopt;
        *total += *more;
    }
    return total;
}

void ServerUsage::start() {
    started_ = std::chrono::steady_clock::now();
    cpu_at_start_ = cpu_now();
}

void ServerUsage::stop() {
    cpu_at_stop_ = cpu_now();
    wall_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::string ServerUsage::describe() const {
    if (!pid_) return "server: no --server-pid given, CPU and memory not measured";
    if (!cpu_at_start_ || !cpu_at_stop_) return "server: process " + std::to_string(*pid_) + " not readable in /proc";
    const double cpu = *cpu_at_stop_ - *cpu_at_start_;
    char text[128];
    std::snprintf(text, sizeof text, "server: %.2f s CPU in %.2f s (%.1f%% of one core)%s", cpu, wall_seconds_,
                  100.0 * cpu / wall_seconds_, proxies_.empty() ? "" : " with the proxy");
    std::string description = text;
    // Read when the text is made, so the server must still be running; otherwise the peak is left
    // out. The proxies are not in it.
    if (const auto peak = memory_bytes(*pid_, "VmHWM")) description += ", peak RSS " + mebibytes(*peak);
    return description;
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace ostrivo::load
