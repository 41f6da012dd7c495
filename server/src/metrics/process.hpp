#pragma once
// This process's resources as the kernel reports them.

namespace ostrivo::metrics {

struct ProcessUsage {
    double resident_bytes = 0;
    double cpu_seconds = 0;
    double open_fds = 0;
    double max_fds = 0;  // the soft limit in force
    double start_time_seconds = 0;  // since the Unix epoch
};

ProcessUsage read_process_usage();

}  // namespace ostrivo::metrics
