#include "messaging/inprocess/memorytransport.h"

#include "forksafety.h"
#include "messaging/transport/forkorder.h"
#include "messaging/inprocess/blocklist.h"
#include "messaging/transport/messagingstats.h"
#include "messaging/spool/recordid.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace qel::messaging {

namespace {

// A message with the monotonic clock's reading when the store took it over.
struct CStampedMessage {
    std::int64_t stamp;
    SentMessage message;
};

using CMessageList = CBlockList<CStampedMessage>;

// What one thread has sent and not yet taken. A thread that ends leaves its
// part, messages and all, to the next thread that starts sending.
//
// The store holds at most the bound of the transport sent through. So that
// threads that send at once need not count on one shared line, each part is
// granted room in steps (`grantStep`) from the store's count of room granted,
// and fills it under its own lock; room granted and not used is taken back,
// under every lock, when a send finds none left, so a send is refused only
// once the store holds the bound.
struct CStorePart {
    std::mutex mutex;
    CMessageList messages; // under `mutex`, each stamped no earlier than the one before
    CMessageList spare;    // the taker's, empty between takes: the next take's swap
    std::size_t room = 0;  // under `mutex`: the places granted, used ones included
    std::uint64_t roomBound = 0; // the bound `room` was granted under
};

struct CMergeCursor {
    CMessageList* list;
    CMessageList::CPosition at;
    std::size_t batch;
    std::int64_t stamp; // the stamp of the message at `at`
};

struct CStore {
    std::mutex mutex; // the lists below; a take holds it throughout
    std::vector<CStorePart*> parts; // in the order they were made; never destroyed
    std::vector<CStorePart*> unowned;
    // The room of every part added up. Grown by a part's owner under the
    // part's lock, set under every lock.
    std::atomic<std::uint64_t> granted{0};
    pthread_key_t threadEnd; // gives a thread's part back when the thread ends
    bool threadEndMade = false;
    // A take's working lists, under `mutex`: kept from take to take, so that
    // a take allocates only what it returns (tests take after every send).
    std::vector<std::unique_lock<std::mutex>> takeLocks;
    std::vector<CMessageList*> takeBatches;
    std::vector<CMergeCursor> takeCursors;
};

// A take keeps up to this many places in each part's two lists, so that
// sends after it do not grow them again; a larger burst's are given back.
constexpr std::size_t retainedPlaces = 4096;

// The room a part is granted at a time.
constexpr std::uint64_t grantStep = 256;

// The part of the calling thread, or null before its first send (and after
// it ended, while its last destructors run).
thread_local CStorePart* threadPart = nullptr;

void GiveBackPart(void* part);

// Never destroyed: objects may still send while the process exits.
CStore& Store()
{
    static CStore* store = [] {
        auto* made = new CStore;
        // Without the key, the part of a thread that ended stays its own:
        // its messages are taken all the same.
        made->threadEndMade = pthread_key_create(&made->threadEnd, &GiveBackPart) == 0;
        return made;
    }();
    return *store;
}

void GiveBackPart(void* part)
{
    CStore& store = Store();
    const std::lock_guard<std::mutex> lock(store.mutex);
    store.unowned.push_back(static_cast<CStorePart*>(part));
    threadPart = nullptr;
}

CStorePart& ThisThreadsPart()
{
    if (threadPart != nullptr) {
        return *threadPart;
    }
    CStore& store = Store();
    CStorePart* part = nullptr;
    {
        const std::lock_guard<std::mutex> lock(store.mutex);
        if (store.unowned.empty()) {
            store.parts.reserve(store.parts.size() + 1);
            store.unowned.reserve(store.parts.size() + 1); // so that giving it back cannot fail
            part = new CStorePart;
            store.parts.push_back(part);
        } else {
            part = store.unowned.back();
            store.unowned.pop_back();
        }
    }
    if (store.threadEndMade) {
        pthread_setspecific(store.threadEnd, part);
    }
    threadPart = part;
    return *part;
}

std::int64_t MonotonicStamp()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes a part's lock for a take. Its owner holds it only to append, so it is
// soon free; asleep in the lock instead, the taker would wait for the
// scheduler each time the owner got there first, while holding the parts it
// has, and their owners, up.
void LockForTake(std::mutex& mutex)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (mutex.try_lock()) {
            return;
        }
        std::this_thread::yield();
    }
    mutex.lock();
}

