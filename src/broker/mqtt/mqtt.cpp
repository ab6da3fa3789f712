/*
 * Keeps one MQTT connection: Connect opens the stream, shakes hands and starts a network thread
 * that alternates fill, which reads bytes and keeps the connection alive, with takePackets, which
 * cuts packets off and passes them to onPacket. Messages go through deliver to the handlers, on
 * that thread when they are quick and otherwise on a worker pool. Requests are written by the
 * calling thread under a write lock; their answers are stored by packet id and picked up by
 * awaitAnswer. A failed write shuts the stream down, so that the network thread alone reports the
 * loss, through lost.
 */
#include "broker/mqtt/mqtt.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "base/config/config.h"
#include "base/json/parse_json.h"
#include "base/logger/logger.h"
#include "base/metrics/metrics.h"
#include "base/text.h"
#include "broker/mqtt/stream.h"

// The client speaks MQTT 3.1.1 itself. Its network thread reads the socket
// into one large buffer and takes every whole packet off it before it reads
// again, so that a burst costs a few reads rather than several system calls
// per message. A packet split across reads waits at the buffer's start for
// the rest; the buffer grows to the longest packet taken whole. A message
// longer than the JSON limit is never held: it is counted, acknowledged and
// passed over as it streams by.

namespace rowferry::broker::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWorkers = 8;
constexpr size_t kReadBuffer = 256 << 10;
// The longest topic name, its length and a packet id.
constexpr size_t kPublishHead = 2 + 65535 + 2;
// The longest packet held whole: a message at the JSON limit.
constexpr size_t kLongestPacket = base::json::kMaxJsonBytes + kPublishHead;
// The longest packet other than a PUBLISH: a SUBACK of a whole batch.
constexpr size_t kLongestAnswer = 2 + Connection::kSubscribeBatch;

enum PacketType : uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// A broker that did not answer a request within `limit`.
Status NoAnswer(std::chrono::seconds limit) {
    return Fail(fmt::format("no answer from the MQTT broker within {} s", limit.count()));
}

// The text of a refusing CONNACK's code.
std::string ConnackText(int code) {
    static constexpr const char* kTexts[] = {
        "Connection Accepted.",
        "Connection Refused: unacceptable protocol version.",
        "Connection Refused: identifier rejected.",
        "Connection Refused: broker unavailable.",
        "Connection Refused: bad user name or password.",
        "Connection Refused: not authorised.",
    };
    return code >= 0 && code < 6 ? kTexts[code] : "Connection Refused: unknown reason.";
}

// High byte first, as MQTT wants its numbers: 300 goes out as 01 2c. Only the low 16 bits are
// kept, so the value must not exceed 65535.
void PutU16(std::string& out, size_t n) {
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

void PutText(std::string& out, std::string_view text) {
    PutU16(out, text.size());
    out.append(text);
}

// Appends the packet of `header` and `body` to `out`.
void PutPacket(std::string& out, uint8_t header, std::string_view body) {
    out.push_back(static_cast<char>(header));
    size_t n = body.size();
    // Seven bits a byte, lowest first, the top bit set while more follow: 321 = 2 * 128 + 65 is
    // written c1 02. The test stands at the end so that an empty body still gets its one length
    // byte, 0.
    do {
        uint8_t digit = n & 0x7f;
        n >>= 7;
        out.push_back(static_cast<char>(n > 0 ? digit | 0x80 : digit));
    } while (n > 0);
    out.append(body);
}

std::string Packet(uint8_t header, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 5);
    PutPacket(out, header, body);
    return out;
}

// A packet of a packet id alone (PUBACK, PUBREC, PUBREL, PUBCOMP).
void PutAck(std::string& out, uint8_t header, uint16_t id) {
    const char body[] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
    PutPacket(out, header, std::string_view(body, 2));
}

uint16_t U16(std::string_view at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(at[0]) << 8) | static_cast<uint8_t>(at[1]));
}

