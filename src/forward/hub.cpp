/*
 * Deadline of a publication. All subscribers of one publication share a single
 * deadline, now + timeout, taken when the publication starts. The filters run
 * first; every accepted message is offered to its queue at once, and only the
 * queues that were full are then waited on, one after the other, each until it
 * has room or the shared deadline passes. A publication therefore takes at
 * most about `timeout` however many subscribers are full, without a thread per
 * delivery, and a subscriber with room never waits for a full one.
 *
 * In the parking mode (see hub.h) a full queue keeps the message in its
 * parking area with the deadline instead, and the publication goes on at once;
 * the queue moves parked messages in as its reader makes room, and drops those
 * whose deadline passed, whenever it is written or read.
 *
 * Publications hold the lock shared for their whole run; Evict and Close take
 * it exclusively, so they return only after running publications finished and
 * a queue is never written after it was closed.
 */
#include "forward/hub.h"

#include <array>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace rowferry::forward {

namespace {

// The approximate memory of a JSON value, containers and texts included.
size_t ValueBytes(const records::Json& j) {
    size_t n = sizeof(records::Json);
    if (j.is_string()) {
        n += j.get_ref<const std::string&>().size();
    } else if (j.is_object()) {
        for (const auto& [key, value] : j.items()) n += 48 + key.size() + ValueBytes(value);
    } else if (j.is_array()) {
        for (const auto& value : j) n += ValueBytes(value);
    }
    return n;
}

size_t MapBytes(const std::map<std::string, records::Json>& values) {
    size_t n = 0;
    for (const auto& [key, value] : values) n += 48 + key.size() + ValueBytes(value);
    return n;
}

}  // namespace

size_t MessageBytes(const DataMessage& m) {
    return sizeof(DataMessage) + m.ModelID.size() + m.NodeID.size() + m.Uid.size() +
           MapBytes(m.Fields) + MapBytes(m.InputMap);
}

Message Queue::Pop(std::stop_token stop, size_t* bytes) {
    std::unique_lock lock(m_);
    ++waiters_;
    wakeWriter();
    readable_.wait(lock, stop, [&] {
        if (!parked_.empty()) promote(clock_->Steady());
        return !q_.empty() || closed_;
    });
    --waiters_;
    return take(bytes);
}

Message Queue::TryPop(size_t* bytes) {
    std::lock_guard lock(m_);
    if (!parked_.empty()) promote(clock_->Steady());
    return take(bytes);
}

Message Queue::take(size_t* bytes) {
    if (q_.empty()) return nullptr;
    Message v = std::move(q_.front().message);
    bytes_ -= q_.front().bytes;
    if (bytes != nullptr) *bytes = q_.front().bytes;
    q_.pop_front();
    if (!parked_.empty()) promote(clock_->Steady());
    changed();
    wakeWriter();
    return v;
}

size_t Queue::Discard() {
    std::lock_guard lock(m_);
    size_t n = q_.size() + parked_.size();
    q_.clear();
    parked_.clear();
    bytes_ = 0;
    changed();
    writable_.notify_all();
    return n;
}

void Queue::dropped(size_t n) {
    if (n > 0 && onDrop_) onDrop_(n);
}

void Queue::promote(Time now) {
    size_t expired = 0;
    while (!parked_.empty() && parked_.front().deadline < now) {
        bytes_ -= parked_.front().bytes;
        parked_.pop_front();
        ++expired;
    }
    bool moved = false;
    while (!parked_.empty() && hasRoom()) {
        q_.push_back(std::move(parked_.front()));
        parked_.pop_front();
        moved = true;
    }
    if (moved) wakeReader();
    if (expired > 0) changed();
    dropped(expired);
}

bool Queue::Park(const Message& v, size_t bytes, Time deadline) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (!parked_.empty()) promote(clock_->Steady());
    if (!fits(bytes)) {
        dropped(1);
        return false;
    }
    if (parked_.empty() && hasRoom()) {
        q_.push_back(Held{v, bytes});
        bytes_ += bytes;
        changed();
        wakeReader();
        return true;
    }
    if (parked_.size() >= parkLimit_) {
        dropped(1);
        return false;
    }
    parked_.push_back(Held{v, bytes, deadline});
    bytes_ += bytes;
    changed();
    return true;
}

