#include "messaging/memorytransport.h"

#include "forksafety.h"
#include "messaging/messagingstats.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qel::messaging {

namespace {

// A message with the monotonic clock's reading when the store took it over.
struct CStampedMessage {
    std::int64_t stamp;
    SentMessage message;
};

// What one thread has sent and not yet taken. A thread that ends leaves its
// part, messages and all, to the next thread that starts sending.
struct CStorePart {
    std::mutex mutex;
    std::vector<CStampedMessage> messages; // under `mutex`, each stamped no earlier than the one before
    std::vector<CStampedMessage> spare;    // the taker's, empty between takes: the next take's swap
};

struct CStore {
    std::mutex mutex; // the lists below; a take holds it throughout
    std::vector<CStorePart*> parts; // in the order they were made; never destroyed
    std::vector<CStorePart*> unowned;
    pthread_key_t threadEnd; // gives a thread's part back when the thread ends
    bool threadEndMade = false;
};

// A take keeps up to this many places in each part's two vectors, so that
// sends after it do not grow them again; a larger burst's are given back.
constexpr std::size_t retainedPlaces = 4096;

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

struct CMergeCursor {
    CStampedMessage* next;
    CStampedMessage* end;
    std::size_t batch;
};

// Moves every batch's messages into `out`, oldest first; a batch holds its
// messages in stamp order, and equal stamps keep the order of the batches.
// `cursors` and `out` have room enough: nothing here allocates or throws.
void MergeByStamp(const std::vector<std::vector<CStampedMessage>*>& batches, std::vector<CMergeCursor>& cursors,
                  std::vector<SentMessage>& out)
{
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (!batches[i]->empty()) {
            cursors.push_back({batches[i]->data(), batches[i]->data() + batches[i]->size(), i});
        }
    }
    // A min-heap on (stamp, batch).
    const auto later = [](const CMergeCursor& a, const CMergeCursor& b) {
        return a.next->stamp != b.next->stamp ? a.next->stamp > b.next->stamp : a.batch > b.batch;
    };
    std::make_heap(cursors.begin(), cursors.end(), later);
    while (!cursors.empty()) {
        std::pop_heap(cursors.begin(), cursors.end(), later);
        CMergeCursor& oldest = cursors.back();
        out.push_back(std::move(oldest.next->message));
        if (++oldest.next == oldest.end) {
            cursors.pop_back();
        } else {
            std::push_heap(cursors.begin(), cursors.end(), later);
        }
    }
}

} // namespace

CForkHooks MemoryStoreForkHooks()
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
                    part->messages.clear();
                    part->spare.clear();
                    if (part != threadPart) {
                        store.unowned.push_back(part);
                    }
                    part->mutex.unlock();
                }
                store.mutex.unlock();
            }};
}

std::vector<SentMessage> CMemoryTransport::TakeAll()
{
    CStore& store = Store();
    const std::lock_guard<std::mutex> lock(store.mutex);
    std::vector<std::unique_lock<std::mutex>> partLocks;
    partLocks.reserve(store.parts.size());
    std::vector<std::vector<CStampedMessage>*> batches;
    batches.reserve(store.parts.size());
    std::vector<CMergeCursor> cursors;
    cursors.reserve(store.parts.size());
    std::vector<SentMessage> taken;
    {
        // Every part at once: the take falls between two sends of each
        // thread, so what it leaves was sent after all that it returns.
        std::size_t count = 0;
        for (CStorePart* part : store.parts) {
            LockForTake(part->mutex);
            partLocks.emplace_back(part->mutex, std::adopt_lock);
            count += part->messages.size();
        }
        taken.reserve(count); // if it fails, nothing is taken
        for (CStorePart* part : store.parts) {
            part->messages.swap(part->spare);
            batches.push_back(&part->spare);
        }
        partLocks.clear();
    }
    MergeByStamp(batches, cursors, taken);
    for (std::vector<CStampedMessage>* batch : batches) {
        if (batch->capacity() > retainedPlaces) {
            std::vector<CStampedMessage>().swap(*batch);
        } else {
            batch->clear();
        }
    }
    return taken;
}

void CMemoryTransport::DoSend(SentMessage message)
{
    CStorePart& part = ThisThreadsPart();
    {
        const std::lock_guard<std::mutex> lock(part.mutex);
        // Read under the lock, so that a take, which holds every part's lock
        // at once, finds each stamp before or after its own moment.
        part.messages.push_back(CStampedMessage{MonotonicStamp(), std::move(message)});
    }
    ++StatsCounters().delivered;
}

bool CMemoryTransport::DoFlush(std::chrono::milliseconds) { return true; }

bool CMemoryTransport::DoShutdown(std::chrono::milliseconds) { return true; }

std::shared_ptr<CTransport> MakeMemoryTransport(const CTransportUrl& url)
{
    url.RequireKnownOptions({});
    if (!url.path.empty() || !url.host.empty()) {
        url.Refuse("\"memory:\" takes nothing more");
    }
    return std::make_shared<CMemoryTransport>();
}

} // namespace qel::messaging