// Why a broker would not take `filter`, when it would not: brokers drop the
// connection over a filter that is not well formed, so none is sent.
std::optional<std::string> FilterFault(std::string_view filter) {
    if (filter.empty() || filter.size() > 65535) {
        return "a topic filter is 1 to 65535 bytes long";
    }
    for (size_t i = 0; i < filter.size();) {
        const auto c = static_cast<uint8_t>(filter[i]);
        const size_t len = c < 0x80             ? 1
                           : (c & 0xe0) == 0xc0 ? 2
                           : (c & 0xf0) == 0xe0 ? 3
                           : (c & 0xf8) == 0xf0 ? 4
                                                : 0;
        // Drops the length marker of the first byte. For e2 82 ac, len is 3, 0x7f >> 3 leaves the
        // low four bits, 2, and the next two bytes bring the code to 0x20ac.
        uint32_t code = len == 1 ? c : c & (0x7f >> len);
        bool valid = len > 0 && i + len <= filter.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto next = static_cast<uint8_t>(filter[i + k]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // The least code each length may carry, which refuses overlong forms: c0 af decodes to
        // 0x2f, below the 0x80 a two-byte form needs.
        static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Besides what UTF-8 forbids: NUL and the control characters.
        valid = valid && code >= kShortest[len] && code <= 0x10ffff &&
                (code < 0xd800 || code > 0xdfff) && code > 0x1f && (code < 0x7f || code > 0x9f);
        if (!valid) return "the topic filter is not valid UTF-8 text";
        i += len;
    }
    // Goes level by level: "a/+/b" passes, "a+/b" fails because the wildcard shares its level, and
    // "a/#/b" because "#" is not at the end.
    for (size_t at = 0; at < filter.size();) {
        size_t end = filter.find('/', at);
        if (end == std::string_view::npos) end = filter.size();
        const std::string_view level = filter.substr(at, end - at);
        const bool wildcard = level.find_first_of("+#") != std::string_view::npos;
        if (wildcard && (level.size() != 1 || (level == "#" && end != filter.size()))) {
            return "\"+\" and \"#\" must fill a level of the topic filter, \"#\" the last";
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Compares one level per turn, so "+" takes exactly one: "a/+/c" matches "a/b/c" but not
// "a/b/d/c".
bool TopicMatches(std::string_view filter, std::string_view topic) {
    while (true) {
        auto fEnd = filter.find('/');
        auto tEnd = topic.find('/');
        std::string_view f = filter.substr(0, fEnd);
        std::string_view t = topic.substr(0, tEnd);
        if (f == "#") return true;
        if (f != "+" && f != t) return false;
        // One side has run out of levels. The ends are equal only when both have, so "a/b" does
        // not match "a", nor "a" match "a/b".
        if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
            // "a/#" also matches "a".
            return fEnd == tEnd || (tEnd == std::string_view::npos && filter.substr(fEnd) == "/#");
        }
        filter.remove_prefix(fEnd + 1);
        topic.remove_prefix(tEnd + 1);
    }
}

Result<std::unique_ptr<Connection>> Connection::Connect(
    const Options& options, std::function<void(const std::string& cause)> onLost) {
    std::shared_ptr<SSL_CTX> tls;
    if (options.tls) {
        auto ctx = Stream::TlsContext(options.caFile);
        if (!ctx) {
            return Error{fmt::format("MQTT TLS with mqtt.caFile \"{}\": {}", options.caFile,
                                     ctx.error().text())};
        }
        tls = std::move(*ctx);
    }
    const auto deadline = Clock::now() + kConnectTimeout;
    auto failed = [&](const std::string& why) {
        return Error{fmt::format("MQTT connection to {}:{}: {}", options.host, options.port, why)};
    };
    auto stream = Stream::Open(options.host, options.port, std::move(tls), deadline);
    if (!stream) return failed(stream.error().text());

    std::unique_ptr<Connection> c(new Connection());
    c->onLost_ = std::move(onLost);
    c->stream_ = std::move(*stream);
    // The period must fit the two bytes of the CONNECT and must not be 0, which would switch
    // keep-alive off at the broker: 0 becomes 1 second, 100000 becomes 65535.
    c->keepAlive_ =
        std::chrono::milliseconds(std::clamp<int64_t>(options.keepAlive.count(), 1, 65535) * 1000);
    c->in_.resize(kReadBuffer);
    if (auto why = c->handshake(options, deadline)) return failed(*why);
    // The pool, the drop report and connected_ are set before the thread starts: deliver may need
    // the first two at once, and lost keeps quiet about a loss while connected_ is false.
    c->pool_ = std::make_unique<broker::WorkerPool>("mqtt delivery", kWorkers,
                                                    options.deliveryBuffer, options.deliveryBytes);
    c->drops_ =
        std::make_unique<broker::DropReport>("mqtt", options.deliveryBuffer, options.deliveryBytes);
    c->connected_ = true;
    c->thread_ = std::jthread([raw = c.get()] { raw->loop(); });
    return c;
}

std::optional<std::string> Connection::handshake(const Options& options,
                                                 Clock::time_point deadline) {
    std::string body;
    PutText(body, "MQTT");
    body.push_back(4);  // 3.1.1
    // MQTT 3.1.1 allows a password only along with a user name, so a password alone sends an empty
    // name. With both, the flags are 0x02 | 0x80 | 0x40 = 0xc2; the 0x02 asks for a clean session.
    const bool login = !options.username.empty() || !options.password.empty();
    body.push_back(
        static_cast<char>(0x02 | (login ? 0x80 : 0) | (options.password.empty() ? 0 : 0x40)));
    PutU16(body, static_cast<size_t>(keepAlive_.count() / 1000));
    PutText(body, options.clientId.empty() ? "rowferry-" + base::text::GetRandomString(14)
                                           : options.clientId);
    if (login) PutText(body, options.username);
    if (!options.password.empty()) PutText(body, options.password);
    if (auto failed = stream_->Write(Packet(kConnect << 4, body), deadline)) return failed->text();
    lastSent_ = Clock::now().time_since_epoch().count();
    // A CONNACK is four bytes long but may arrive in pieces. Bytes read beyond it stay in the
    // buffer: begin_ is set to 4, where the network thread goes on.
    while (end_ < 4) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !stream_->WaitReadable(left))
            return NoAnswer(kConnectTimeout)->text();
        auto n = stream_->Read(in_.data() + end_, in_.size() - end_);
        if (!n) return n.error().text();
        end_ += *n;
    }
    if (static_cast<uint8_t>(in_[0]) != kConnack << 4 || in_[1] != 2) {
        return fmt::format("the MQTT broker answered the CONNECT with packet type {}",
                           static_cast<uint8_t>(in_[0]) >> 4);
    }
    if (in_[3] != 0) return ConnackText(static_cast<uint8_t>(in_[3]));
    begin_ = 4;
    lastReceived_ = Clock::now();
    return std::nullopt;
}

// Disconnect comes first because the network thread offers tasks to the pool; the pool goes next
// because its tasks use this object's routes.
Connection::~Connection() {
    Disconnect(std::chrono::milliseconds(250));
    pool_.reset();
}

void Connection::loop() {
    const bool ended = base::metrics::Guarded("mqtt network", [this] {
        while (true) {
            auto cause = fill();
            if (!cause) cause = takePackets();
            if (cause) {
                lost(*cause);
                return;
            }
        }
    });
    // Without its network thread the connection is as good as lost.
    if (!ended) lost("the MQTT network thread failed");
}

std::optional<std::string> Connection::fill() {
    // Room for a whole packet after the bytes kept.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (in_.size() > kReadBuffer && wanted_ == 0) {
            in_.resize(kReadBuffer);
            in_.shrink_to_fit();
        }
    }
    // wanted_ counts from begin_. With 262144 bytes of buffer, begin_ at 262000 and 500 wanted,
    // only 144 fit, so the kept bytes move to the front. They move from a full buffer too, or the
    // read would have no room.
    if (begin_ > 0 && (wanted_ > in_.size() - begin_ || end_ == in_.size())) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (wanted_ > in_.size()) in_.resize(wanted_);

    // Keep-alive: a ping when nothing went out, or nothing came, for a whole
    // period; a broker that answers nothing half a period later is gone.
    const auto now = Clock::now();
    const auto sent = Clock::time_point(Clock::duration(lastSent_.load()));
    if (!pinging_ && (now - sent >= keepAlive_ || now - lastReceived_ >= keepAlive_)) {
        if (send(Packet(kPingreq << 4, {}))) return std::nullopt;  // the next read reports it
        pinging_ = true;
        pingSent_ = now;
    }
    if (pinging_ && now >= pingSent_ + keepAlive_ / 2) {
        return fmt::format("the MQTT broker did not answer a ping within {} ms",
                           (keepAlive_ / 2).count());
    }
    // With a period of 60 s, the last send at 10 s and the last receipt at 40 s, the ping is due
    // at 70 s, and if no bytes come the broker is given up at 100 s.
    const auto due =
        pinging_ ? pingSent_ + keepAlive_ / 2 : std::min(sent, lastReceived_) + keepAlive_;
    // Rounded up, since a wait cut to 0 ms just before the due time would spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    if (!stream_->WaitReadable(std::max(wait, std::chrono::milliseconds(0)))) return std::nullopt;
    auto n = stream_->Read(in_.data() + end_, in_.size() - end_);
    if (!n) return n.error().text();
    if (*n > 0) {
        end_ += *n;
        lastReceived_ = Clock::now();
        pinging_ = false;
    }
    return std::nullopt;
}