// Moves every batch's messages into `out`, oldest first; a batch holds its
// messages in stamp order, and equal stamps keep the order of the batches.
// `cursors` and `out` have room enough: nothing here allocates or throws.
void MergeByStamp(const std::vector<CMessageList*>& batches, std::vector<CMergeCursor>& cursors,
                  std::vector<SentMessage>& out)
{
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (!batches[i]->Empty()) {
            const CMessageList::CPosition first = batches[i]->Begin();
            cursors.push_back({batches[i], first, i, batches[i]->At(first).stamp});
        }
    }
    // A min-heap on (stamp, batch).
    const auto later = [](const CMergeCursor& a, const CMergeCursor& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.batch > b.batch;
    };
    std::make_heap(cursors.begin(), cursors.end(), later);
    while (!cursors.empty()) {
        std::pop_heap(cursors.begin(), cursors.end(), later);
        CMergeCursor& oldest = cursors.back();
        out.push_back(std::move(oldest.list->At(oldest.at).message));
        if (!oldest.list->Next(oldest.at)) {
            cursors.pop_back();
        } else {
            oldest.stamp = oldest.list->At(oldest.at).stamp;
            std::push_heap(cursors.begin(), cursors.end(), later);
        }
    }
}

// More room for `part`, whose lock the caller holds, under `bound`: false
// when the store has granted all of it.
bool GrantRoom(CStore& store, CStorePart& part, std::uint64_t bound)
{
    std::uint64_t granted = store.granted.load(std::memory_order_relaxed);
    std::uint64_t step = 0;
    do {
        if (granted >= bound) {
            return false;
        }
        step = std::min(grantStep, bound - granted);
    } while (!store.granted.compare_exchange_weak(granted, granted + step, std::memory_order_relaxed));
    // All the room granted, this part's included, is now within `bound`.
    part.roomBound = bound;
    part.room += static_cast<std::size_t>(step);
    return true;
}

std::runtime_error StoreFull(std::uint64_t held, std::uint64_t bound)
{
    return std::runtime_error("the memory transport is full (" + std::to_string(held) + " messages held, max=" +
                              std::to_string(bound) +
                              "): take them with qel::messaging::TakeSentMessages() to make room");
}

// Keeps `message` in `part` if the store holds less than `bound`, and throws
// if not; exact, under every lock.
void KeepAtTheBound(CStorePart& part, SentMessage&& message, std::uint64_t bound)
{
    // Every lock, as a take takes them: the room granted and not used comes
    // back, and the store's count becomes what it holds.
    CStore& store = Store();
    const std::lock_guard<std::mutex> lock(store.mutex);
    std::vector<std::unique_lock<std::mutex>> partLocks;
    partLocks.reserve(store.parts.size());
    std::uint64_t held = 0;
    for (CStorePart* each : store.parts) {
        LockForTake(each->mutex);
        partLocks.emplace_back(each->mutex, std::adopt_lock);
        each->room = each->messages.Size();
        held += each->room;
    }
    store.granted.store(held, std::memory_order_relaxed);
    if (held >= bound) {
        throw StoreFull(held, bound);
    }
    part.messages.PushBack(CStampedMessage{MonotonicStamp(), std::move(message)});
    part.room += 1;
    part.roomBound = bound;
    store.granted.store(held + 1, std::memory_order_relaxed);
}

} // namespace

static CForkHooks MemoryStoreForkHooks()
{
    return {[] {
                CStore& store = Store();
                store.mutex.lock();
                for (CStorePart* part : store.parts) {
                    part->mutex.lock();
                }
            },
            [] {
                CStore& store = Store();
                for (CStorePart* part : store.parts) {
                    part->mutex.unlock();
                }
                store.mutex.unlock();
            },
            [] {
                CStore& store = Store();
                // What the parent captured is the parent's to read. Of the
                // parent's threads only this one is here: every other part
                // is free for the child's threads.
                store.unowned.clear();
                for (CStorePart* part : store.parts) {
                    part->messages.Clear(retainedPlaces);
                    part->spare.Clear(retainedPlaces);
                    part->room = 0;
                    if (part != threadPart) {
                        store.unowned.push_back(part);
                    }
                    part->mutex.unlock();
                }
                store.granted.store(0, std::memory_order_relaxed);
                store.mutex.unlock();
            }};
}
const platform::CForkHooksRegistration memoryStoreForkHooksRegistered{forkOrderMemoryStore, MemoryStoreForkHooks()};

