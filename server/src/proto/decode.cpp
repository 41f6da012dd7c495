/*
 * Supplies the sinks that the shared decoding walk writes into, and the two entry points that run
 * it. One family of sinks stores into an owning Message; the other discards fields except for a
 * few that it records as values or views in an Inspection. As the walk descends into an embedded
 * message it asks the current sink for the next one, so each sink handles one nesting level and
 * refers to storage owned by the entry point.
 */
#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "proto/decoder.hpp"
#include "proto/message.hpp"
#include "proto/schema.hpp"

namespace ostrivo::proto {

namespace {

using schema::member_value_t;
using schema::same_member;

// Stores every field into an owning value of type T.
template <class T>
struct StoreSink {
    T& value;

    template <auto Member>
    void scalar(member_value_t<Member> v) {
        value.*Member = v;
    }
    template <auto Member>
    void text(std::string_view text) {
        (value.*Member).assign(text);
    }
    template <auto Member>
    void bytes(std::span<const std::uint8_t> bytes) {
        (value.*Member).assign(bytes.begin(), bytes.end());
    }
    // An embedded field that occurs twice merges: the second occurrence writes over the value
    // already there instead of starting from defaults.
    template <auto Member>
    auto message() {
        auto& field = value.*Member;
        if (!field) field.emplace();
        return StoreSink<typename member_value_t<Member>::value_type>{*field};
    }
    // The reference from emplace_back holds only until the vector grows again, so an element must
    // be fully decoded before the next is requested.
    template <auto Member>
    auto element() {
        return StoreSink<typename member_value_t<Member>::value_type>{(value.*Member).emplace_back()};
    }
    template <auto Member, class Alternative>
    auto alternative() {
        auto& oneof = value.*Member;
        // Emplacing only on a change of member keeps earlier fields: two chat_message occurrences,
        // one with `id` and one with `content`, end up as one message holding both.
        if (!std::holds_alternative<Alternative>(oneof)) oneof.template emplace<Alternative>();
        return StoreSink<schema::body_t<Alternative>>{schema::body(std::get<Alternative>(oneof))};
    }
};

// Keeps nothing: the fields are only validated.
struct CheckSink {
    template <auto Member, class Value>
    void scalar(Value) {}
    template <auto Member>
    void text(std::string_view) {}
    template <auto Member>
    void bytes(std::span<const std::uint8_t>) {}
    template <auto Member>
    CheckSink message() { return {}; }
    template <auto Member>
    CheckSink element() { return {}; }
    template <auto Member, class Alternative>
    CheckSink alternative() { return {}; }
};

// Its `text` hides the inherited one, while the other field kinds fall through to CheckSink and
// are dropped. The last `content` seen wins, as with StoreSink.
struct ChatViewSink : CheckSink {
    std::string_view& content;

    template <auto Member>
    void text(std::string_view text) {
        if constexpr (same_member<Member, &ChatMessage::content>()) content = text;
    }
};

struct AgentStatusViewSink : CheckSink {
    AgentStatusView& status;

    template <auto Member, class Value>
    void scalar(Value v) {
        if constexpr (same_member<Member, &AgentStatus::is_elevated>()) status.is_elevated = v;
        if constexpr (same_member<Member, &AgentStatus::uptime_secs>()) status.uptime_secs = v;
        if constexpr (same_member<Member, &AgentStatus::display_count>()) status.display_count = v;
        if constexpr (same_member<Member, &AgentStatus::is_streaming>()) status.is_streaming = v;
    }
    template <auto Member>
    void text(std::string_view text) {
        if constexpr (same_member<Member, &AgentStatus::hostname>()) status.hostname = text;
        if constexpr (same_member<Member, &AgentStatus::os_version>()) status.os_version = text;
    }
};

// The pointer only carries the variant's type and is never dereferenced. SessionRequest, for
// example, matches at index 1, which is PayloadKind::session_request. In a constant expression, a
// type absent from the variant runs past the array and fails to compile.
template <class Alternative, class... Members>
constexpr std::size_t index_in(const std::variant<Members...>*) {
    constexpr bool matches[] = {std::is_same_v<Alternative, Members>...};
    std::size_t index = 0;
    while (!matches[index]) ++index;
    return index;
}
template <class Alternative>
constexpr PayloadKind kind_of = static_cast<PayloadKind>(index_in<Alternative>(static_cast<const Payload*>(nullptr)));

// The outermost Message for inspect(): records which payload member is held
// and views of the fields the relay reads.
struct InspectSink {
    Inspection& inspection;

    template <auto Member, class Alternative>
    auto alternative() {
        // Another member replaces the held one with a fresh value.
        if (inspection.kind != kind_of<Alternative>) inspection = Inspection{kind_of<Alternative>};
        // The returned sinks write straight into `inspection`, so a repeated member of the same
        // kind adds to what the earlier one recorded.
        if constexpr (std::is_same_v<Alternative, ChatMessage>) {
            return ChatViewSink{{}, inspection.chat_content};
        } else if constexpr (std::is_same_v<Alternative, AgentStatus>) {
            return AgentStatusViewSink{{}, inspection.agent_status};
        } else {
            return CheckSink{};
        }
    }
};

}  // namespace

Result<Message> decode(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    Message message;
    StoreSink<Message> sink{message};
    if (!decoder::decode_message(reader, sink)) return reader.take_error();
    return message;
}

// The views in the result borrow from `bytes`, so that buffer must outlive them. After a failure
// the partly filled inspection is dropped and only the error is returned.
Result<Inspection> inspect(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    Inspection inspection;
    InspectSink sink{inspection};
    if (!decoder::decode_message(reader, sink)) return reader.take_error();
    return inspection;
}

}  // namespace ostrivo::proto