std::optional<std::string> Connection::takePackets() {
    // After a throw the outer loop starts again at the next packet. It ends once the inner loop
    // has left normally, either for a fault or because the next packet needs more bytes, whose
    // number wanted_ then tells fill when it is known.
    std::optional<std::string> fault;
    // A packet is passed before it is handled: a handler's failure costs that
    // packet alone.
    while (!base::metrics::Guarded("mqtt callback", [&] {
        while (!fault) {
            if (skip_ > 0) {
                const size_t n = std::min(skip_, end_ - begin_);
                begin_ += n;
                skip_ -= n;
                if (skip_ > 0) break;
            }
            const std::string_view in(in_.data() + begin_, end_ - begin_);
            // The fixed header: the type and flags, then the remaining length
            // in one to four bytes of seven bits each.
            size_t length = 0, at = 1;
            // Bytes 80 01 mean 0 + (1 << 7) = 128. If the loop finds no last byte, at tells why:
            // above 4, four bytes have each announced another; otherwise the rest has not arrived.
            bool whole = false;
            for (; at < in.size() && at <= 4; ++at) {
                length |= static_cast<size_t>(static_cast<uint8_t>(in[at]) & 0x7f)
                          << (7 * (at - 1));
                if ((static_cast<uint8_t>(in[at]) & 0x80) == 0) {
                    whole = true;
                    break;
                }
            }
            if (!whole) {
                if (at > 4) fault = "the MQTT broker sent a malformed packet length";
                wanted_ = 0;
                break;
            }
            const size_t head = at + 1;
            const auto header = static_cast<uint8_t>(in[0]);
            const bool publish = header >> 4 == kPublish;
            if (length > (publish ? kLongestPacket : kLongestAnswer)) {
                if (!publish) {
                    fault = fmt::format(
                        "the MQTT broker sent a packet of type {} and {} bytes, over the bound "
                        "of {}",
                        header >> 4, length, kLongestAnswer);
                    break;
                }
                // Too long to hold: its topic and packet id are read, the
                // rest is passed over.
                const size_t qos = (header >> 1) & 3;
                if (qos == 3) {
                    fault = "the MQTT broker sent a malformed PUBLISH";
                    break;
                }
                // The topic length can be read only once its own two bytes are there, hence the
                // two tests. wanted_ becomes the longest head possible, since the true one may
                // still be unknown.
                if (in.size() < head + 2 ||
                    in.size() < head + 2 + U16(in.substr(head)) + (qos > 0 ? 2 : 0)) {
                    wanted_ = head + kPublishHead;
                    break;
                }
                const size_t topicLength = U16(in.substr(head));
                // A 10-byte topic with QoS 1 takes 2 + 10 + 2 = 14 bytes, and the other length -
                // 14 are payload. The difference cannot wrap, as taken is at most kPublishHead and
                // length is above kLongestPacket.
                const size_t taken = 2 + topicLength + (qos > 0 ? 2 : 0);
                drops_->Oversized(length - taken);
                if (qos > 0) {
                    const uint16_t id = U16(in.substr(head + 2 + topicLength));
                    PutAck(acks_, (qos == 1 ? kPuback : kPubrec) << 4, id);
                    if (qos == 2) received_.set(id);
                }
                begin_ += head + taken;
                skip_ = length - taken;
                wanted_ = 0;
                continue;
            }
            if (in.size() < head + length) {
                wanted_ = head + length;
                break;
            }
            wanted_ = 0;
            // The view in still points at the packet afterwards: begin_ is only an index, and the
            // buffer is not moved or resized before the next fill.
            begin_ += head + length;
            fault = onPacket(header, in.substr(head, length));
        }
    })) {
    }
    // The acknowledgements gathered from the packets at hand go out in a single write, also when a
    // fault is about to end the connection.
    if (!acks_.empty()) {
        const Status sent = send(acks_);
        acks_.clear();
        if (sent && !fault) return std::nullopt;  // the next read reports the loss
    }
    return fault;
}