std::vector<SentMessage> CMemoryTransport::TakeAll()
{
    CStore& store = Store();
    const std::lock_guard<std::mutex> lock(store.mutex);
    std::vector<std::unique_lock<std::mutex>>& partLocks = store.takeLocks;
    std::vector<CMessageList*>& batches = store.takeBatches;
    std::vector<CMergeCursor>& cursors = store.takeCursors;
    partLocks.clear();
    batches.clear();
    cursors.clear();
    partLocks.reserve(store.parts.size());
    batches.reserve(store.parts.size());
    cursors.reserve(store.parts.size());
    std::vector<SentMessage> taken;
    {
        // Every part at once: the take falls between two sends of each
        // thread, so what it leaves was sent after all that it returns.
        // The locks are the store's list's: they are let go on the way out,
        // whatever way that is.
        struct CUnlockParts {
            std::vector<std::unique_lock<std::mutex>>& locks;
            ~CUnlockParts() { locks.clear(); }
        } const unlockParts{partLocks};
        std::size_t count = 0;
        for (CStorePart* part : store.parts) {
            LockForTake(part->mutex);
            partLocks.emplace_back(part->mutex, std::adopt_lock);
            count += part->messages.Size();
        }
        taken.reserve(count); // if it fails, nothing is taken
        for (CStorePart* part : store.parts) {
            part->messages.Swap(part->spare);
            part->room = 0;
            batches.push_back(&part->spare);
        }
        store.granted.store(0, std::memory_order_relaxed);
    }
    MergeByStamp(batches, cursors, taken);
    for (CMessageList* batch : batches) {
        batch->Clear(retainedPlaces);
    }
    // Ids as a broker transport gives them, so that an application's tests
    // see what its consumers will; made here rather than at the send, which
    // then allocates nothing for them. In the order of the sends.
    try {
        for (SentMessage& message : taken) {
            if (message.messageId.empty()) {
                message.messageId = NextMessageId();
            }
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: the messages count more than their ids.
    }
    return taken;
}

CMemoryTransport::CMemoryTransport(std::uint64_t maxHeld) : maxHeld(maxHeld) {}

void CMemoryTransport::DoSend(SentMessage message)
{
    CStorePart& part = ThisThreadsPart();
    bool kept = false;
    {
        const std::lock_guard<std::mutex> lock(part.mutex);
        if ((part.messages.Size() < part.room && part.roomBound == maxHeld) || GrantRoom(Store(), part, maxHeld)) {
            // Read under the lock, so that a take, which holds every part's
            // lock at once, finds each stamp before or after its own moment.
            part.messages.PushBack(CStampedMessage{MonotonicStamp(), std::move(message)});
            kept = true;
        }
    }
    if (!kept) {
        KeepAtTheBound(part, std::move(message), maxHeld);
    }
    ++StatsCounters().delivered;
}

bool CMemoryTransport::DoFlush(std::chrono::milliseconds) { return true; }

bool CMemoryTransport::DoShutdown(std::chrono::milliseconds) { return true; }

std::shared_ptr<CTransport> MakeMemoryTransport(const CTransportUrl& url)
{
    url.RequireKnownOptions({"max"});
    if (!url.path.empty() || !url.host.empty()) {
        url.Refuse("\"memory:\" takes nothing more");
    }
    const std::uint64_t maxHeld = url.NumberOption("max", CMemoryTransport::defaultMaxHeld);
    if (maxHeld == 0) {
        url.Refuse("option max must be at least 1");
    }
    return std::make_shared<CMemoryTransport>(maxHeld);
}

} // namespace qel::messaging
