// kalmod on MQTT, through libmosquitto driven from kalmod's own threads (no network thread of the
// library's; a reconnect with a backoff from 1 s to 30 s): availability (retained, with "offline"
// as the will), the instrument's state (retained), every stored row on PREFIX/records and every
// event on PREFIX/events at QoS 1, and the hub's discovery configs. Nothing is taken from MQTT but
// the hub's birth message.
//
// The rows go out from the store: a thread of the publisher's own reads the store after the
// highest id the broker acknowledged, in batches, with at most kInflight messages
// unacknowledged; only while it keeps up does it take the rows the loop just stored (at most
// kBatch) instead of reading them back. A broker that is away or stops reading holds rows back in
// the store, never in memory, and the instrument loop never waits for it. The acknowledged id is
// kept in the store (counters, mqtt_acked_id), so that a restart goes on after it.
//
// A thread's wake-up costs more than the messages, so at the instrument's 1 Hz a row caught up
// with goes out from the store's writer thread as soon as stored() has it, the acknowledgements
// that came meanwhile read there too: the publisher's thread sleeps while rows come, and wakes
// for a connect, a backlog, a full window or a quiet spell (when nobody else reads the socket).
// The client is used by one thread at a time (net); its callbacks, called inside it, take mu.
#ifndef KALMOD_MQTT_H
#define KALMOD_MQTT_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backend.h"
#include "instrument_loop.h"
#include "mqtt_options.h"
#include "store.h"

struct mosquitto;
struct mosquitto_message;

namespace Kalmod {

class MqttPublisher {
public:
    // Messages published and not yet acknowledged, at most.
    static constexpr int kInflight = 20;
    // Rows read from the store at once.
    static constexpr std::size_t kBatch = 200;
    // How long a live row may wait for those after it, at most (a row after a quiet spell goes
    // at once).
    static constexpr std::chrono::milliseconds kLinger{500};
    // The store's name for the highest row id all of whose rows up to it the broker acknowledged.
    static constexpr const char* kAcked_Mark = "mqtt_acked_id";
    // No row for this long: the publisher's thread reads the broker's socket itself.
    static constexpr std::chrono::milliseconds kQuiet{1500};

    MqttPublisher(MqttOptions options, std::string dir, std::string kalmodVersion);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Opens its connections to the store and starts its thread, with the dashboard's URL for a
    // hub's device page ("" for none); false and why.
    bool start(const std::string& dashboardUrl, std::string& error);
    // "offline" published (waiting a second at most for the broker to take it), then
    // disconnected; the acknowledged id kept.
    void stop();

    // On the store writer's thread: a row stored with its id; on the loop's: its status.
    void stored(const Entry& entry);
    void instrument(const LoopStatus& status);

    // For /api/v1/status and /metrics.
    MqttStatus state();

private:
    void run();
    // With the serial known: the client made and configured; false when it cannot be.
    bool makeClient();
    // Connects (or again), net held; mu held around it.
    void connectNow(std::unique_lock<std::mutex>& lock);
    void publishing(std::unique_lock<std::mutex>& lock);
    // The row just stored published from the store writer's thread, when caught up (net taken
    // only if free): false when the publisher's thread is to do it.
    bool publishHere();
    bool directLocked(std::chrono::steady_clock::time_point now);
    // Nothing out, or an acknowledgement lately (mu held): the broker is taking rows.
    bool acksFlowing(std::chrono::steady_clock::time_point now) const;
    // Sleeps until the wake-up, the quiet timer, `events` on `sock` or `until`; sock's revents.
    short sleepOn(int sock, short events, std::chrono::steady_clock::time_point until);
    void wakeUp();
    // Publishes, net held and mu not; the message id, or -1 when it failed.
    int send(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
    // Registers a message sent (mu held): its row id (0 for none).
    void sent(int mid, std::int64_t id);
    void sentQos0(int mid);
    void announce();
    void discoveryConfigs();
    std::string stateJson();
    void keepAcked(std::unique_lock<std::mutex>& lock, bool now);
    void failed(const std::string& what);
    std::string cannotConnect(int rc, int err) const;
    std::int64_t ackedLocked() const;

    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onLog(mosquitto* client, void* self, int level, const char* text);

    MqttOptions options;
    std::string dir;
    std::string version;
    std::unique_ptr<Store> reader;
    std::unique_ptr<Store> marker;  // writes the acknowledged id
    mosquitto* client = nullptr;
    std::string prefix;
    std::string deviceId;  // kalmotesk_SERIAL

    // Held by whoever calls the client (and writes the mark), taken before mu.
    std::mutex net;
    std::mutex mu;
    int wakeFd = -1;   // an eventfd: the publisher's thread is wanted
    int quietFd = -1;  // a timerfd, pushed on by every row: kQuiet without one
    bool ending = false;
    std::thread thread;

    // The instrument, as the loop reported it.
    std::string serial;
    std::string firmware;
    bool connected = false;
    std::int64_t sinceMs = 0;
    std::optional<double> batteryVolts;
    std::optional<Record> lastRecord;
    std::int64_t lastStored = 0;  // the last row id stored

    // The broker.
    bool brokerUp = false;
    bool justConnected = false;
    bool hubBorn = false;
    std::chrono::steady_clock::time_point connectedAt;
    std::chrono::steady_clock::time_point lastAck;
    std::string lastError;
    // The errors put on stderr since the broker was last reached, so that a retry says none
    // again; at most kSaid_Most of them, so that a changing text cannot grow it.
    static constexpr std::size_t kSaid_Most = 16;
    std::set<std::string> said;
    // The connection: tried at once first, then again after each failure with the backoff.
    bool everTried = false;
    bool retryDue = false;
    bool attemptSaid = false;  // this attempt's failure already said
    std::chrono::seconds retryDelay{1};
    std::chrono::steady_clock::time_point retryAt;
    std::int64_t published = 0;  // rows the broker acknowledged
    std::int64_t prunedUnsent = 0;

    // The rows: `cursor` the last sent; `outstanding` the ids sent and not acknowledged.
    std::int64_t acked = 0;  // at start: the store's mark
    std::int64_t cursor = 0;
    std::deque<Entry> batch;
    // The rows as the loop stored them, so that a publisher that keeps up reads no store: at
    // most kBatch, dropped when it falls behind (the store has them).
    std::deque<Entry> fresh;
    std::map<int, std::int64_t> byMid;
    std::set<int> earlyAcks;  // acknowledged before send() registered them
    std::set<int> stale;      // sent before a resend from the store; their acks ignored
    std::set<int> unacked;    // QoS 0 (the state): on_publish says only that it was written
    std::set<std::int64_t> outstanding;
    bool stateDirty = true;
    // Caught up, rows that come within kLinger of the last send wait for the rest of it and go
    // out together: a thread's wake-up costs more than the messages, at 20 Hz several a row.
    bool lingering = false;
    std::chrono::steady_clock::time_point lastSend;
    bool rowsComeFast = false;  // the last row came within kLinger of the one before
    std::chrono::steady_clock::time_point lastStoredAt;
    std::int64_t keptAcked = 0;
    std::chrono::steady_clock::time_point keptAt;
};

}  // namespace Kalmod

#endif