// A returned text ends the connection. The sizes are checked up front so that the cases below can
// read the packet id without a test of their own.
std::optional<std::string> Connection::onPacket(uint8_t header, std::string_view body) {
    const uint8_t type = header >> 4;
    const bool idOnly = type == kPuback || type == kPubrec || type == kPubrel || type == kPubcomp ||
                        type == kUnsuback;
    if ((idOnly && body.size() != 2) || (type == kSuback && body.size() < 2) ||
        (type == kPingresp && !body.empty())) {
        return fmt::format("the MQTT broker sent a packet of type {} with {} bytes", type,
                           body.size());
    }
    switch (type) {
        case kPublish: {
            const size_t qos = (header >> 1) & 3;
            // For the topic "a/b" with QoS 1, head is 2 + 3 + 2 = 7: the id is in bytes 5 and 6,
            // and the payload starts at 7. A body under two bytes counts a topic length of 0 here
            // and is refused next.
            const size_t head = 2 + (body.size() >= 2 ? U16(body) : 0) + (qos > 0 ? 2 : 0);
            if (qos == 3 || body.size() < 2 || body.size() < head) {
                return std::string("the MQTT broker sent a malformed PUBLISH");
            }
            const std::string_view topic = body.substr(2, U16(body));
            const std::string_view payload = body.substr(head);
            const uint16_t id = qos > 0 ? U16(body.substr(head - 2)) : 0;
            // A QoS 2 message comes again until its PUBREC arrives: it is
            // handled once, at its first coming.
            if (qos < 2 || !received_.test(id)) {
                // Oversized tells whether the payload is over the limit; such a message is not
                // delivered but is still acknowledged below, as is one the pool turns away.
                if (!drops_->Oversized(payload.size())) {
                    topic_.assign(topic);
                    payload_.assign(payload);
                    deliver();
                }
            }
            if (qos == 1) PutAck(acks_, kPuback << 4, id);
            if (qos == 2) {
                received_.set(id);
                PutAck(acks_, kPubrec << 4, id);
            }
            return std::nullopt;
        }
        case kPubrel:
            // The broker will not send this message again, so its id is free: the next QoS 2
            // PUBLISH that carries it is a new message.
            received_.reset(U16(body));
            PutAck(acks_, kPubcomp << 4, U16(body));
            return std::nullopt;
        case kPubrec:
            // The second step of a QoS 2 publish made here; its caller waits on until the PUBCOMP.
            // MQTT prescribes the flag bits 0010 for a PUBREL.
            PutAck(acks_, (kPubrel << 4) | 0x02, U16(body));
            return std::nullopt;
        case kPuback:
        case kPubcomp:
        case kUnsuback:
            answered(U16(body), {});
            return std::nullopt;
        case kSuback: {
            std::vector<int> codes(body.begin() + 2, body.end());
            // A char of 0x80 may come out as -128; the mask makes it 128, which the test for
            // refusals relies on.
            for (auto& code : codes) code &= 0xff;
            answered(U16(body), std::move(codes));
            return std::nullopt;
        }
        case kPingresp:
            return std::nullopt;
        default:
            return fmt::format("the MQTT broker sent a packet of type {}", type);
    }
}

