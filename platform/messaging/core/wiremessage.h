// Messages in the form a broker client sends them, as the delivery core keeps
// them until the broker confirms them. Thousands may wait while a broker is
// away, so each is one block of memory, its id and payload inside it, with a
// header of 24 bytes; the addresses it goes to are shared by every message
// that goes there.
#ifndef QEL_PLATFORM_MESSAGING_WIREMESSAGE_H
#define QEL_PLATFORM_MESSAGING_WIREMESSAGE_H

#include "messaging/spool/recordid.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qel::messaging {

class CDeliveryWatcher; // transport.h

// Whom the core tells how a message ended, for a send that asked to be told.
struct CWireWatch {
    CDeliveryWatcher* watcher = nullptr;
    std::uint64_t tag = 0;
};

// Where messages go, in wire form and as they were sent; immutable once made.
class CWireRoute {
public:
    const std::string& Destination() const { return destination; }   // an MQTT topic, say
    const std::string& ReplyAddress() const { return replyAddress; } // empty: none
    const std::u16string& SentDestination() const { return sentDestination; }
    const std::u16string& SentReply() const { return sentReply; }
    // The 32 hex digits of the ids this process makes (recordid.h), for
    // the clients, which are built apart from it.
    const char* IdToken() const { return idToken; }

private:
    friend class CWireRouteRef;
    CWireRoute(std::string destination, std::string replyAddress, std::u16string sentDestination,
               std::u16string sentReply, const char* idToken)
        : destination(std::move(destination)), replyAddress(std::move(replyAddress)),
          sentDestination(std::move(sentDestination)), sentReply(std::move(sentReply)), idToken(idToken)
    {
    }

    std::atomic<std::uint32_t> references{1};
    const std::string destination;
    const std::string replyAddress;
    const std::u16string sentDestination;
    const std::u16string sentReply;
    const char* idToken;
};

// A counted reference to a route (8 bytes, where a shared pointer takes 16).
class CWireRouteRef {
public:
    CWireRouteRef() = default;
    // Throws std::bad_alloc.
    static CWireRouteRef Make(std::string destination, std::string replyAddress, std::u16string sentDestination,
                              std::u16string sentReply);
    CWireRouteRef(const CWireRouteRef& other) noexcept;
    CWireRouteRef(CWireRouteRef&& other) noexcept : route(std::exchange(other.route, nullptr)) {}
    CWireRouteRef& operator=(CWireRouteRef other) noexcept
    {
        std::swap(route, other.route);
        return *this;
    }
    ~CWireRouteRef();

    explicit operator bool() const { return route != nullptr; }
    const CWireRoute& operator*() const { return *route; }
    const CWireRoute* operator->() const { return route; }

private:
    const CWireRoute* route = nullptr;
};

// One message: its route, its id (ASCII, at most 255 bytes) and its payload
// (UTF-8), in one block.
class CWireMessage {
public:
    const std::string& Destination() const { return route->Destination(); }
    const std::string& ReplyAddress() const { return route->ReplyAddress(); }
    // Given once, at the send: every attempt to deliver it carries the same.
    // An id this process made is kept as its sequence alone (a few bytes,
    // not 40: thousands may wait) and written out whole into `buffer`.
    std::string_view Id(char (&buffer)[messageIdMaxLength + 1]) const
    {
        const std::string_view kept(Bytes(), idLength);
        if (madeId == 0) {
            return kept;
        }
        std::memcpy(buffer, route->IdToken(), messageIdTokenLength);
        buffer[messageIdTokenLength] = '-';
        std::memcpy(buffer + messageIdTokenLength + 1, kept.data(), kept.size());
        return std::string_view(buffer, messageIdTokenLength + 1 + kept.size());
    }
    std::string_view Payload() const { return {Bytes() + idLength, size}; }
    const CWireRoute& Route() const { return *route; }
    // The most id and payload the block holds together.
    std::size_t Capacity() const { return std::size_t{idLength} + size + slack; }

    // Null but for a send with a watcher; the core's alone, a client never
    // looks at it.
    std::unique_ptr<CWireWatch> watch;

private:
    friend class CWireRef;
    // Until it is filled, its room is all size.
    explicit CWireMessage(std::uint32_t room) : slack(0), size(room), madeId(0) {}
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }

    // A message is held by a queue and at most a hand-over or two.
    std::atomic<std::uint8_t> references{1};
    std::uint8_t idLength = 0;
    // Room beyond the payload: under 16 bytes for a block made for its
    // message, at most a kept message's room for one filled again.
    std::uint16_t slack;
    std::uint32_t size : 31;
    std::uint32_t madeId : 1; // the id is the sequence of one this process made

    CWireRouteRef route;
};

// A counted reference to a message: the core's queues hold these, and a
// hand-over in progress holds one more.
class CWireRef {
public:
    CWireRef() = default;
    // A message with room for at least `capacity` bytes of id and payload,
    // to be filled. Throws std::bad_alloc, and std::length_error past 4 GiB.
    static CWireRef Make(std::size_t capacity);
    CWireRef(const CWireRef& other) noexcept;
    CWireRef(CWireRef&& other) noexcept : message(std::exchange(other.message, nullptr)) {}
    CWireRef& operator=(CWireRef other) noexcept
    {
        std::swap(message, other.message);
        return *this;
    }
    ~CWireRef();

    explicit operator bool() const { return message != nullptr; }
    CWireMessage& operator*() const { return *message; }
    CWireMessage* operator->() const { return message; }
    // Whether this is the only reference.
    bool Unique() const { return message->references.load(std::memory_order_acquire) == 1; }

    // Fills the message with `route`, `id` (at most 255 bytes) and
    // `contents` as UTF-8, whose length in bytes (platform::Utf8Length) is
    // `length`; the id and the contents take at most its capacity and less
    // than 64 KiB short of it. Only while this is the only reference; leaves
    // the watch as it is.
    // With `madeId`, `id` is the sequence of an id this process made
    // (recordid.h).
    void Fill(CWireRouteRef route, std::string_view id, bool madeId, std::u16string_view contents,
              std::size_t length);

private:
    CWireMessage* message = nullptr;
};

} // namespace qel::messaging

#endif
