#pragma once
// Orderly shutdown as the listening socket and the connections see it. Each of them
// enrols while it is open and says what it does once the server begins to shut down
// (stop accepting, close an idle connection, send a Close frame). That action runs on
// the enrolment's own executor, the connection's worker, so it never races the
// connection's own work. The server learns when the last enrolment has ended.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace ostrivo {

class Shutdown {
    struct State;
    struct Entry;

public:
    Shutdown();

    // One open socket's place on the list; leaving it (destruction) tells the server
    // that this one has ended.
    class Enrolment {
    public:
        Enrolment() = default;
        Enrolment(Enrolment&& other) noexcept = default;
        Enrolment& operator=(Enrolment&& other) noexcept;
        Enrolment(const Enrolment&) = delete;
        Enrolment& operator=(const Enrolment&) = delete;
        ~Enrolment();

        // What to do once shutdown begins; replaces what was set before. Called on the
        // enrolment's executor, it runs there (posted), at once when shutdown has begun
        // already. It never runs after the enrolment has ended.
        void on_shutdown(std::function<void()> action);

    private:
        friend class Shutdown;
        Enrolment(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
        void leave();

        std::shared_ptr<State> state_;
        std::shared_ptr<Entry> entry_;
    };

    // From any thread.
    Enrolment enrol(boost::asio::any_io_executor executor) const;

    bool begun() const;
    std::size_t open() const;  // enrolments that have not ended

    // Runs every enrolment's action on its executor. `all_ended` is called once, when
    // the last enrolment ends (on that thread), or here when none is left already.
    void begin(std::function<void()> all_ended);

private:
    static void notify(const std::shared_ptr<Entry>& entry);

    std::shared_ptr<State> state_;
};

}  // namespace ostrivo
