/*
 * Publishes the store's rows to an MQTT broker in id order and keeps in the store the id up to
 * which all are acknowledged, so that a restart goes on from there. stored() and instrument() take
 * news from other threads; run(), in the publisher's own thread, connects, sends and reads
 * acknowledgements. A row that comes alone is sent directly by stored()'s caller. net guards the
 * libmosquitto client and mu the fields: net is taken first, and mu is let go around calls that
 * can run the callbacks, since these take mu themselves.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "json.h"
#include "log.h"
#include "times.h"

namespace Kalmod {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// run() wakes at least every half of this, 15 s, while it watches a live connection, so that
// mosquitto_loop_misc can send its ping in time.
constexpr int kKeepalive_Seconds = 30;
// An acknowledged id is written to the store at most this often, and at once when the broker
// goes away and at the stop: a restart sends again at most this long's rows.
constexpr std::chrono::milliseconds kKeep_Every{5000};
// Connected, with messages out and none acknowledged for this long: libmosquitto's resend did
// not bring them through, and they are sent again from the store.
constexpr std::chrono::seconds kStuck{15};
// The stop waits so long for the broker to take "offline".
constexpr std::chrono::milliseconds kGoodbye{1000};

// mosquitto_lib_init is for the process, not for one client, so it runs once however many
// publishers start.
std::once_flag libraryReady;

// A serial number as a topic level: hex digits as the instrument sends them; anything a topic
// cannot hold becomes _.
std::string topicLevel(const std::string& serial) {
    // "A/1" becomes "A_1", and an empty serial "unknown". The cast to unsigned keeps bytes from
    // 0x80 up from looking negative, and so less than 0x20, where char is signed.
    std::string out = serial;
    for (char& c : out) {
        if (c == '/' || c == '+' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
            c = '_';
        }
    }
    return out.empty() ? "unknown" : out;
}

// libmosquitto's reason (err: the errno it left), without its full stop, as a part of kalmod's
// line.
std::string reason(int rc, int err) {
    // err has to be saved by the caller straight after the failing call: taking a lock or logging
    // in between may change errno.
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(err);
    }
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// An unknown value is written as JSON null, so that a subscriber does not take it for a count of
// 0.
nlohmann::json orNull(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The payload of one row on /records or /events. The id goes along because a row can be sent
// twice, after a restart or a stall, and a subscriber can recognise it by that.
std::string rowJson(const Entry& entry) {
    if (const Record* r = std::get_if<Record>(&entry)) {
        nlohmann::json j;
        j["id"] = r->id;
        j["time"] = isoUtc(r->timeMs);
        j["cps"] = orNull(r->cps);
        j["cpm"] = orNull(r->cpm);
        j["gap"] = r->gap == Gap::None ? nlohmann::json(nullptr) : nlohmann::json(gapName(r->gap));
        return jsonText(j);
    }
    const Event& e = std::get<Event>(entry);
    nlohmann::json j = eventJson(e);
    j["id"] = e.id;
    return jsonText(j);
}

}  // namespace

// The descriptors are made here and not in start(), because stored() and instrument() may call
// wakeUp() before that. A failure stays as a negative descriptor until start() reports it.
MqttPublisher::MqttPublisher(MqttOptions options, std::string dir, std::string kalmodVersion)
    : options(std::move(options)),
      dir(std::move(dir)),
      version(std::move(kalmodVersion)),
      wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      quietFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

MqttPublisher::~MqttPublisher() {
    // The thread polls both descriptors, so it has to be gone before they are closed.
    stop();
    for (const int fd : {wakeFd, quietFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool MqttPublisher::start(const std::string& dashboardUrl, std::string& error) {
    // Written before the thread exists, which is why discoveryConfigs() can read it without the
    // lock.
    options.dashboardUrl = dashboardUrl;
    if (wakeFd < 0 || quietFd < 0) {
        error = std::string("cannot make the MQTT publisher's wake-ups: ") + std::strerror(errno);
        return false;
    }
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    reader = Store::openReader(dir, error);
    if (!reader) {
        return false;
    }
    // A second handle on the store, for writing the mark; the reader is for rows and events.
    marker = Store::open(dir, error);
    if (!marker) {
        return false;
    }
    std::int64_t last = 0;
    std::int64_t from = 0;
    std::optional<Event> seen;
    try {
        last = reader->lastId();
        const std::optional<std::int64_t> mark = reader->mark(kAcked_Mark);
        // Turned on for a store that has a history: what comes from now on is published, not
        // the year before it.
        from = mark ? *mark : last;
        // The starting point is written at once, so that a restart before the first
        // acknowledgement does not begin later and skip rows. With 5000 rows of history, the first
        // to be published is 5001, in this run or the next.
        if (!mark) {
            marker->setMark(kAcked_Mark, from);
        }
        // The instrument this store last saw: its backlog goes out before it is connected again.
        seen = reader->lastEvent(EventKind::Connected);
    } catch (const StoreError& e) {
        error = e.what();
        return false;
    }
    {
        // The status may already be asking (state()).
        std::lock_guard<std::mutex> lock(mu);
        // max, because stored() may already have noted a later row than the one read above.
        lastStored = std::max(lastStored, last);
        // cursor is the last id handed to libmosquitto, acked the id up to which nothing is
        // missing, keptAcked the value the store holds. All three start at the mark.
        acked = from;
        cursor = from;
        keptAcked = from;
        if (seen) {
            serial = seen->serial;
            firmware = seen->version;
        }
    }
    thread = std::thread([this] { run(); });
    return true;
}

// Asks the thread to end and waits for it. The destructor calls this again; by then the thread is
// no longer joinable and the join is skipped.
void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        ending = true;
    }
    wakeUp();
    if (thread.joinable()) {
        thread.join();
    }
}

void MqttPublisher::wakeUp() {
    const std::uint64_t one = 1;
    // A counter already set wakes the thread all the same.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// Takes in a row just stored. A row that comes alone is sent here, by the caller's thread; rows in
// quick succession are left to the publisher's thread, which sends several at one wake-up.
void MqttPublisher::stored(const Entry& entry) {
    bool poke = false;
    bool here = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        const Clock::time_point now = Clock::now();
        // Compared with the previous row's time, so this has to come before lastStoredAt is
        // overwritten.
        rowsComeFast = now - lastStoredAt < kLinger;
        lastStoredAt = now;
        lastStored = std::max(lastStored, idOf(entry));
        // A full queue loses nothing: the row is in the store, and publishing() reads it from
        // there when the queue does not continue at the cursor.
        if (fresh.size() < kBatch) {
            fresh.push_back(entry);
        }
        if (const Record* r = std::get_if<Record>(&entry)) {
            lastRecord = *r;
            stateDirty = true;
        }
        // Only a row that comes alone may leave the socket to this thread; after one of a run the
        // publisher's own linger deadline wakes it.
        if (!rowsComeFast) {
            // With no interval set the timer fires once, and each lone row sets it anew, so it
            // goes off kQuiet after the last of them and lets run() read the remaining
            // acknowledgements.
            itimerspec quiet{};
            quiet.it_value.tv_sec = kQuiet.count() / 1000;
            // The part below a second goes into nanoseconds: 2500 ms would be 2 s and 500000000
            // ns.
            quiet.it_value.tv_nsec = (kQuiet.count() % 1000) * 1000000L;
            ::timerfd_settime(quietFd, 0, &quiet, nullptr);
        }
        here = directLocked(now);
        // While lingering, run() already has a deadline to wake at, so waking it now would undo
        // the gathering of rows.
        poke = !here && !lingering;
    }
    if (here) {
        poke = !publishHere();
    }
    if (poke) {
        wakeUp();
    }
}

// Whether the caller may send the queued rows itself; mu must be held. With cursor 41 and row 42
// both queued and last stored, it may. If the queue begins at 43, row 42 has to come from the
// store, and that is left to the publisher's thread.
bool MqttPublisher::directLocked(Clock::time_point now) {
    if (!brokerUp || ending || justConnected || hubBorn || rowsComeFast || !batch.empty() ||
        client == nullptr) {
        return false;
    }
    while (!fresh.empty() && idOf(fresh.front()) <= cursor) {
        fresh.pop_front();
    }
    // Everything after the cursor at hand (no store to read here), and room in the window.
    return !fresh.empty() && idOf(fresh.front()) == cursor + 1 &&
           idOf(fresh.back()) == lastStored &&
           byMid.size() + fresh.size() < static_cast<std::size_t>(kInflight) && acksFlowing(now);
}

bool MqttPublisher::acksFlowing(Clock::time_point now) const {
    // The limit is a third of kStuck, 5 s: after that the publisher's thread watches the socket
    // itself again and can reach its resend.
    return byMid.empty() || now - lastAck < kStuck / 3;
}

// Sends from the store writer's thread. False tells stored() to wake the publisher: because the
// client is in use, the conditions have changed, or bytes are left to write. It does not wait for
// net, so storing rows is not held up by the network.
bool MqttPublisher::publishHere() {
    std::unique_lock<std::mutex> held(net, std::try_to_lock);
    if (!held.owns_lock()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mu);
    // What the publisher's thread left unwritten goes first, from there.
    if (!directLocked(Clock::now()) || mosquitto_want_write(client)) {
        return false;
    }
    publishing(lock);
    // The calls below run onPublish and onMessage in this thread, and those take mu.
    lock.unlock();
    // Non-blocking: the acknowledgements (and a hub's birth message) that came since the last.
    mosquitto_loop_read(client, 1);
    mosquitto_loop_misc(client);
    const bool unwritten = mosquitto_want_write(client);
    lock.lock();
    keepAcked(lock, false);
    return !unwritten;
}

MqttStatus MqttPublisher::state() {
    {
        // The acknowledgements of rows sent from the store writer's thread wait on the socket for
        // the next row: taken now (never waiting for the client), so the status counts them.
        std::unique_lock<std::mutex> held(net, std::try_to_lock);
        bool up = false;
        // If the client is in use, its holder reads the socket itself, and the status is given as
        // it stands.
        if (held.owns_lock()) {
            std::lock_guard<std::mutex> lock(mu);
            up = brokerUp && client != nullptr;
        }
        if (up) {
            mosquitto_loop_read(client, 1);
        }
    }
    std::lock_guard<std::mutex> lock(mu);
    MqttStatus s;
    s.connected = brokerUp;
    s.published = published;
    // With row 120 stored last and 115 the oldest one unacknowledged, everything up to 114 is done
    // and the backlog is 6.
    s.backlogRows = std::max<std::int64_t>(0, lastStored - ackedLocked());
    s.prunedUnsent = prunedUnsent;
    s.lastError = lastError;
    if (serial.empty() && lastError.empty()) {
        s.lastError =
            "waiting for the instrument's first connect: its serial number names the "
            "client and the topics";
    }
    return s;
}

// Takes the instrument's status from the loop. The wake-up at the end may be the one run() needs
// to start, as it waits for a serial number.
void MqttPublisher::instrument(const LoopStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mu);
        connected = status.connected;
        sinceMs = status.sinceMs;
        if (status.info) {
            // The first serial number stays: makeClient() builds the client's id and the topics
            // from it, and they do not change while kalmod runs. Firmware and battery follow each
            // status.
            if (serial.empty()) {
                serial = status.info->serial;
            }
            firmware = status.info->version;
            batteryVolts = status.info->batteryVolts;
        }
        stateDirty = true;
    }
    wakeUp();
}

std::int64_t MqttPublisher::ackedLocked() const {
    // The highest id with no unacknowledged row at or below it. With cursor 12 and rows 9 and 11
    // outstanding this is 8, although 10 is acknowledged; a restart would send 10 again rather
    // than leave out 9. mu must be held.
    return outstanding.empty() ? cursor : *outstanding.begin() - 1;
}

// Notes a trouble for the status and logs it if it is new; mu must be held. Once kSaid_Most
// different texts have been said, further ones reach lastError but not the log.
void MqttPublisher::failed(const std::string& what) {
    lastError = what;
    // Each trouble once until the broker is reached again: a retry may alternate between two
    // ways of saying one failure (the handshake's reason, then the connect's).
    if (said.count(what) == 0 && said.size() < kSaid_Most) {
        said.insert(what);
        Log::warning("MQTT: " + what);
    }
}

// Needs the errno saved at the failure. A name that does not resolve has its own return code, and
// the message then names the host.
std::string MqttPublisher::cannotConnect(int rc, int err) const {
    return "cannot connect to the broker at " + options.host + ":" + std::to_string(options.port) +
           ": " +
           (rc == MOSQ_ERR_EAI ? "the name " + options.host + " does not resolve"
                               : reason(rc, err)) +
           "; trying again with a backoff of 1 s to 30 s";
}

// Sleeps until a wake-up, the quiet timer, the socket or the deadline, and returns the socket's
// events, or 0 if there were none. It takes no lock itself.
short MqttPublisher::sleepOn(int sock, short events, Clock::time_point until) {
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {quietFd, POLLIN, 0}, {sock, events, 0}};
    // poll reports errors and hang-ups even when no event is asked for, so a socket nobody wants
    // to watch is left out of the set altogether.
    const nfds_t n = sock >= 0 && events != 0 ? 3 : 2;
    int timeout = -1;
    if (until != Clock::time_point::max()) {
        // Rounded up, so that the sleep does not end a fraction of a millisecond early and spin.
        // Waits over 60 s are cut to that; the caller works out its deadline again.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (::poll(fds, n, timeout) <= 0) {
        return 0;
    }
    std::uint64_t count = 0;
    // Reading resets the descriptor; left unread, it would make each later poll return at once.
    if ((fds[0].revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
    }
    if ((fds[1].revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t r = ::read(quietFd, &count, sizeof count);
    }
    return n == 3 ? fds[2].revents : 0;
}

// The publisher's thread. It waits for a serial number, makes the client, then goes round: connect
// if needed, send what is due, work out what to wait for, sleep, and serve the socket.
void MqttPublisher::run() {
    {
        std::unique_lock<std::mutex> lock(mu);
        while (!ending && serial.empty()) {
            lock.unlock();
            sleepOn(-1, 0, Clock::time_point::max());
            lock.lock();
        }
        if (ending) {
            return;
        }
    }
    // Held except during the sleep, so stored() and state() get at the client just while this
    // thread sleeps.
    std::unique_lock<std::mutex> held(net);
    if (!makeClient()) {
        return;
    }
    // Connecting, the socket is writable long before a TLS handshake lets the CONNECT out: it is
    // looked at again only after a pause, not in a spin.
    Clock::time_point writeAgainAt;
    for (;;) {
        std::unique_lock<std::mutex> lock(mu);
        if (ending) {
            break;
        }
        // No socket means not connected: connectNow() then tries, or does nothing until its time
        // has come.
        int sock = mosquitto_socket(client);
        if (sock < 0) {
            connectNow(lock);
            sock = mosquitto_socket(client);
        }
        publishing(lock);
        const Clock::time_point now = Clock::now();
        const bool wantWrite = sock >= 0 && mosquitto_want_write(client);
        short events = 0;
        Clock::time_point next = Clock::time_point::max();
        if (sock < 0) {
            next = retryAt;
        } else if (!brokerUp) {
            events = POLLIN;
            if (wantWrite && now >= writeAgainAt) {
                events |= POLLOUT;
            } else if (wantWrite) {
                next = writeAgainAt;
            }
            // The keepalive ends a connect that the broker never answers.
            next = std::min(next, now + 1s);
        } else {
            events = wantWrite ? POLLOUT : 0;
            const bool caughtUp = batch.empty() && cursor >= lastStored;
            // Room for at least one more message; with the window full, this thread has to read
            // acknowledgements itself.
            const bool open = byMid.size() + 1 < static_cast<std::size_t>(kInflight);
            // The 5 ms let a wake-up just short of the quiet time count. Otherwise the branch for
            // lone rows could sleep again without a deadline after its timer had already fired.
            const bool quiet = now + 5ms >= lastStoredAt + kQuiet;
            if (rowsComeFast && caughtUp && open && !wantWrite && !quiet &&
                now < lastSend + kLinger) {
                // Rows that come within kLinger of the last send wait for the rest of it.
                lingering = true;
                next = lastSend + kLinger;
            } else if (!rowsComeFast && caughtUp && open && !wantWrite && !quiet &&
                       acksFlowing(now)) {
                // The store writer's thread publishes the next row and reads what came; the
                // quiet timer wakes this one when rows stop.
            } else {
                events |= POLLIN;
                // Due: the keepalive, a resend when acknowledgements stopped, the id to keep.
                next = now + std::chrono::seconds(kKeepalive_Seconds / 2);
                if (!byMid.empty()) {
                    // The extra millisecond takes the wake-up past kStuck, as publishing() tests
                    // for more than, not for equal.
                    next = std::min(next, std::max(lastAck, connectedAt) + kStuck + 1ms);
                }
                // Rows are acknowledged that the store's mark does not cover yet: wake when the
                // next write is allowed.
                if (std::max(acked, ackedLocked()) != keptAcked) {
                    next = std::min(next, keptAt + kKeep_Every);
                }
            }
        }
        // Both locks are free during the sleep, so that other threads can add rows and use the
        // client; they are taken again in the order net, mu.
        lock.unlock();
        held.unlock();
        const short revents = sleepOn(sock, events, next);
        held.lock();
        lock.lock();
        lingering = false;
        const bool connecting = !brokerUp;
        lock.unlock();
        // Another thread may have lost the connection meanwhile. The events belong to the old
        // socket and are dropped if the client no longer has it.
        if (sock >= 0 && mosquitto_socket(client) == sock) {
            if ((revents & POLLOUT) != 0) {
                mosquitto_loop_write(client, 1);
                if (connecting && mosquitto_want_write(client)) {
                    writeAgainAt = Clock::now() + 10ms;
                }
            }
            mosquitto_loop_read(client, 1);
            mosquitto_loop_misc(client);
        }
    }
    // The clean stop: "offline" in place of the will, the acknowledged id kept.
    std::unique_lock<std::mutex> lock(mu);
    if (brokerUp) {
        lock.unlock();
        const int mid = send(prefix + "/availability", "offline", true);
        lock.lock();
        if (mid >= 0) {
            // Id 0 marks a message that is not a row: its acknowledgement is awaited, but it
            // neither counts as published nor moves the mark.
            sent(mid, 0);
            const Clock::time_point until = Clock::now() + kGoodbye;
            // net stays held here, so this loop has to write and read the socket itself for the
            // acknowledgement to arrive.
            while (brokerUp && byMid.count(mid) != 0 && Clock::now() < until) {
                lock.unlock();
                const int sock = mosquitto_socket(client);
                if (sock < 0) {
                    lock.lock();
                    break;
                }
                const short events =
                    static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0));
                const short revents = sleepOn(sock, events, until);
                if ((revents & POLLOUT) != 0) {
                    mosquitto_loop_write(client, 1);
                }
                mosquitto_loop_read(client, 1);
                lock.lock();
            }
        }
    }
    keepAcked(lock, true);
    // Let go first, because the disconnect can run onDisconnect in this thread, which takes mu.
    lock.unlock();
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    lock.lock();
    // directLocked() and state() test this pointer. net is held until the function returns, so no
    // other thread uses the client between its destruction and this line.
    client = nullptr;
}

// Sets the client up completely before any connect. False ends run(): there is no retry, and the
// rows stay in the store for the next start.
bool MqttPublisher::makeClient() {
    std::string level;
    {
        std::lock_guard<std::mutex> lock(mu);
        level = topicLevel(serial);
    }
    prefix = options.prefix.empty() ? "kalmotesk/" + level : options.prefix;
    // The part before the level is ten characters long; discoveryConfigs() cuts it off by that
    // number to get the level back.
    deviceId = "kalmotesk_" + level;
    const std::string id = "kalmod-" + level;
    // The false asks for a persistent session, which needs the same id each time; the id is built
    // from the serial number for that.
    mosquitto* made = mosquitto_new(id.c_str(), false, this);
    if (made == nullptr) {
        std::lock_guard<std::mutex> lock(mu);
        failed("cannot make an MQTT client: out of memory");
        return false;
    }
    mosquitto_connect_callback_set(made, onConnect);
    mosquitto_disconnect_callback_set(made, onDisconnect);
    mosquitto_publish_callback_set(made, onPublish);
    mosquitto_message_callback_set(made, onMessage);
    mosquitto_log_callback_set(made, onLog);
    const std::string will = prefix + "/availability";
    // The will has to be set before connecting. The broker publishes it when the connection breaks
    // without a disconnect; 7 is the length of "offline", sent with QoS 1 and retained.
    mosquitto_will_set(made, will.c_str(), 7, "offline", 1, true);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(
            made, options.user.c_str(),
            options.passwordFile.empty() ? nullptr : options.password.c_str());
    }
    if (options.tls) {
        const int rc = mosquitto_tls_set(
            made, options.caFile.empty() ? nullptr : options.caFile.c_str(),
            options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Saved before the lock and the string building, which could change errno.
            const int err = errno;
            std::lock_guard<std::mutex> lock(mu);
            failed("TLS with the CA " +
                   (options.caFile.empty() ? "/etc/ssl/certs" : options.caFile) + ": " +
                   reason(rc, err));
            mosquitto_destroy(made);
            return false;
        }
    }
    // The same bound as the one publishing() keeps on byMid, so a message counted there is not
    // held back in libmosquitto's queue.
    mosquitto_max_inflight_messages_set(made, kInflight);
    std::lock_guard<std::mutex> lock(mu);
    client = made;
    return true;
}

// Works in two steps: the first call after a loss sets the time of the next try, and a call at or
// after that time makes it. After a connection that worked, the waits are 1, 2, 4, 8, 16 and then
// 30 s.
void MqttPublisher::connectNow(std::unique_lock<std::mutex>& lock) {
    const Clock::time_point now = Clock::now();
    if (!retryDue) {
        // Gone (or never there): the next try after the backoff, the first at once.
        retryDue = true;
        retryAt = everTried ? now + retryDelay : now;
        if (everTried) {
            retryDelay = std::min<std::chrono::seconds>(retryDelay * 2, 30s);
        }
    }
    if (now < retryAt) {
        return;
    }
    retryDue = false;
    // One message for each try: a callback that runs during it may report the closer reason, and
    // then the general one below is left out.
    attemptSaid = false;
    const bool again = everTried;
    everTried = true;
    lock.unlock();
    // The first call gives the host, port and keepalive; the reconnect uses them again.
    const int rc = again ? mosquitto_reconnect_async(client)
                         : mosquitto_connect_async(client, options.host.c_str(), options.port,
                                                   kKeepalive_Seconds);
    const int err = errno;
    lock.lock();
    if (rc != MOSQ_ERR_SUCCESS && !attemptSaid) {
        attemptSaid = true;
        failed(cannotConnect(rc, err));
    }
}

// Sends what is due, as far as the window allows. Called with net and mu held; mu is let go during
// each send and store read, so the fields are looked at afresh afterwards.
void MqttPublisher::publishing(std::unique_lock<std::mutex>& lock) {
    // Done here because onConnect runs inside a libmosquitto call with mu held, where sending is
    // avoided. "online" has to replace the retained "offline" after each connect.
    if (justConnected && brokerUp) {
        justConnected = false;
        lock.unlock();
        announce();
        lock.lock();
        stateDirty = true;
    }
    if (hubBorn && brokerUp) {
        hubBorn = false;
        lock.unlock();
        discoveryConfigs();
        lock.lock();
    }
    if (!brokerUp) {
        // The connection is gone, so the acknowledged id is written now without waiting for the
        // interval.
        keepAcked(lock, true);
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!byMid.empty() && now - lastAck > kStuck && now - connectedAt > kStuck) {
        // Sent again from the store; acknowledgements of the old ones still coming are ignored.
        for (const auto& [mid, id] : byMid) {
            // libmosquitto may still deliver acknowledgements for these message ids; onPublish
            // drops the ones found here.
            stale.insert(mid);
        }
        byMid.clear();
        outstanding.clear();
        batch.clear();
        // Goes back to the last id with nothing missing before it: with acked 50 and cursor 58,
        // rows 51 to 58 are read and sent again, including any acknowledged out of order.
        cursor = acked;
        lastAck = now;
    }
    while (brokerUp && !ending && byMid.size() < static_cast<std::size_t>(kInflight)) {
        std::string topic;
        std::string payload;
        std::int64_t id = 0;
        bool retain = false;
        std::optional<Entry> row;
        int qos = 1;
        // The state goes ahead of the rows, and one message covers all changes since the last one.
        if (stateDirty) {
            // QoS 0: the next record's state replaces it anyway. Sent only while the broker
            // acknowledges rows (this loop's bound), so a broker that stops reading stops it too.
            qos = 0;
            stateDirty = false;
            topic = prefix + "/state";
            payload = stateJson();
            retain = true;
        } else {
            while (!fresh.empty() && idOf(fresh.front()) <= cursor) {
                fresh.pop_front();
            }
            // The queue continues exactly at the cursor, so the store need not be read. batch is
            // empty here, so the swap also empties fresh.
            if (batch.empty() && !fresh.empty() && idOf(fresh.front()) == cursor + 1) {
                batch.swap(fresh);
            }
            if (batch.empty()) {
                if (cursor >= lastStored) {
                    break;
                }
                // Behind: what the loop handed over is in the store too.
                fresh.clear();
                // Copied because mu is let go: stored() can go on adding rows while the store is
                // read.
                const std::int64_t after = cursor;
                lock.unlock();
                std::vector<Entry> rows;
                std::string trouble;
                try {
                    rows = reader->since(after, kBatch);
                } catch (const StoreError& e) {
                    trouble = e.what();
                }
                lock.lock();
                if (!trouble.empty()) {
                    failed("cannot read the rows to publish from the store: " + trouble);
                    break;
                }
                if (rows.empty()) {
                    break;
                }
                batch.assign(rows.begin(), rows.end());
            }
            row = batch.front();
            batch.pop_front();
            id = idOf(*row);
            // Ids missing in between were deleted from the store before they were sent: with
            // cursor 10 and 15 as the next row, four rows, 11 to 14, are counted.
            if (id > cursor + 1) {
                prunedUnsent += id - cursor - 1;
            }
            topic = prefix + (std::holds_alternative<Record>(*row) ? "/records" : "/events");
            payload = rowJson(*row);
        }
        lock.unlock();
        const int mid = send(topic, payload, retain, qos);
        lock.lock();
        if (mid >= 0 && qos == 0) {
            sentQos0(mid);
            continue;
        }
        if (mid < 0) {
            if (row) {
                // Back to the front, so that the order holds and the next round tries the same
                // row.
                batch.push_front(*row);
            } else {
                stateDirty = true;
            }
            break;
        }
        if (id > 0) {
            // Moved on after libmosquitto has taken the row; moved earlier, a failed send would
            // leave the row out.
            cursor = id;
            lastSend = Clock::now();
        }
        sent(mid, id);
    }
    keepAcked(lock, false);
}

// Returns the message id, or -1 if libmosquitto did not take the message. Call it without mu, as a
// callback may run inside mosquitto_publish.
int MqttPublisher::send(const std::string& topic, const std::string& payload, bool retain,
                        int qos) {
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// Records a message as waiting for its acknowledgement; mu must be held. Message ids are used
// again in time, so an old stale entry with this number is dropped first, or the new
// acknowledgement would be ignored.
void MqttPublisher::sent(int mid, std::int64_t id) {
    stale.erase(mid);
    // The acknowledgement came while mu was free between the send and this call. It is settled
    // now, since onPublish will not run for it again.
    if (earlyAcks.erase(mid) != 0) {
        published += id > 0 ? 1 : 0;
        lastAck = Clock::now();
        return;
    }
    byMid[mid] = id;
    if (id > 0) {
        outstanding.insert(id);
    }
}

// libmosquitto reports QoS 0 messages through onPublish too. Their ids are noted so that they do
// not end up in earlyAcks, where a later row with the same number would pass as acknowledged.
void MqttPublisher::sentQos0(int mid) {
    stale.erase(mid);
    if (earlyAcks.erase(mid) == 0) {
        unacked.insert(mid);
    }
}

// Writes the acknowledged id to the store if it has moved and the interval has passed, or at once
// with now set. mu must be held and is let go during the write.
void MqttPublisher::keepAcked(std::unique_lock<std::mutex>& lock, bool now) {
    const std::int64_t a = ackedLocked();
    // max keeps the mark from going back when older rows are sent again.
    acked = std::max(acked, a);
    if (acked == keptAcked || (!now && Clock::now() - keptAt < kKeep_Every)) {
        return;
    }
    const std::int64_t value = acked;
    // Set before the write, so that a failing store is not tried again at every call but after the
    // interval.
    keptAt = Clock::now();
    lock.unlock();
    std::string trouble;
    try {
        marker->setMark(kAcked_Mark, value);
    } catch (const StoreError& e) {
        trouble = e.what();
    }
    lock.lock();
    if (trouble.empty()) {
        // value and not acked, which may have moved on while the store was written.
        keptAcked = value;
    } else {
        failed("cannot keep the acknowledged row id in the store: " + trouble);
    }
}

// Called without mu, with net held. "online" is sent before the discovery configs that name the
// availability topic.
void MqttPublisher::announce() {
    const int mid = send(prefix + "/availability", "online", true);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (mid >= 0) {
            sent(mid, 0);
        }
    }
    if (options.discovery) {
        discoveryConfigs();
        // The hub says "online" on this topic when it starts; onMessage then has the configs sent
        // again.
        const std::string hub = options.discoveryPrefix + "/status";
        mosquitto_subscribe(client, nullptr, hub.c_str(), 1);
    }
}

void MqttPublisher::discoveryConfigs() {
    if (!options.discovery) {
        return;
    }
    std::string firmwareText;
    {
        std::lock_guard<std::mutex> lock(mu);
        firmwareText = firmware;
    }
    // The same device block goes into each config, so that the hub shows all the entities as one
    // device.
    nlohmann::json device;
    device["identifiers"] = nlohmann::json::array({deviceId});
    device["name"] = "Kalmo Tesk " + deviceId.substr(10);
    device["model"] = "Kalmo Tesk";
    device["manufacturer"] = "Kalmo Lab";
    device["sw_version"] = firmwareText;
    if (!options.dashboardUrl.empty()) {
        device["configuration_url"] = options.dashboardUrl;
    }
    const nlohmann::json availability =
        nlohmann::json::array({{{"topic", prefix + "/availability"}}});
    struct Sensor {
        const char* object;
        const char* name;
        const char* key;
        const char* unit;
        const char* deviceClass;
        const char* icon;
    };
    const Sensor sensors[] = {
        {"cpm", "Counts per minute", "cpm", "CPM", nullptr, "mdi:radioactive"},
        {"cps", "Counts per second", "cps", "CPS", nullptr, "mdi:radioactive"},
        {"battery", "Battery", "battery_volts", "V", "voltage", nullptr},
    };
    std::vector<std::pair<std::string, std::string>> configs;
    for (const Sensor& s : sensors) {
        nlohmann::json c;
        c["name"] = s.name;
        // Built from the serial number, so the hub recognises the same entity after a restart
        // instead of adding another.
        c["unique_id"] = deviceId + "_" + s.object;
        c["object_id"] = deviceId + "_" + s.object;
        c["state_topic"] = prefix + "/state";
        c["value_template"] = std::string("{{ value_json.") + s.key + " }}";
        c["unit_of_measurement"] = s.unit;
        c["state_class"] = "measurement";
        if (s.deviceClass != nullptr) {
            c["device_class"] = s.deviceClass;
        }
        if (s.icon != nullptr) {
            c["icon"] = s.icon;
        }
        c["availability"] = availability;
        c["device"] = device;
        configs.emplace_back(
            options.discoveryPrefix + "/sensor/" + deviceId + "/" + s.object + "/config",
            jsonText(c));
    }
    nlohmann::json b;
    b["name"] = "Connected";
    b["unique_id"] = deviceId + "_connected";
    b["object_id"] = deviceId + "_connected";
    b["state_topic"] = prefix + "/state";
    // The state topic carries a JSON true or false, while the hub's binary sensor expects ON or
    // OFF.
    b["value_template"] = "{{ 'ON' if value_json.connected else 'OFF' }}";
    b["device_class"] = "connectivity";
    b["availability"] = availability;
    b["device"] = device;
    configs.emplace_back(
        options.discoveryPrefix + "/binary_sensor/" + deviceId + "/connected/config", jsonText(b));
    for (const auto& [topic, payload] : configs) {
        // Retained, so that a hub that subscribes later gets the configs from the broker.
        const int mid = send(topic, payload, true);
        std::lock_guard<std::mutex> lock(mu);
        if (mid >= 0) {
            sent(mid, 0);
        }
    }
}

// The payload of the state topic, built from the latest fields; mu must be held.
std::string MqttPublisher::stateJson() {
    nlohmann::json s;
    s["connected"] = connected;
    // A record without a cps gives null for cps and cpm alike, while its time is still shown.
    const bool counted = lastRecord && lastRecord->cps;
    s["cps"] = counted ? nlohmann::json(*lastRecord->cps) : nlohmann::json(nullptr);
    s["cpm"] =
        counted && lastRecord->cpm ? nlohmann::json(*lastRecord->cpm) : nlohmann::json(nullptr);
    s["battery_volts"] = batteryVolts ? nlohmann::json(*batteryVolts) : nlohmann::json(nullptr);
    s["time"] = lastRecord ? nlohmann::json(isoUtc(lastRecord->timeMs)) : nlohmann::json(nullptr);
    s["since"] = sinceMs != 0 ? nlohmann::json(isoUtc(sinceMs)) : nlohmann::json(nullptr);
    return jsonText(s);
}

void MqttPublisher::onConnect(mosquitto* /*client*/, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        const std::string broker = p->options.host + ":" + std::to_string(p->options.port);
        if (rc != 0) {
            // Keeps onDisconnect, which follows a refusal, from logging a second message about the
            // same try.
            p->attemptSaid = true;
            p->failed("the broker at " + broker +
                      " refused kalmod: " + mosquitto_connack_string(rc) +
                      "; trying again with a backoff of 1 s to 30 s");
            return;
        }
        p->brokerUp = true;
        p->justConnected = true;
        p->retryDelay = std::chrono::seconds(1);
        p->connectedAt = Clock::now();
        // Silence from before this connection must not count towards kStuck.
        p->lastAck = p->connectedAt;
        p->lastError.clear();
        // A later loss is a new trouble and may be logged again, even with the same words.
        p->said.clear();
        Log::info("MQTT: connected to " + broker + ", publishing under " + p->prefix + "/");
    }
    p->wakeUp();
}

