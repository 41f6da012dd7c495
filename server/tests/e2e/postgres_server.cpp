#include "postgres_server.hpp"

#include "server_process.hpp"

#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ostrivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view role = "ostrivo";
constexpr auto start_timeout = 30s;
// The exit status of a child that could not take the server's user, folder or log.
constexpr int cannot_run = 126;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void fail_system(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Debian keeps each major version's server binaries in /usr/lib/postgresql/<major>/bin,
// out of PATH; the newest installed one is taken.
fs::path server_bin_dir() {
    const fs::path versions = "/usr/lib/postgresql";
    fs::path found;
    int found_major = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(versions, ignored)) {
        const auto bin = entry.path() / "bin";
        const int major = std::atoi(entry.path().filename().c_str());
        if (major > found_major && fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
            found = bin;
            found_major = major;
        }
    }
    if (found.empty())
        throw std::runtime_error("PostgreSQL's server binaries (initdb, postgres) are not in " + versions.string() +
                                 "/<version>/bin: scripts/setup installs them");
    return found;
}

// Who the server's processes run as: the `postgres` user when the tests run as root.
struct RunAs {
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

RunAs server_user() {
    if (::geteuid() != 0) return {};
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr)
        throw std::runtime_error("PostgreSQL refuses to run as root and there is no `postgres` user to run it as: "
                                 "scripts/setup installs PostgreSQL, which creates it");
    return {true, user->pw_uid, user->pw_gid};
}

void hand_over(const fs::path& path, const RunAs& run_as) {
    if (run_as.switch_user && ::chown(path.c_str(), run_as.uid, run_as.gid) != 0)
        fail_system("chown " + path.string());
}

