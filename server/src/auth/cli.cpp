#include "auth/cli.hpp"

#include "auth/accounts.hpp"
#include "store/pg/database.hpp"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <ostream>

namespace ostrivo::auth {
namespace {

constexpr std::int64_t default_token_days = 365;
// Also keeps the expiry arithmetic small: 3660 days are 316,224,000 seconds, far from overflowing
// 64 bits.
constexpr std::int64_t max_token_days = 3660;
constexpr std::string_view usage =
    "usage: ostrivo-server user add NAME [--role technician|admin] | user password NAME | "
    "user remove NAME | user list | token agent AGENT_ID [--days N] | token metrics [--days N]";

// A command that cannot be carried out; what() is the text after "Error: ".
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments of one command: its positional words and "--name value" options.
struct Arguments {
    // Includes the command itself: for "user add anna" the name is words[2], and expect(3) counts
    // all three.
    std::vector<std::string> words;
    // Names keep their leading dashes, and repeated options are kept so that only_option can
    // refuse them.
    std::vector<std::pair<std::string, std::string>> options;

    // Options may stand anywhere between the words: "user --role admin add anna" gives the words
    // user, add, anna and the option --role with the value admin.
    static Arguments parse(const std::vector<std::string>& args) {
        Arguments parsed;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].starts_with("--")) {
                parsed.words.push_back(args[i]);
                continue;
            }
            // Whatever follows an option is its value, even if it starts with dashes too; only an
            // option at the very end has none.
            if (i + 1 == args.size()) throw CommandError(fmt::format("{} needs a value", args[i]));
            parsed.options.emplace_back(args[i], args[i + 1]);
            ++i;
        }
        return parsed;
    }

    // The value of the one option allowed here, if given.
    std::optional<std::string> only_option(std::string_view allowed) const {
        // Goes through all options instead of stopping at the first match, so that a stray or
        // repeated one is refused rather than ignored.
        std::optional<std::string> value;
        for (const auto& [name, given] : options) {
            if (name != allowed) throw CommandError(fmt::format("unknown option {}", name));
            if (value) throw CommandError(fmt::format("{} given twice", name));
            value = given;
        }
        return value;
    }

    void no_options() const {
        if (!options.empty()) throw CommandError(fmt::format("unknown option {}", options.front().first));
    }

    void expect(std::size_t count) const {
        if (words.size() != count) throw CommandError(std::string(usage));
    }
};

// Takes one line, with or without a line end, and drops the '\r' of a CRLF ending, which would
// otherwise become part of the password. An empty line gets past getline but fails the length
// check.
std::string read_password(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) throw CommandError("no password on standard input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto problem = Accounts::password_problem(line)) throw CommandError(*problem);
    return line;
}

Accounts open_accounts(const config::Config& config) {
    const auto& where = config::database(config);
    try {
        std::shared_ptr<store::pg::Database> postgres;
        if (where.kind == config::Database::Kind::postgres)
            postgres = std::make_shared<store::pg::Database>(store::pg::DatabaseOptions{.url = where.location});
        return Accounts(open_account_store(where, std::move(postgres)));
    } catch (const store::Unavailable& error) {
        throw CommandError(fmt::format("cannot connect to the database: {}", error.what()));
    } catch (const store::StoreError& error) {
        // SQLite's problems name the file already.
        if (where.kind == config::Database::Kind::sqlite) throw CommandError(error.what());
        throw CommandError(fmt::format("cannot use the database: {}", error.what()));
    }
}

void check_name(const std::string& name) {
    if (auto problem = Accounts::name_problem(name)) throw CommandError(*problem);
}