bool Queue::Closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

bool Queue::PushUntil(const Message& v, size_t bytes, Time deadline) {
    std::unique_lock lock(m_);
    ++writers_;
    const bool room = clock_->WaitUntil(writable_, lock, {}, deadline,
                                        [&] { return closed_ || (hasRoom() && fits(bytes)); });
    --writers_;
    if (!room || closed_) return false;
    q_.push_back(Held{v, bytes});
    bytes_ += bytes;
    changed();
    wakeReader();
    return true;
}

void Queue::Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
}

void Publisher::Lock::lock_shared() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
}

void Publisher::Lock::unlock_shared() {
    std::lock_guard lock(m_);
    if (--readers_ == 0) cv_.notify_all();
}

void Publisher::Lock::lock() {
    std::unique_lock lock(m_);
    ++writersWaiting_;
    cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
}

void Publisher::Lock::unlock() {
    std::lock_guard lock(m_);
    writer_ = false;
    cv_.notify_all();
}

Subscriber Publisher::SubscribeTopic(TopicFunc topic, DropFunc onDrop,
                                     base::metrics::Gauge* depth) {
    return SubscribeShared(topic ? std::make_shared<const TopicFunc>(std::move(topic)) : nullptr,
                           std::move(onDrop), depth);
}

Subscriber Publisher::SubscribeShared(SharedTopic topic, DropFunc onDrop,
                                      base::metrics::Gauge* depth) {
    auto sub = std::make_shared<Queue>(
        buffer_, parkLimit_,
        [total = dropped_, onDrop = std::move(onDrop)](size_t n) {
            total->fetch_add(n, std::memory_order_relaxed);
            if (onDrop) onDrop(n);
        },
        clock_, maxBytes_, depth);
    std::lock_guard lock(m_);
    subscribers_.emplace(sub, std::move(topic));
    return sub;
}

void Publisher::Evict(const Subscriber& sub) {
    std::lock_guard lock(m_);
    auto it = subscribers_.find(sub);
    if (it == subscribers_.end()) return;
    it->first->Close();
    subscribers_.erase(it);
}

size_t Publisher::Publish(const Message& v) {
    std::shared_lock lock(m_);
    const auto deadline = clock_->Steady() + std::max(timeout_, Duration::zero());
    std::vector<Queue*> full;
    size_t missed = 0;
    // Measured once, for the first subscriber that takes it.
    std::optional<size_t> bytes;
    // A filter shared by several subscriptions is asked once: the answers of
    // the first few filters are kept.
    std::array<std::pair<const TopicFunc*, bool>, 16> asked;
    size_t nAsked = 0;
    auto accepts = [&](const TopicFunc* topic) {
        for (size_t i = 0; i < nAsked; ++i) {
            if (asked[i].first == topic) return asked[i].second;
        }
        const bool yes = (*topic)(*v);
        if (nAsked < asked.size()) asked[nAsked++] = {topic, yes};
        return yes;
    };
    for (const auto& [sub, topic] : subscribers_) {
        if (topic && !accepts(topic.get())) continue;
        if (!bytes) bytes = maxBytes_ == kUnboundedBytes ? 0 : MessageBytes(*v);
        if (parkLimit_ > 0) {
            if (!sub->Park(v, *bytes, deadline)) ++missed;
        } else if (!sub->PushUntil(v, *bytes, Time::min())) {
            full.push_back(sub.get());
        }
    }
    for (Queue* q : full) {
        if (!q->PushUntil(v, *bytes, deadline)) {
            ++missed;
            q->dropped(1);
        }
    }
    return missed;
}

void Publisher::Close() {
    std::lock_guard lock(m_);
    for (const auto& [sub, topic] : subscribers_) sub->Close();
    subscribers_.clear();
}

std::unique_ptr<Publisher> NewPublisher(Duration publishTimeout, size_t buffer) {
    return std::make_unique<Publisher>(publishTimeout, buffer);
}

}  // namespace rowferry::forward
