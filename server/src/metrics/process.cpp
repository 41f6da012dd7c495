/*
 * Gathers memory, CPU time, descriptors and start time from /proc and system calls. Each source is
 * read on its own, and one that cannot be opened or queried leaves its value at 0 without holding
 * back the others.
 */
#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrivo::metrics {
namespace {

// The system's boot time, seconds since the epoch, from /proc/stat.
double boot_time() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
        if (line.starts_with("btime ")) return std::stod(line.substr(6));
    return 0;
}

// This process's start, in clock ticks after boot: field 22 of /proc/self/stat,
// counted after the command name, which may itself hold spaces.
double start_ticks() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis is the one that closes the name, even if the name contains some itself.
    // Skipping it and the space after it leaves the text at field 3, where the count below starts.
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number)
        if (number == 22) return std::stod(field);
    return 0;
}

}  // namespace

ProcessUsage read_process_usage() {
    ProcessUsage usage;
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page_bytes = static_cast<double>(sysconf(_SC_PAGESIZE));

    std::ifstream statm("/proc/self/statm");
    double size_pages = 0, resident_pages = 0;
    // The first two numbers are total and resident size in pages: 1000 resident pages of 4096
    // bytes give 4096000.
    if (statm >> size_pages >> resident_pages) usage.resident_bytes = resident_pages * page_bytes;

    rusage self{};
    if (getrusage(RUSAGE_SELF, &self) == 0)
        usage.cpu_seconds = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                            static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;

    std::error_code ec;
    // The descriptor opened for this listing is itself among the entries counted.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++usage.open_fds;
    rlimit open_files{};
    if (getrlimit(RLIMIT_NOFILE, &open_files) == 0) usage.max_fds = static_cast<double>(open_files.rlim_cur);

    // Computed once, so every scrape reports the same start: 12345 ticks at 100 per second put it
    // 123.45 s after boot.
    static const double start = boot_time() + start_ticks() / ticks_per_second;
    usage.start_time_seconds = start;
    return usage;
}

}  // namespace ostrivo::metrics