void user_command(const Arguments& args, const config::Config& config, std::istream& in, std::ostream& out) {
    if (args.words.size() < 2) throw CommandError(std::string(usage));
    const auto& action = args.words[1];
    if (action == "list") {
        args.expect(2);
        args.no_options();
        // The temporary Accounts is gone before the loop body runs; the loop walks the vector that
        // list() returned by value, which lives until the loop ends.
        for (const auto& account : open_accounts(config).list()) out << account.name << ' ' << account.role << '\n';
        return;
    }
    // Every action other than list takes exactly one name, so the count is checked once for all of
    // them, before words[2] is read.
    args.expect(3);
    const auto& name = args.words[2];
    if (action == "add") {
        const auto role_text = args.only_option("--role").value_or("technician");
        const auto role = parse_role(role_text);
        // A role that parses is not enough: agent and metrics are roles too, but they are given
        // out by token_command and not to accounts.
        if (!role || (*role != Role::technician && *role != Role::admin))
            throw CommandError("--role must be technician or admin");
        // Role and name are checked before the password is read, and the store is opened last, so
        // bad input fails without touching the database.
        check_name(name);
        const auto password = read_password(in);
        if (!open_accounts(config).add(name, *role, password))
            throw CommandError(fmt::format("user {} already exists", name));
        out << fmt::format("User {} added ({})\n", name, role_text);
    } else if (action == "password") {
        args.no_options();
        const auto password = read_password(in);
        if (!open_accounts(config).change_password(name, password))
            throw CommandError(fmt::format("no user named {}", name));
        out << fmt::format("Password of {} changed\n", name);
    } else if (action == "remove") {
        args.no_options();
        if (!open_accounts(config).remove(name)) throw CommandError(fmt::format("no user named {}", name));
        out << fmt::format("User {} removed\n", name);
    } else {
        throw CommandError(std::string(usage));
    }
}

std::int64_t days_option(const Arguments& args) {
    const auto text = args.only_option("--days");
    if (!text) return default_token_days;
    std::int64_t days = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
    // from_chars stops at the first character that does not fit, so the end has to be compared as
    // well: "30d" parses as 30 but leaves the "d" and is refused. Text without a number or too
    // large for 64 bits sets ec.
    if (ec != std::errc() || end != text->data() + text->size() || days < 1 || days > max_token_days)
        throw CommandError(fmt::format("--days must be a whole number from 1 to {}", max_token_days));
    return days;
}

void token_command(const Arguments& args, const config::Config& config, std::ostream& out) {
    // token agent AGENT_ID: an agent's own token; token metrics: a scraper's.
    const bool agent = args.words.size() >= 2 && args.words[1] == "agent";
    const bool metrics = args.words.size() >= 2 && args.words[1] == "metrics";
    // The size tests above guard words[1], so a bare "token" ends here with the usage text.
    if (!agent && !metrics) throw CommandError(std::string(usage));
    args.expect(agent ? 3 : 2);
    const std::string subject = agent ? args.words[2] : "metrics";
    // A quoted empty argument still counts as a word, so expect() lets it through.
    if (subject.empty()) throw CommandError("the agent id must not be empty");
    const auto days = days_option(args);
    // Must precede the use of config.auth->secret below, since config.auth may be empty.
    if (!config.auth) throw CommandError("JWT_SECRET is not set");
    const auto now = unix_now();
    // The expiry is counted in seconds from now: the default of 365 days adds 31,536,000. The
    // subject also serves as the name.
    const Claims claims{.subject = subject,
                        .name = subject,
                        .role = agent ? Role::agent : Role::metrics,
                        .issued_at = now,
                        .expires_at = now + days * 24 * 3600};
    out << TokenCodec(config.auth->secret).sign(claims) << '\n';
}

}  // namespace

// Results go to `out` and errors to `err`, so a printed token can be piped on without other text
// mixed in.
int run_command(const std::vector<std::string>& args, const config::Config& config, std::istream& in,
                std::ostream& out, std::ostream& err) {
    try {
        const auto parsed = Arguments::parse(args);
        // With no words the command is empty, matches neither branch and ends in the usage error.
        const auto command = parsed.words.empty() ? std::string() : parsed.words.front();
        if (command == "user") user_command(parsed, config, in, out);
        else if (command == "token") token_command(parsed, config, out);
        else throw CommandError(std::string(usage));
        return 0;
    } catch (const std::exception& error) {
        err << "Error: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace ostrivo::auth
