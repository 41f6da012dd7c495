#include "store/pg/database.hpp"

#include "store/pg/schema.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>

namespace ostrivo::store::pg {
namespace {

// How often the listening connection asks a quiet server whether it is still there.
constexpr auto liveness_every = std::chrono::seconds(2);
// How long it may take to answer: a server that is stopped, or cut off behind a host that
// still acknowledges, is given up on after this instead of never.
constexpr auto liveness_deadline = std::chrono::seconds(3);
constexpr auto first_retry = std::chrono::milliseconds(250);
constexpr auto longest_retry = std::chrono::seconds(2);

}  // namespace

Database::Database(DatabaseOptions options) : options_(std::move(options)) {
    direct_ = std::make_unique<Connection>(options_.url, options_.first_connect_timeout);
    migrate(*direct_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Database::~Database() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
    }
    jobs_ready_.notify_all();
    stop_requested_.notify_all();
    if (wake_fd_ >= 0) ::eventfd_write(wake_fd_, 1);
    for (auto& thread : threads_) thread.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Jobs nobody took are answered, so that no coroutine waits for its timeout.
    for (auto& job : jobs_) job(nullptr);
}

void Database::listen(std::string channel, std::function<void(const std::string&)> notified,
                      std::function<void()> reconnected) {
    channels_.push_back({std::move(channel), std::move(notified), std::move(reconnected)});
}

void Database::start() {
    threads_.emplace_back([this] { watch_and_listen(); });
    for (std::size_t i = 0; i < options_.connections; ++i) threads_.emplace_back([this] { serve_statements(); });
}

void Database::submit(Job job) {
    {
        std::lock_guard lock(jobs_mutex_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job) job(nullptr);
    else jobs_ready_.notify_one();
}

void Database::set_available(bool available, const std::string& reason) {
    if (!available) generation_.fetch_add(1, std::memory_order_acq_rel);
    if (available_.exchange(available, std::memory_order_acq_rel) == available) return;
    if (options_.on_availability) options_.on_availability(available, reason);
}

Connection* Database::connection_for(std::unique_ptr<Connection>& connection, std::uint64_t& generation) {
    if (connection && connection->usable() && generation == generation_.load(std::memory_order_acquire))
        return connection.get();
    connection.reset();
    // While the database is away only the listening thread tries to reach it.
    if (!available()) return nullptr;
    generation = generation_.load(std::memory_order_acquire);
    try {
        connection = std::make_unique<Connection>(options_.url, options_.reconnect_timeout);
        return connection.get();
    } catch (const Unavailable& problem) {
        set_available(false, problem.what());
        return nullptr;
    }
}

void Database::serve_statements() {
    std::unique_ptr<Connection> connection;
    std::uint64_t generation = 0;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobs_mutex_);
            jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto* usable = connection_for(connection, generation);
        job(usable);
        // A statement that found the connection lost tells everyone at once.
        if (usable && !usable->usable()) set_available(false, error_text(usable->native()));
    }
}

void Database::watch_and_listen() {
    std::unique_ptr<Connection> connection;
    auto retry = first_retry;
    auto last_check = std::chrono::steady_clock::now();
    auto stopping = [this] {
        std::lock_guard lock(jobs_mutex_);
        return stopping_;
    };
    auto lost = [&](const std::string& reason) {
        connection.reset();
        set_available(false, reason);
    };
    while (!stopping()) {
        if (!connection) {
            try {
                connection = std::make_unique<Connection>(options_.url, options_.reconnect_timeout);
                for (const auto& channel : channels_) {
                    // Channel names are this program's own constants, quoted as identifiers.
                    connection->exec("LISTEN \"" + channel.name + "\"");
                }
                retry = first_retry;
                set_available(true, {});
                for (const auto& channel : channels_)
                    if (channel.reconnected) channel.reconnected();
                last_check = std::chrono::steady_clock::now();
            } catch (const StoreError& problem) {
                lost(problem.what());
                std::unique_lock lock(jobs_mutex_);
                stop_requested_.wait_for(lock, retry, [this] { return stopping_; });
                retry = std::min<std::chrono::milliseconds>(retry * 2, longest_retry);
                continue;
            }
        }
        std::array<pollfd, 2> descriptors{{{PQsocket(connection->native()), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        const int ready = ::poll(descriptors.data(), wake_fd_ >= 0 ? 2 : 1, static_cast<int>(liveness_every.count() * 1000));
        if (ready > 0 && descriptors[0].revents != 0 && PQconsumeInput(connection->native()) == 0) {
            lost(error_text(connection->native()));
            continue;
        }
        while (PGnotify* notice = PQnotifies(connection->native())) {
            const std::string name = notice->relname;
            const std::string payload = notice->extra ? notice->extra : "";
            PQfreemem(notice);
            for (const auto& channel : channels_)
                if (channel.name == name) channel.notified(payload);
        }
        // A server that went away without a word is found out by asking.
        if (std::chrono::steady_clock::now() - last_check >= liveness_every) {
            last_check = std::chrono::steady_clock::now();
            if (!connection->answers_within(liveness_deadline)) {
                const auto reason = connection->usable() ? fmt::format("the database did not answer within {} s", liveness_deadline.count())
                                                         : error_text(connection->native());
                lost(reason);
            }
        }
    }
}

}  // namespace ostrivo::store::pg