// Runs on the network thread alone, so topic_, payload_ and scratch_ need no lock. One matching
// handler that is not quick sends the message to the pool for all its handlers.
void Connection::deliver() {
    bool quick = false;
    handlers(topic_, scratch_, quick);
    if (scratch_.empty()) return;
    if (quick) {
        run(scratch_, topic_, payload_);
        scratch_.clear();
        return;
    }
    scratch_.clear();
    // The task owns copies, as the next message overwrites topic_ and payload_. It looks the
    // handlers up again when it runs, so a subscription withdrawn meanwhile is no longer called.
    auto offered =
        pool_->Offer(topic_, payload_.size(), [this, topic = topic_, payload = payload_] {
            std::vector<Handler> handlers;
            bool unused = false;
            this->handlers(topic, handlers, unused);
            run(handlers, topic, payload);
        });
    if (offered == broker::WorkerPool::Offered::Full) drops_->Add();
    if (offered == broker::WorkerPool::Offered::OverBudget) drops_->AddOverBudget();
}

// Reports a loss once, and not when Disconnect has begun. broken_, the text of a failed write,
// goes before cause, which is then merely the read failing after the shutdown. The callback runs
// outside the lock, so it does not hold up threads that need stateMu_.
void Connection::lost(const std::string& cause) {
    bool report = false;
    std::string why;
    {
        std::lock_guard lock(stateMu_);
        report = connected_ && !stopping_;
        connected_ = false;
        why = broken_.empty() ? cause : broken_;
        stateChanged_.notify_all();
    }
    if (report && onLost_) onLost_(why);
}

