/*
 * Runs the server binary as a child process, either as a long-lived server or as a single command,
 * and gives tests its output and exit status. Both ways build argument and environment arrays,
 * fork, redirect the child's output into files in the working directory and exec the binary. The
 * waiting functions poll those files or the process every 10 ms until a deadline. The stored exit
 * status tells the other methods that the child has been reaped and its pid must no longer be
 * used.
 */
#include "server_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrivo::e2e {
namespace {

// A file that can't be opened reads as an empty string, so polling may start before the child has
// created its log.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path make_temp_dir() {
    // mkdtemp replaces the six X characters in place, so the text must be writable and holds the
    // real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrivo-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// PATH and `env` as "KEY=value" entries; keep the texts alive while the pointers are used.
std::vector<char*> environment(const std::map<std::string, std::string>& env, std::vector<std::string>& texts) {
    if (const char* path = std::getenv("PATH")) texts.push_back(std::string("PATH=") + path);
    for (const auto& [key, value] : env) texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only after the last text is added: growing the vector moves the strings,
    // which would leave earlier pointers dangling.
    for (auto& entry : texts) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return envp;
}

// The binary's path and `args`; keep the texts alive while the pointers are used.
std::vector<char*> arguments(const std::vector<std::string>& args, std::vector<std::string>& texts) {
    // By convention argv[0] is the program itself, so args {"a"} becomes {binary, "a", nullptr}.
    texts = {OSTRIVO_SERVER_BINARY};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : texts) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

CommandResult run_server_command(const std::vector<std::string>& args, const std::string& input,
                                 const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& work_dir) {
    const auto in = work_dir / "command.in";
    const auto out = work_dir / "command.out";
    const auto err = work_dir / "command.err";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> env_text;
    // The arrays are built before the fork, since another thread may hold the allocator's lock at
    // that moment and the child would then hang on its first allocation.
    auto envp = environment(env, env_text);
    std::vector<std::string> arg_text;
    auto argv = arguments(args, arg_text);

    const int pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit ends the child without running the test process's exit handlers or flushing its
        // copied stream buffers.
        if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
        ::dup2(::open(in.c_str(), O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::execve(OSTRIVO_SERVER_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL is 9, giving
    // 137. A status of 127 can also mean that the child failed before or at exec. The files are
    // read after waitpid, when the child has finished writing.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
}

unsigned short free_port() {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose. The acceptor closes on return, which releases the port for
    // the server to bind.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

std::filesystem::path sample_page(std::string_view name) {
    return std::filesystem::path(OSTRIVO_SAMPLE_STATIC_DIR) / name;
}

ServerProcess::ServerProcess(ServerOptions options) : work_dir_(make_temp_dir()) {
    std::filesystem::create_directory(static_dir());
    if (options.sample_pages)
        for (auto name : {"login.html", "dashboard.html", "index.html"})
            std::filesystem::copy_file(sample_page(name), static_dir() / name);

    // An address given by the caller wins, and port() then stays 0.
    if (options.pick_port && !options.env.contains("LISTEN_ADDR")) {
        port_ = free_port();
        options.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    }
    std::vector<std::string> env_text;
    auto envp = environment(options.env, env_text);
    std::vector<std::string> arg_text;
    auto argv = arguments(options.args, arg_text);

    const auto out = work_dir_ / "stdout.log";
    const auto err = work_dir_ / "stderr.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server must not outlive a test process that dies before its destructor runs.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(work_dir_.c_str()) != 0) ::_exit(127);
        // The first value is the soft limit and the second the hard one: open_files 64 with
        // soft_open_files 32 gives {32, 64}, and open_files alone gives {64, 64}. Without
        // open_files the soft value has no effect.
        if (options.open_files) {
            const rlimit limit{options.soft_open_files.value_or(*options.open_files), *options.open_files};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        }
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(OSTRIVO_SERVER_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    // The server's own log line is the sign that it accepts connections, so this text must match
    // what the server prints.
    if (options.wait_until_listening && !wait_for_output("Server listening on", 10s))
        throw std::runtime_error("server did not start: " + output() + errors());
}

ServerProcess::~ServerProcess() {
    // The process has to be gone before its directory is removed, or it could still write there.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
}

std::string ServerProcess::output() const { return read_file(work_dir_ / "stdout.log"); }
std::string ServerProcess::errors() const { return read_file(work_dir_ / "stderr.log"); }

std::optional<std::string> ServerProcess::wait_for_output(std::string_view text,
                                                          std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto seen = output();
        // The whole output is searched each time, so text printed before the call matches at once.
        // The deadline is checked after the search, which gives even a zero timeout one look.
        if (seen.find(text) != std::string::npos) return seen;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<std::string> ServerProcess::wait_for_match(const std::string& pattern,
                                                         std::chrono::milliseconds timeout) const {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::smatch match;
        const auto seen = output();
        // The pattern needs a capture group; without one, a match returns an empty string.
        if (std::regex_search(seen, match, re)) return match[1];
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the first status is kept and returned to later callers.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void ServerProcess::signal(int number) {
    // Once the child is reaped, the kernel may give its pid to another process, which must not get
    // the signal.
    if (pid_ > 0 && !exit_status_) ::kill(pid_, number);
}

void ServerProcess::kill() {
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Storing 137 makes a second kill, such as the destructor's, do nothing.
        exit_status_ = 128 + SIGKILL;
    }
}

}  // namespace ostrivo::e2e
