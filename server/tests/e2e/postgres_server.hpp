#pragma once
// A PostgreSQL server of the test's own, set up as an operator would: Debian's server
// binaries, a fresh cluster in a temporary folder, password (SCRAM) logins, TCP on a
// free loopback port and no Unix socket. Run as the `postgres` user when the tests run
// as root, since PostgreSQL refuses to run as root. Durability is switched off for speed.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrivo::e2e {

class PostgresServer {
public:
    // Creates the cluster with the role `ostrivo` and its database `ostrivo`, and starts it.
    PostgresServer();
    // Stops the server and removes its folder.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    unsigned short port() const { return port_; }
    // The server's process while it runs, else -1.
    int pid() const { return pid_; }
    // The folder that holds the cluster and the server's log.
    const std::filesystem::path& folder() const { return folder_.path; }
    std::string log() const;

    // postgres://ostrivo:<password>@127.0.0.1:<port>/<database>
    std::string url(std::string_view database = "ostrivo") const;
    // The same for the superuser `postgres`.
    std::string superuser_url(std::string_view database = "postgres") const;
    // The password of `ostrivo`, which logs must not show.
    const std::string& password() const { return password_; }

    // A fresh, empty database owned by `ostrivo` (any earlier one of that name is dropped),
    // so that tests sharing the server share no state; its URL. Names are lowercase
    // letters, digits and underscores.
    std::string create_database(std::string_view name);

    // A fast shutdown: clients are disconnected; returns once the server has exited.
    void stop();
    // Stops every process of the server where it stands (SIGSTOP), as a machine that
    // hangs would: connections stay open and nothing is answered. thaw() lets it go on.
    void freeze();
    void thaw();
    // Starts the stopped server again on the same cluster and port; returns once it
    // accepts connections.
    void start();

private:
    // A temporary folder, removed with everything in it.
    struct Folder {
        Folder();
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        std::filesystem::path path;
    };

    void run_initdb();
    void configure() const;
    void create_account() const;

    Folder folder_;
    std::filesystem::path bin_dir_;
    unsigned short port_ = 0;
    int pid_ = -1;
    bool frozen_ = false;
    std::string superuser_password_;
    std::string password_;
};

// The server all tests of one test binary share, started on first use from the test's
// main thread (it is killed if the thread that started it ends) and stopped at exit.
PostgresServer& shared_postgres();

}  // namespace ostrivo::e2e