Status Connection::send(std::string_view packets) {
    Status failed;
    {
        // The lock covers the whole write, so packets of several threads never mix on the stream.
        // It is released before stateMu_ is taken, so that the two are not held together.
        std::lock_guard lock(writeMu_);
        failed = stream_->Write(packets, Clock::now() + kAnswerTimeout);
        lastSent_ = Clock::now().time_since_epoch().count();
    }
    if (failed) {
        {
            std::lock_guard lock(stateMu_);
            if (broken_.empty()) broken_ = failed->text();
        }
        stream_->Shutdown();
    }
    return failed;
}

// MQTT forbids packet id 0, so the counter passes over it: 65535 is followed by 1.
uint16_t Connection::nextId() {
    uint16_t id = 0;
    while (id == 0) id = ++lastId_;
    return id;
}

// An answer may come before its waiter waits for it (the network thread
// reads it while the request's call returns), so it is kept until taken,
// unless its waiter has given up.
void Connection::answered(uint16_t id, std::vector<int> codes) {
    std::lock_guard lock(stateMu_);
    // A late answer is dropped; if kept, it would be taken for the answer to a later request once
    // the ids come round to it.
    if (abandoned_.erase(id) > 0) return;
    answers_[id] = Answer{true, std::move(codes)};
    stateChanged_.notify_all();
}

std::optional<Connection::Answer> Connection::awaitAnswer(uint16_t id, Clock::time_point deadline) {
    std::unique_lock lock(stateMu_);
    auto came = [&] { return answers_.contains(id) || !connected_; };
    // The second test tells an answer from a loss, as either ends the wait. An answer already
    // stored is taken even after a loss or past the deadline.
    if (!stateChanged_.wait_until(lock, deadline, came) || !answers_.contains(id)) {
        abandoned_.insert(id);
        return std::nullopt;
    }
    auto node = answers_.extract(id);
    return std::move(node.mapped());
}

// The failure of a request whose answer did not come: the loss when the
// connection is gone, the time-out otherwise.
Status Connection::noAnswer() {
    std::lock_guard lock(stateMu_);
    if (!connected_) {
        return Fail(broken_.empty() ? "the MQTT connection is lost"
                                    : "the MQTT connection is lost: " + broken_);
    }
    return NoAnswer(kAnswerTimeout);
}

// Copies shared pointers under the lock, so that handlers run without it and outlive a withdrawal
// that happens meanwhile. quick stays true only if every matching route is quick.
void Connection::handlers(const std::string& topic, std::vector<Handler>& out, bool& quick) {
    out.clear();
    quick = true;
    std::lock_guard lock(routesMu_);
    if (auto it = exact_.find(topic); it != exact_.end()) {
        out.push_back(it->second.handler);
        quick = it->second.quick;
    }
    for (const auto& [filter, route] : patterns_) {
        if (TopicMatches(filter, topic)) {
            out.push_back(route.handler);
            quick = quick && route.quick;
        }
    }
}