// Starts `program` with `args` in `folder` as `run_as`, its output appended to `log`.
int spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder, const fs::path& log,
          const RunAs& run_as) {
    std::vector<std::string> arg_text{program.string()};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string path_entry = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::vector<char*> envp{path_entry.data(), nullptr};

    const int pid = ::fork();
    if (pid < 0) fail_system("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (run_as.switch_user &&
            (::setgroups(1, &run_as.gid) != 0 || ::setgid(run_as.gid) != 0 || ::setuid(run_as.uid) != 0))
            ::_exit(cannot_run);
        // After the switch of user, which clears it: the server must not outlive a test
        // process that dies before its destructors run.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(folder.c_str()) != 0) ::_exit(cannot_run);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) ::_exit(cannot_run);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int wait_for_exit(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail_system("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the postmaster `pid` has marked its lock file ready for connections, as
// pg_ctl checks it: the first line is the pid, the eighth the status.
bool reports_ready(int pid, const fs::path& data_dir) {
    std::istringstream lines(read_file(data_dir / "postmaster.pid"));
    std::vector<std::string> fields;
    for (std::string line; std::getline(lines, line);) fields.push_back(line);
    return fields.size() >= 8 && fields[0] == std::to_string(pid) && fields[7].starts_with("ready");
}

// Waits for the lock file to report readiness, woken by its writes or the server's exit.
void wait_until_ready(int pid, const fs::path& data_dir, const fs::path& log) {
    // Debian 12's <sys/pidfd.h> misses extern "C", so the call is made directly.
    Descriptor server(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Descriptor changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (server.get() < 0 || changes.get() < 0) fail_system("pidfd_open or inotify_init1");
    if (::inotify_add_watch(changes.get(), data_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        fail_system("inotify_add_watch " + data_dir.string());

    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (!reports_ready(pid, data_dir)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd events[] = {{server.get(), POLLIN, 0}, {changes.get(), POLLIN, 0}};
        if (left <= 0ms || ::poll(events, 2, static_cast<int>(left.count())) == 0)
            throw std::runtime_error("PostgreSQL did not get ready in time: " + read_file(log));
        if (events[0].revents != 0) throw std::runtime_error("PostgreSQL did not start: " + read_file(log));
        char drained[4096];
        while (::read(changes.get(), drained, sizeof drained) > 0) {
        }
    }
}

std::string random_password() {
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string hex(32, '0');
    for (auto& c : hex) c = "0123456789abcdef"[digit(source)];
    return hex;
}

// A connection to run statements over; throws on any failure.
class Session {
public:
    explicit Session(const std::string& url) : connection_(PQconnectdb(url.c_str()), &PQfinish) {
        if (PQstatus(connection_.get()) != CONNECTION_OK)
            throw std::runtime_error(std::string("cannot connect to PostgreSQL: ") + error());
        // Notices such as "does not exist, skipping" are expected here, not news.
        PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    }

    void run(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()), &PQclear);
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + error());
    }

    std::string identifier(std::string_view name) {
        return quoted(PQescapeIdentifier(connection_.get(), name.data(), name.size()));
    }
    std::string literal(std::string_view value) {
        return quoted(PQescapeLiteral(connection_.get(), value.data(), value.size()));
    }

private:
    std::string error() const { return PQerrorMessage(connection_.get()); }
    std::string quoted(char* text) {
        std::unique_ptr<char, decltype(&PQfreemem)> owned(text, &PQfreemem);
        if (!owned) throw std::runtime_error("cannot quote: " + error());
        return owned.get();
    }

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

std::string url_for(std::string_view user, const std::string& password, unsigned short port,
                    std::string_view database) {
    return "postgres://" + std::string(user) + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/" +
           std::string(database);
}

}  // namespace

PostgresServer::Folder::Folder() {
    std::string pattern = (fs::temp_directory_path() / "ostrivo-postgres-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_system("mkdtemp");
    path = pattern;
}

PostgresServer::Folder::~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

PostgresServer::PostgresServer()
    : bin_dir_(server_bin_dir()),
      port_(free_port()),
      superuser_password_(random_password()),
      password_(random_password()) {
    hand_over(folder(), server_user());
    run_initdb();
    configure();
    start();
    try {
        create_account();
    } catch (...) {
        stop();
        throw;
    }
}

PostgresServer::~PostgresServer() { stop(); }

std::string PostgresServer::log() const { return read_file(folder() / "postgres.log"); }

std::string PostgresServer::url(std::string_view database) const {
    return url_for(role, password_, port_, database);
}

std::string PostgresServer::superuser_url(std::string_view database) const {
    return url_for("postgres", superuser_password_, port_, database);
}

void PostgresServer::run_initdb() {
    const auto run_as = server_user();
    // The superuser's password reaches initdb in a file, removed as soon as it is read.
    const auto password_file = folder() / "superuser.password";
    {
        std::ofstream(password_file) << superuser_password_ << '\n';
    }
    fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
    hand_over(password_file, run_as);
    const auto log = folder() / "initdb.log";
    const int status = wait_for_exit(spawn(bin_dir_ / "initdb",
                                           {"--pgdata=" + (folder() / "data").string(), "--username=postgres",
                                            "--auth=scram-sha-256", "--pwfile=" + password_file.string(),
                                            "--encoding=UTF8", "--no-locale", "--no-sync", "--no-instructions"},
                                           folder(), log, run_as));
    fs::remove(password_file);
    if (status == cannot_run)
        throw std::runtime_error("cannot run initdb as the server's user in " + folder().string() +
                                 " (can that user reach the temporary folder?)");
    if (status != 0)
        throw std::runtime_error("initdb failed (exit status " + std::to_string(status) + "): " + read_file(log));
}

void PostgresServer::configure() const {
    // Appended, so that these settings win over initdb's.
    std::ofstream(folder() / "data" / "postgresql.conf", std::ios::app)
        << "\n# Set for the tests.\n"
        << "listen_addresses = '127.0.0.1'\n"
        << "port = " << port_ << "\n"
        << "unix_socket_directories = ''\n"
        << "shared_buffers = 32MB\n"
        // Nothing here needs to survive a crash of the machine.
        << "fsync = off\n"
        << "synchronous_commit = off\n"
        << "full_page_writes = off\n";
}

void PostgresServer::create_account() const {
    Session admin(superuser_url());
    admin.run("CREATE ROLE " + std::string(role) + " LOGIN PASSWORD " + admin.literal(password_));
    admin.run("CREATE DATABASE " + std::string(role) + " OWNER " + std::string(role));
}

std::string PostgresServer::create_database(std::string_view name) {
    static const std::regex valid("[a-z_][a-z0-9_]{0,62}");
    if (!std::regex_match(name.begin(), name.end(), valid))
        throw std::invalid_argument("not a database name for the tests: " + std::string(name));
    Session admin(superuser_url());
    const auto database = admin.identifier(name);
    admin.run("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    admin.run("CREATE DATABASE " + database + " OWNER " + std::string(role));
    return url(name);
}

namespace {

// The processes the postmaster `pid` has started: its backends and helpers, each in a
// session of its own, so that they are found by their parent.
std::vector<int> children_of(int pid) {
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid …; the command may hold spaces and parentheses.
        const auto end_of_name = line.rfind(')');
        if (end_of_name == std::string::npos) continue;
        std::istringstream fields(line.substr(end_of_name + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent && parent == pid) children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace

void PostgresServer::freeze() {
    if (pid_ <= 0 || frozen_) return;
    // The postmaster first, so that it starts nothing new meanwhile.
    ::kill(pid_, SIGSTOP);
    for (const int child : children_of(pid_)) ::kill(child, SIGSTOP);
    frozen_ = true;
}

void PostgresServer::thaw() {
    if (!frozen_) return;
    for (const int child : children_of(pid_)) ::kill(child, SIGCONT);
    ::kill(pid_, SIGCONT);
    frozen_ = false;
}

void PostgresServer::stop() {
    if (pid_ <= 0) return;
    thaw();
    ::kill(pid_, SIGINT);  // fast shutdown
    wait_for_exit(pid_);
    pid_ = -1;
}

void PostgresServer::start() {
    if (pid_ > 0) return;
    const auto data_dir = folder() / "data";
    const auto log = folder() / "postgres.log";
    pid_ = spawn(bin_dir_ / "postgres", {"-D", data_dir.string()}, folder(), log, server_user());
    try {
        wait_until_ready(pid_, data_dir, log);
    } catch (...) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(pid_);
        pid_ = -1;
        throw;
    }
}

PostgresServer& shared_postgres() {
    static PostgresServer server;
    return server;
}

}  // namespace ostrivo::e2e
