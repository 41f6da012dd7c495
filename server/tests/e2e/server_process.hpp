#pragma once
// Starts the real server binary on a free loopback port in a temporary working
// directory with its own static/ folder, and captures what it writes.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrivo::e2e {

using namespace std::chrono_literals;

struct ServerOptions {
    // Environment beyond PATH.
    std::map<std::string, std::string> env = {{"NO_COLOR", "1"}};
    // Sets LISTEN_ADDR to a free loopback port unless env names one.
    bool pick_port = true;
    bool sample_pages = true;  // copy login.html, dashboard.html and index.html into static/
    bool wait_until_listening = true;
    std::optional<unsigned> open_files;       // hard limit on the server's descriptors
    std::optional<unsigned> soft_open_files;  // their soft limit, when below open_files
    std::vector<std::string> args;            // command-line arguments
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return port_; }
    int pid() const { return pid_; }
    const std::filesystem::path& work_dir() const { return work_dir_; }
    std::filesystem::path static_dir() const { return work_dir_ / "static"; }

    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far

    // Waits until standard output holds `text`; the output, or nothing on timeout.
    std::optional<std::string> wait_for_output(std::string_view text,
                                               std::chrono::milliseconds timeout = 5s) const;
    // Waits until standard output matches `pattern`; its first capture, or nothing on timeout.
    std::optional<std::string> wait_for_match(const std::string& pattern,
                                              std::chrono::milliseconds timeout = 5s) const;
    // Waits for the process to end by itself; its exit status, or nothing on timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 5s);

    void kill();
    void signal(int number);  // SIGTERM, say

private:
    std::filesystem::path work_dir_;
    unsigned short port_ = 0;
    int pid_ = -1;
    std::optional<int> exit_status_;
};

// What a run of the binary as a command left behind.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the server binary with `args` in `work_dir`, `input` on its standard input and
// `env` (beyond PATH) as its environment, and waits for it to end.
CommandResult run_server_command(const std::vector<std::string>& args, const std::string& input,
                                 const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& work_dir);

// A loopback port that nothing listens on right now.
unsigned short free_port();

// The file of the repository's sample static/ folder with this name.
std::filesystem::path sample_page(std::string_view name);

}  // namespace ostrivo::e2e
