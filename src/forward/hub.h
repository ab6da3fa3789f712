#pragma once
// The in-process hub: fans realtime data messages out to any number of
// subscribers, each with a bounded queue of its own and an optional filter.
//
// A publication waits at most the hub's timeout for a full queue. In the
// parking mode the publisher does not wait itself: a message that finds its
// queue full is parked behind it, in arrival order, and takes the first room
// that frees within the timeout; past it, the message is dropped. A slow
// subscriber thus holds back only its own messages, never the publisher nor
// the other subscribers. The parking area is bounded too.
//
// A publication hands every accepting subscriber the same immutable message
// (a shared pointer): one decoded message serves any number of subscribers,
// and none can change what another reads.
//
// Besides its count, each queue has a byte budget for what it holds, queued
// and parked together (the approximate size of the messages, MessageBytes): a
// message that would pass it is not taken, unless the queue holds nothing, so
// that one message larger than the budget still gets through.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/metrics/metrics.h"
#include "records/data_message.h"

namespace rowferry::forward {

using records::DataMessage;
// One published message, shared read-only by every queue that holds it.
using Message = std::shared_ptr<const DataMessage>;
// Deadlines are monotonic readings of the hub's clock.
using Time = base::clock::Clock::SteadyTime;
using Duration = base::clock::Clock::Duration;
// Told how many messages a subscription dropped; runs on the thread that
// noticed, with the queue's lock held: it must be quick and must not call back.
using DropFunc = std::function<void(size_t)>;

// The approximate memory that a message takes: its texts, keys and values.
size_t MessageBytes(const DataMessage& m);

// The byte budget of a queue when none is given.
inline constexpr size_t kUnboundedBytes = SIZE_MAX;

// The queue of one subscription: written by the hub, read by the subscriber.
// Once closed, the reader still gets the messages already queued, then null.
class Queue {
  public:
    // `depth`, when given, is kept at the number of messages queued and parked.
    Queue(size_t capacity, size_t parkLimit, DropFunc onDrop,
          std::shared_ptr<base::clock::Clock> clock, size_t maxBytes = kUnboundedBytes,
          base::metrics::Gauge* depth = nullptr)
        : capacity_(capacity),
          parkLimit_(parkLimit),
          maxBytes_(maxBytes),
          onDrop_(std::move(onDrop)),
          clock_(std::move(clock)),
          depth_(depth) {}

    // Waits for the next message; null when the queue is closed and empty, or
    // when `stop` is requested. `bytes`, when given, receives the size the
    // message was counted with against the byte budget.
    Message Pop(std::stop_token stop = {}, size_t* bytes = nullptr);
    // The next message if one is queued.
    Message TryPop(size_t* bytes = nullptr);
    bool Closed() const;
    // Empties the queue and its parking area; returns how many messages it held.
    size_t Discard();

  private:
    friend class Publisher;

    // A message with its size, and in the parking area its deadline.
    struct Held {
        Message message;
        size_t bytes = 0;
        Time deadline{};
    };

    // Queues `v` of `bytes` if there is room (or a reader is waiting) before
    // `deadline`; false when the deadline passed or the queue is closed.
    bool PushUntil(const Message& v, size_t bytes, Time deadline);
    // Queues `v` of `bytes` at once, or parks it until `deadline`; false when
    // it was dropped.
    bool Park(const Message& v, size_t bytes, Time deadline);
    void Close();
    // Whether `bytes` more fit the byte budget; with m_ held.
    bool fits(size_t bytes) const {
        return bytes_ == 0 || (bytes_ <= maxBytes_ && bytes <= maxBytes_ - bytes_);
    }
    // Wakes a reader or a waiting publication, only when one waits; with m_ held.
    void wakeReader() {
        if (waiters_ > 0) readable_.notify_one();
    }
    void wakeWriter() {
        if (writers_ > 0) writable_.notify_one();
    }
    // Whether the queue has a free place (parked messages are already within
    // the byte budget); with m_ held.
    bool hasRoom() const { return q_.size() < capacity_ + waiters_; }
    // Drops parked messages whose deadline passed and moves the others into
    // the room there is; with m_ held.
    void promote(Time now);
    // The first queued message, making room for a parked one; with m_ held.
    Message take(size_t* bytes);
    void dropped(size_t n);
    // Sets the tracked depth after a change; with m_ held.
    void changed() {
        if (depth_) depth_->Set(static_cast<std::int64_t>(q_.size() + parked_.size()));
    }

