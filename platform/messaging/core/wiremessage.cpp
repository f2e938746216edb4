/*
 * Makes, counts and fills messages and routes that are shared through intrusive reference counts.
 * Make returns a reference that already owns the count of 1 its object starts with, copies add to
 * it, and the destructor that takes it to zero frees the object. A message gets its memory from
 * Make, then its route, id and payload from Fill, which writes into the room behind the header and
 * allocates none itself.
 */
#include "messaging/core/wiremessage.h"

#include "textconversion.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace qel::messaging {

namespace {

// glibc's malloc hands out blocks of 16-byte steps with 8 bytes of its own:
// a message takes whatever that leaves as room.
constexpr std::size_t allocatorStep = 16;
constexpr std::size_t allocatorOverhead = 8;

} // namespace

CWireRouteRef CWireRouteRef::Make(std::string destination, std::string replyAddress, std::u16string sentDestination,
                                  std::u16string sentReply)
{
    CWireRouteRef made;
    made.route = new CWireRoute(std::move(destination), std::move(replyAddress), std::move(sentDestination),
                                std::move(sentReply), MessageIdToken());
    return made;
}

CWireRouteRef::CWireRouteRef(const CWireRouteRef& other) noexcept : route(other.route)
{
    if (route != nullptr) {
        const_cast<CWireRoute*>(route)->references.fetch_add(1, std::memory_order_relaxed);
    }
}

CWireRouteRef::~CWireRouteRef()
{
    if (route != nullptr && const_cast<CWireRoute*>(route)->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete route;
    }
}

CWireRef CWireRef::Make(std::size_t capacity)
{
    constexpr std::size_t header = sizeof(CWireMessage);
    if (capacity > std::numeric_limits<std::int32_t>::max() - header - 2 * allocatorStep) {
        throw std::length_error("a message of more than 2 GiB");
    }
    // Rounds header, room and overhead up to a whole step, then takes the overhead off again. For
    // a capacity of 100, 24 + 100 + 8 + 15 = 147 gives 9 steps or 144 bytes, so the block is 136
    // and the message has room for 112.
    const std::size_t block =
        (header + capacity + allocatorOverhead + allocatorStep - 1) / allocatorStep * allocatorStep -
        allocatorOverhead;
    static_assert(sizeof(CWireMessage) == 24, "a waiting message's header");
    void* memory = ::operator new(block);
    CWireRef made;
    made.message = new (memory) CWireMessage(static_cast<std::uint32_t>(block - header));
    return made;
}

CWireRef::CWireRef(const CWireRef& other) noexcept : message(other.message)
{
    if (message != nullptr) {
        message->references.fetch_add(1, std::memory_order_relaxed);
    }
}

CWireRef::~CWireRef()
{
    // The release half publishes this holder's writes and the acquire half lets the last holder
    // see them before it destroys the message.
    if (message != nullptr && message->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        message->~CWireMessage();
        ::operator delete(message);
    }
}

void CWireRef::Fill(CWireRouteRef route, std::string_view id, bool madeId, std::u16string_view contents,
                    std::size_t length)
{
    // Read before the fields below change, since Capacity() is the sum of the id length, size and
    // slack they hold.
    const std::size_t capacity = message->Capacity();
    message->route = std::move(route);
    message->idLength = static_cast<std::uint8_t>(id.size());
    message->madeId = madeId ? 1 : 0;
    message->size = static_cast<std::uint32_t>(length);
    message->slack = static_cast<std::uint16_t>(capacity - id.size() - length);
    std::memcpy(message->Bytes(), id.data(), id.size());
    platform::WriteUtf8(contents, message->Bytes() + id.size());
}

} // namespace qel::messaging