void MqttPublisher::onDisconnect(mosquitto* /*client*/, void* self, int rc) {
    // Read first, before the lock or a string can change it.
    const int err = errno;
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        const bool was = p->brokerUp;
        p->brokerUp = false;
        // rc 0 is a disconnect kalmod asked for. A connection that had been up is reported as
        // lost; one that never came up gets the connect message, unless this try was reported
        // already.
        if (rc != 0 && was && !p->ending) {
            p->failed("lost the broker at " + p->options.host + ":" +
                      std::to_string(p->options.port) + " (" + reason(rc, err) +
                      "); the rows wait in the store; reconnecting with a backoff of 1 s to 30 s");
        } else if (rc != 0 && !was && !p->ending && !p->attemptSaid) {
            p->attemptSaid = true;
            p->failed(p->cannotConnect(rc, err));
        }
    }
    p->wakeUp();
}

// Runs for each message libmosquitto is done with, in whichever thread is using the client. Ids
// given up or sent with QoS 0 are dropped first, so that neither counts as an acknowledged row.
void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->stale.erase(mid) != 0 || p->unacked.erase(mid) != 0) {
            return;
        }
        const auto it = p->byMid.find(mid);
        if (it == p->byMid.end()) {
            // The sender has the id from mosquitto_publish but has not yet taken mu to record it;
            // sent() finds it here.
            p->earlyAcks.insert(mid);
            return;
        }
        if (it->second > 0) {
            p->outstanding.erase(it->second);
            ++p->published;
        }
        p->byMid.erase(it);
        p->lastAck = Clock::now();
        // The publisher waits for an acknowledgement only when the window was full (or at the
        // stop): waking it for every one would cost a thread's wake-up a row.
        if (p->byMid.size() + 1 < static_cast<std::size_t>(kInflight) && !p->ending) {
            return;
        }
    }
    p->wakeUp();
}

void MqttPublisher::onMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
    auto* p = static_cast<MqttPublisher*>(self);
    // The payload comes with a length and no terminating zero.
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(0, message->payloadlen)));
    if (payload != "online") {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(p->mu);
        // Just noted here; publishing() sends the configs from outside the callback.
        p->hubBorn = true;
    }
    p->wakeUp();
}

// Passes on libmosquitto's errors alone. They can carry the reason for a failed TLS handshake,
// which the return code of the connect does not tell.
void MqttPublisher::onLog(mosquitto* /*client*/, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
        return;
    }
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard<std::mutex> lock(p->mu);
    const std::string line = text;
    const bool tls = line.find("OpenSSL") != std::string::npos;
    if (!p->brokerUp) {
        // While connecting, this line is the closer reason, so the general message for the same
        // try is left out.
        p->attemptSaid = true;
    }
    p->failed("the broker at " + p->options.host + ":" + std::to_string(p->options.port) + ": " +
              line +
              (tls ? " (TLS: is --mqtt-ca the CA that signed the broker's certificate?)" : "") +
              "; trying again with a backoff of 1 s to 30 s");
}

}  // namespace Kalmod