    const size_t capacity_;
    const size_t parkLimit_;
    const size_t maxBytes_;
    const DropFunc onDrop_;
    const std::shared_ptr<base::clock::Clock> clock_;  // reads the parking deadlines
    mutable std::mutex m_;  // guards q_, parked_, bytes_, waiters_, closed_
    std::condition_variable_any readable_;
    std::condition_variable_any writable_;
    std::deque<Held> q_;
    std::deque<Held> parked_;
    size_t bytes_ = 0;  // of the messages in q_ and parked_
    base::metrics::Gauge* const depth_;
    size_t waiters_ = 0;  // readers blocked in Pop: an empty queue of capacity 0 hands over to them
    size_t writers_ = 0;  // publications waiting for room in PushUntil
    bool closed_ = false;
};

using Subscriber = std::shared_ptr<Queue>;
// A filter: true lets the message through.
using TopicFunc = std::function<bool(const DataMessage&)>;
// A filter that several subscriptions may share: a publication asks it once
// for all of them.
using SharedTopic = std::shared_ptr<const TopicFunc>;

class Publisher {
  public:
    // `publishTimeout` bounds the wait of one publication for full queues (zero
    // or less: never wait); `buffer` is the capacity of each subscriber's queue.
    Publisher(Duration publishTimeout, size_t buffer,
              std::shared_ptr<base::clock::Clock> clock = base::clock::System())
        : timeout_(publishTimeout), buffer_(buffer), clock_(std::move(clock)) {}
    // The parking mode: at most `parkLimit` messages wait behind each full
    // queue, and each queue holds at most `maxBytes` of messages.
    Publisher(Duration publishTimeout, size_t buffer, size_t parkLimit,
              std::shared_ptr<base::clock::Clock> clock = base::clock::System(),
              size_t maxBytes = kUnboundedBytes)
        : timeout_(publishTimeout),
          buffer_(buffer),
          parkLimit_(parkLimit),
          maxBytes_(maxBytes),
          clock_(std::move(clock)) {}
    ~Publisher() { Close(); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    Subscriber Subscribe() { return SubscribeTopic(nullptr); }
    // `onDrop` hears of every message this subscription drops; `depth`, when
    // given, follows the number of messages its queue holds.
    Subscriber SubscribeTopic(TopicFunc topic, DropFunc onDrop = nullptr,
                              base::metrics::Gauge* depth = nullptr);
    // The same with a filter shared by other subscriptions (null: every message).
    Subscriber SubscribeShared(SharedTopic topic, DropFunc onDrop = nullptr,
                               base::metrics::Gauge* depth = nullptr);
    // Ends one subscription and closes its queue; waits for running publications.
    void Evict(const Subscriber& sub);
    // Hands `v` (not null) to every subscriber whose filter accepts it, each
    // holding the same message; returns once every
    // accepted subscriber has queued it or the publication's deadline has passed.
    // Returns how many subscribers missed it at once (in the parking mode a
    // parked message that times out later is counted then).
    size_t Publish(const Message& v);
    // Ends every subscription; waits for running publications. New subscriptions
    // may be made afterwards.
    void Close();

    // Messages dropped because a subscriber's queue stayed full until the
    // deadline (or, parking, because its parking area was full).
    uint64_t Dropped() const { return dropped_->load(std::memory_order_relaxed); }

  private:
    // A read-write lock that lets a waiting writer in before new readers, so
    // that Evict and Close are not starved by back-to-back publications.
    class Lock {
      public:
        void lock_shared();
        void unlock_shared();
        void lock();
        void unlock();

      private:
        std::mutex m_;
        std::condition_variable cv_;
        int readers_ = 0;
        int writersWaiting_ = 0;
        bool writer_ = false;
    };

    std::map<Subscriber, SharedTopic> subscribers_;  // guarded by m_
    const Duration timeout_;
    const size_t buffer_;
    const size_t parkLimit_ = 0;  // 0: publications wait themselves
    const size_t maxBytes_ = kUnboundedBytes;
    const std::shared_ptr<base::clock::Clock> clock_;
    Lock m_;
    // Shared with the queues, which count parked messages that time out.
    std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

std::unique_ptr<Publisher> NewPublisher(Duration publishTimeout, size_t buffer);

}  // namespace rowferry::forward