// A std::exception from one handler is logged and the others still run. Quick handlers run on the
// network thread and must not await an answer (Subscribe, Unsubscribe, Publish above QoS 0),
// because that thread is the one to read it.
void Connection::run(const std::vector<Handler>& handlers, const std::string& topic,
                     const std::string& payload) {
    for (const auto& h : handlers) {
        try {
            (*h)(topic, payload);
        } catch (const std::exception& e) {
            base::logger::Error(e.what());
        }
    }
}

Status Connection::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
    std::vector<MessageHandler> handlers;
    handlers.push_back(std::move(handler));
    return SubscribeMany({topic}, qos, std::move(handlers)).front();
}

std::vector<Status> Connection::SubscribeMany(const std::vector<std::string>& topics, int qos,
                                              std::vector<MessageHandler> handlers, bool quick) {
    {
        // The routes are in place before the SUBSCRIBE goes out, because the broker may send
        // matching messages ahead of its SUBACK. handlers must be as long as topics; a filter that
        // comes again replaces its earlier handler.
        std::lock_guard lock(routesMu_);
        for (size_t i = 0; i < topics.size(); ++i) {
            Route route{std::make_shared<const MessageHandler>(std::move(handlers[i])), quick};
            if (topics[i].find_first_of("+#") == std::string::npos) {
                exact_[topics[i]] = std::move(route);
            } else {
                patterns_[topics[i]] = std::move(route);
            }
        }
    }
    std::vector<Status> results(topics.size());
    // A filter that is not well formed fails alone; the others go in batches,
    // every SUBSCRIBE before any answer is awaited.
    std::vector<size_t> good;
    for (size_t i = 0; i < topics.size(); ++i) {
        if (auto fault = FilterFault(topics[i])) {
            results[i] = Fail(*fault);
        } else {
            good.push_back(i);
        }
    }
    struct Batch {
        size_t first, count;  // in `good`
        uint16_t id;
    };
    std::vector<Batch> sent;
    std::string body;
    for (size_t first = 0; first < good.size(); first += kSubscribeBatch) {
        const Batch b{first, std::min(kSubscribeBatch, good.size() - first), nextId()};
        body.clear();
        PutU16(body, b.id);
        for (size_t k = b.first; k < b.first + b.count; ++k) {
            PutText(body, topics[good[k]]);
            body.push_back(static_cast<char>(std::clamp(qos, 0, 2)));
        }
        // good holds positions in topics: if topic 1 of four is malformed, good is 0, 2, 3, and k
        // = 1 stands for topic 2.
        if (auto failed = send(Packet((kSubscribe << 4) | 0x02, body))) {
            for (size_t k = b.first; k < b.first + b.count; ++k) results[good[k]] = failed;
            continue;
        }
        sent.push_back(b);
    }
    // One deadline serves all batches, so the wait for answers is kAnswerTimeout at most in total,
    // not per batch.
    const auto deadline = Clock::now() + kAnswerTimeout;
    for (const auto& b : sent) {
        const auto answer = awaitAnswer(b.id, deadline);
        if (!answer) {
            const Status failed = noAnswer();
            for (size_t k = b.first; k < b.first + b.count; ++k) results[good[k]] = failed;
            continue;
        }
        // A topic the broker refused has a failure code (0x80) in its place.
        const auto& codes = answer->codes;
        // A SUBACK lists its codes in the order of the filters sent, so code k belongs to filter k
        // of the batch. A granted QoS (0 to 2) leaves the result empty, which means success.
        for (size_t k = 0; k < codes.size() && k < b.count; ++k) {
            if (codes[k] >= 0x80) {
                results[good[b.first + k]] = Fail(
                    fmt::format("the MQTT broker refused the subscription (code {})", codes[k]));
            }
        }
    }
    return results;
}

Status Connection::Unsubscribe(const std::string& topic) {
    {
        // The routes go first, so messages that still arrive before the UNSUBACK find no handler
        // here, and they are gone even when the request then fails.
        std::lock_guard lock(routesMu_);
        exact_.erase(topic);
        patterns_.erase(topic);
    }
    if (auto fault = FilterFault(topic)) return Fail(*fault);
    const uint16_t id = nextId();
    std::string body;
    PutU16(body, id);
    PutText(body, topic);
    if (auto failed = send(Packet((kUnsubscribe << 4) | 0x02, body))) return failed;
    if (!awaitAnswer(id, Clock::now() + kAnswerTimeout)) return noAnswer();
    return std::nullopt;
}

Status Connection::Publish(const std::string& topic, const std::string& payload, int qos,
                           bool retained) {
    if (topic.empty() || topic.size() > 65535 || topic.find_first_of("+#") != std::string::npos ||
        FilterFault(topic)) {
        return Fail("the topic is not a valid MQTT topic name");
    }
    qos = std::clamp(qos, 0, 2);
    const uint16_t id = qos > 0 ? nextId() : 0;
    std::string body;
    body.reserve(topic.size() + payload.size() + 4);
    PutText(body, topic);
    if (qos > 0) PutU16(body, id);
    body.append(payload);
    // QoS 1 and retained give 0x30 | 0x02 | 0x01 = 0x33.
    const auto header = static_cast<uint8_t>((kPublish << 4) | (qos << 1) | (retained ? 1 : 0));
    if (auto failed = send(Packet(header, body))) return failed;
    // QoS 0 is done once written; QoS 1 waits for the PUBACK, QoS 2 for the PUBCOMP.
    if (qos > 0 && !awaitAnswer(id, Clock::now() + kAnswerTimeout)) return noAnswer();
    return std::nullopt;
}

// The first call does the work; a later one returns at once. stopping_ is set before the stream is
// shut down, so that lost sees it and stays silent.
void Connection::Disconnect(std::chrono::milliseconds timeout) {
    bool connected = false;
    {
        std::lock_guard lock(stateMu_);
        if (stopping_) return;
        stopping_ = true;
        connected = connected_;
    }
    if (connected) {
        // A writer stuck on a broker that takes nothing may hold the lock:
        // then the DISCONNECT is left out.
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(writeMu_, std::defer_lock);
        while (!lock.try_lock() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (lock.owns_lock()) stream_->Write(Packet(kDisconnect << 4, {}), deadline);
    }
    // The network thread's read fails at once; it ends without a loss.
    stream_->Shutdown();
    // A thread cannot join itself, so a call made from a quick handler skips this.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(stateMu_);
    connected_ = false;
    stateChanged_.notify_all();
}

Options OptionsFromConfig() {
    Options o;
    o.host = base::config::GetString("mqtt.host");
    o.port = base::config::GetInt("mqtt.port");
    o.username = base::config::GetString("mqtt.username");
    o.password = base::config::GetString("mqtt.password");
    o.clientId = base::config::GetString("mqtt.clientId");
    o.tls = base::config::GetBool("mqtt.tls");
    o.caFile = base::config::GetString("mqtt.caFile");
    // At least 1: a negative setting cast to size_t would become a huge limit.
    o.deliveryBuffer =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBuffer")));
    o.deliveryBytes =
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("mqtt.deliveryBytes")));
    return o;
}

void Init() {
    if (!base::config::GetBool("mqtt.enable")) return;
    auto c = Connection::Connect(OptionsFromConfig(), [](const std::string& cause) {
        base::logger::Fatalf("MQTT Lost Handler错误: {}; broker {}", cause,
                             base::config::PeerContext("mqtt"));
    });
    // This relies on Fatalf not returning, as *c is used below without another test.
    if (!c) {
        base::logger::Fatalf("MQTT 客户端创建错误: {}; broker {}", c.error().text(),
                             base::config::PeerContext("mqtt"));
    }
    Client = std::move(*c);
    base::logger::Infof("MQTT connected to {}", base::config::PeerContext("mqtt"));
}

void Close() {
    if (Client) Client->Disconnect(std::chrono::milliseconds(250));
}

}  // namespace rowferry::broker::mqtt
