#include "mqtt.h"

#include <mosquitto.h>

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

constexpr int kKeepalive_Seconds = 30;
// An acknowledged id is written to the store at most this often, and at once when the broker
// goes away and at the stop: a restart sends again at most this long's rows.
constexpr std::chrono::milliseconds kKeep_Every{5000};
// Connected, with messages out and none acknowledged for this long: libmosquitto's resend did
// not bring them through, and they are sent again from the store.
constexpr std::chrono::seconds kStuck{15};
// The stop waits so long for the broker to take "offline".
constexpr std::chrono::milliseconds kGoodbye{1000};

std::once_flag libraryReady;

// A serial number as a topic level: hex digits as the instrument sends them; anything a topic
// cannot hold becomes _.
std::string topicLevel(const std::string& serial) {
    std::string out = serial;
    for (char& c : out) {
        if (c == '/' || c == '+' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
            c = '_';
        }
    }
    return out.empty() ? "unknown" : out;
}

// libmosquitto's reason, without its full stop, as a part of kalmod's line.
std::string reason(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

nlohmann::json orNull(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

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

MqttPublisher::MqttPublisher(MqttOptions options, std::string dir, std::string kalmodVersion)
    : options(std::move(options)), dir(std::move(dir)), version(std::move(kalmodVersion)) {}

MqttPublisher::~MqttPublisher() {
    stop();
}

bool MqttPublisher::start(const std::string& dashboardUrl, std::string& error) {
    options.dashboardUrl = dashboardUrl;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    reader = Store::openReader(dir, error);
    if (!reader) {
        return false;
    }
    marker = Store::open(dir, error);
    if (!marker) {
        return false;
    }
    try {
        lastStored = reader->lastId();
        const std::optional<std::int64_t> mark = reader->mark(kAcked_Mark);
        // Turned on for a store that has a history: what comes from now on is published, not
        // the year before it.
        acked = mark ? *mark : lastStored;
        if (!mark) {
            marker->setMark(kAcked_Mark, acked);
        }
        // The instrument this store last saw: its backlog goes out before it is connected again.
        if (const std::optional<Event> e = reader->lastEvent(EventKind::Connected)) {
            serial = e->serial;
            firmware = e->version;
        }
    } catch (const StoreError& e) {
        error = e.what();
        return false;
    }
    cursor = acked;
    keptAcked = acked;
    thread = std::thread([this] { run(); });
    return true;
}

void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        ending = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void MqttPublisher::stored(const Entry& entry) {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        waiting = lingering;
        const Clock::time_point now = Clock::now();
        rowsComeFast = now - lastStoredAt < kLinger;
        lastStoredAt = now;
        lastStored = std::max(lastStored, idOf(entry));
        if (fresh.size() < kBatch) {
            fresh.push_back(entry);
        }
        if (const Record* r = std::get_if<Record>(&entry)) {
            lastRecord = *r;
            stateDirty = true;
        }
    }
    if (!waiting) {
        wake.notify_all();
    }
}

void MqttPublisher::instrument(const LoopStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mu);
        connected = status.connected;
        sinceMs = status.sinceMs;
        if (status.info) {
            if (serial.empty()) {
                serial = status.info->serial;
            }
            firmware = status.info->version;
            batteryVolts = status.info->batteryVolts;
        }
        stateDirty = true;
    }
    wake.notify_all();
}

MqttStatus MqttPublisher::state() {
    std::lock_guard<std::mutex> lock(mu);
    MqttStatus s;
    s.connected = brokerUp;
    s.published = published;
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

std::int64_t MqttPublisher::ackedLocked() const {
    return outstanding.empty() ? cursor : *outstanding.begin() - 1;
}

void MqttPublisher::failed(const std::string& what) {
    lastError = what;
    // Each trouble once until the broker is reached again: a retry may alternate between two
    // ways of saying one failure (the handshake's reason, then the connect's).
    if (said.count(what) == 0 && said.size() < kSaid_Most) {
        said.insert(what);
        Log::warning("MQTT: " + what);
    }
}

void MqttPublisher::run() {
    std::unique_lock<std::mutex> lock(mu);
    wake.wait(lock, [this] { return ending || !serial.empty(); });
    if (ending || !makeClient(lock)) {
        return;
    }
    while (!ending) {
        publishing(lock);
        const Clock::time_point until = lastSend + kLinger;
        // Only while rows come faster than kLinger apart: at the instrument's 1 Hz each row goes
        // at once, and no wake-up is spent on a linger that gathers nothing.
        if (rowsComeFast && brokerUp && batch.empty() && cursor >= lastStored &&
            Clock::now() < until) {
            lingering = true;
            wake.wait_until(lock, until, [this] { return ending || justConnected || hubBorn; });
            lingering = false;
            continue;
        }
        // Asleep until a row, an acknowledgement or the broker wakes it, or the next thing due:
        // a restart, a resend when acknowledgements stopped, the acknowledged id to keep.
        Clock::time_point next = Clock::time_point::max();
        if (restartWanted) {
            next = std::min(next, restartAt);
        }
        if (brokerUp && !byMid.empty()) {
            next = std::min(next, std::max(lastAck, connectedAt) + kStuck + 1ms);
        }
        if (std::max(acked, ackedLocked()) != keptAcked) {
            next = std::min(next, keptAt + kKeep_Every);
        }
        if (next == Clock::time_point::max()) {
            wake.wait(lock);
        } else {
            wake.wait_until(lock, next);
        }
    }
    // The clean stop: "offline" in place of the will, the acknowledged id kept.
    if (brokerUp) {
        lock.unlock();
        const int mid = send(prefix + "/availability", "offline", true);
        lock.lock();
        if (mid >= 0) {
            sent(mid, 0);
            wake.wait_for(lock, kGoodbye, [&] { return byMid.count(mid) == 0; });
        }
    }
    keepAcked(lock, true);
    lock.unlock();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    client = nullptr;
}

bool MqttPublisher::makeClient(std::unique_lock<std::mutex>& lock) {
    const std::string level = topicLevel(serial);
    prefix = options.prefix.empty() ? "kalmotesk/" + level : options.prefix;
    deviceId = "kalmotesk_" + level;
    const std::string id = "kalmod-" + level;
    client = mosquitto_new(id.c_str(), false, this);
    if (client == nullptr) {
        failed("cannot make an MQTT client: out of memory");
        return false;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_publish_callback_set(client, onPublish);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_log_callback_set(client, onLog);
    const std::string will = prefix + "/availability";
    mosquitto_will_set(client, will.c_str(), 7, "offline", 1, true);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(
            client, options.user.c_str(),
            options.passwordFile.empty() ? nullptr : options.password.c_str());
    }
    if (options.tls) {
        const int rc = mosquitto_tls_set(
            client, options.caFile.empty() ? nullptr : options.caFile.c_str(),
            options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            failed("TLS with the CA " +
                   (options.caFile.empty() ? "/etc/ssl/certs" : options.caFile) + ": " +
                   reason(rc));
            mosquitto_destroy(client);
            client = nullptr;
            return false;
        }
    }
    mosquitto_reconnect_delay_set(client, 1, 30, true);
    mosquitto_max_inflight_messages_set(client, kInflight);
    lock.unlock();
    const int rc =
        mosquitto_connect_async(client, options.host.c_str(), options.port, kKeepalive_Seconds);
    lock.lock();
    if (rc != MOSQ_ERR_SUCCESS) {
        // Tried again by the network thread, with the backoff.
        failed(
            "cannot connect to the broker at " + options.host + ":" + std::to_string(options.port) +
            ": " +
            (rc == MOSQ_ERR_EAI ? "the name " + options.host + " does not resolve" : reason(rc)) +
            "; trying again with a backoff of 1 s to 30 s");
    }
    lock.unlock();
    const int started = mosquitto_loop_start(client);
    lock.lock();
    if (started != MOSQ_ERR_SUCCESS) {
        failed("cannot start the MQTT network thread: " + reason(started));
        mosquitto_destroy(client);
        client = nullptr;
        return false;
    }
    return true;
}

void MqttPublisher::publishing(std::unique_lock<std::mutex>& lock) {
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
        if (restartWanted && Clock::now() >= restartAt) {
            restartWanted = false;
            lock.unlock();
            mosquitto_loop_stop(client, true);
            mosquitto_reconnect_async(client);
            mosquitto_loop_start(client);
            lock.lock();
        }
        keepAcked(lock, true);
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!byMid.empty() && now - lastAck > kStuck && now - connectedAt > kStuck) {
        // Sent again from the store; acknowledgements of the old ones still coming are ignored.
        for (const auto& [mid, id] : byMid) {
            stale.insert(mid);
        }
        byMid.clear();
        outstanding.clear();
        batch.clear();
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
            if (batch.empty() && !fresh.empty() && idOf(fresh.front()) == cursor + 1) {
                batch.swap(fresh);
            }
            if (batch.empty()) {
                if (cursor >= lastStored) {
                    break;
                }
                // Behind: what the loop handed over is in the store too.
                fresh.clear();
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
                batch.push_front(*row);
            } else {
                stateDirty = true;
            }
            break;
        }
        if (id > 0) {
            cursor = id;
            lastSend = Clock::now();
        }
        sent(mid, id);
    }
    keepAcked(lock, false);
}

int MqttPublisher::send(const std::string& topic, const std::string& payload, bool retain,
                        int qos) {
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

void MqttPublisher::sent(int mid, std::int64_t id) {
    stale.erase(mid);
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

void MqttPublisher::sentQos0(int mid) {
    stale.erase(mid);
    if (earlyAcks.erase(mid) == 0) {
        unacked.insert(mid);
    }
}

void MqttPublisher::keepAcked(std::unique_lock<std::mutex>& lock, bool now) {
    const std::int64_t a = ackedLocked();
    acked = std::max(acked, a);
    if (acked == keptAcked || (!now && Clock::now() - keptAt < kKeep_Every)) {
        return;
    }
    const std::int64_t value = acked;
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
        keptAcked = value;
    } else {
        failed("cannot keep the acknowledged row id in the store: " + trouble);
    }
}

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
    b["value_template"] = "{{ 'ON' if value_json.connected else 'OFF' }}";
    b["device_class"] = "connectivity";
    b["availability"] = availability;
    b["device"] = device;
    configs.emplace_back(
        options.discoveryPrefix + "/binary_sensor/" + deviceId + "/connected/config", jsonText(b));
    for (const auto& [topic, payload] : configs) {
        const int mid = send(topic, payload, true);
        std::lock_guard<std::mutex> lock(mu);
        if (mid >= 0) {
            sent(mid, 0);
        }
    }
}

std::string MqttPublisher::stateJson() {
    nlohmann::json s;
    s["connected"] = connected;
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
            p->failed("the broker at " + broker +
                      " refused kalmod: " + mosquitto_connack_string(rc) +
                      "; trying again with a backoff of 1 s to 30 s");
            return;
        }
        p->brokerUp = true;
        p->justConnected = true;
        p->restartDelay = std::chrono::seconds(1);
        p->connectedAt = Clock::now();
        p->lastAck = p->connectedAt;
        p->lastError.clear();
        p->said.clear();
        Log::info("MQTT: connected to " + broker + ", publishing under " + p->prefix + "/");
    }
    p->wake.notify_all();
}

void MqttPublisher::onDisconnect(mosquitto* /*client*/, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        const bool was = p->brokerUp;
        p->brokerUp = false;
        if (rc != 0 && was && !p->ending) {
            p->failed("lost the broker at " + p->options.host + ":" +
                      std::to_string(p->options.port) + " (" + reason(rc) +
                      "); the rows wait in the store; reconnecting with a backoff of 1 s to 30 s");
        }
    }
    p->wake.notify_all();
}

void MqttPublisher::onPublish(mosquitto* /*client*/, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->stale.erase(mid) != 0 || p->unacked.erase(mid) != 0) {
            return;
        }
        const auto it = p->byMid.find(mid);
        if (it == p->byMid.end()) {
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
    p->wake.notify_all();
}

void MqttPublisher::onMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
    auto* p = static_cast<MqttPublisher*>(self);
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(0, message->payloadlen)));
    if (payload != "online") {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(p->mu);
        p->hubBorn = true;
    }
    p->wake.notify_all();
}

void MqttPublisher::onLog(mosquitto* /*client*/, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
        return;
    }
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard<std::mutex> lock(p->mu);
    const std::string line = text;
    const bool tls = line.find("OpenSSL") != std::string::npos;
    p->failed("the broker at " + p->options.host + ":" + std::to_string(p->options.port) + ": " +
              line +
              (tls ? " (TLS: is --mqtt-ca the CA that signed the broker's certificate?)" : "") +
              "; trying again with a backoff of 1 s to 30 s");
    if (tls && !p->restartWanted) {
        p->restartWanted = true;
        p->restartAt = Clock::now() + p->restartDelay;
        p->restartDelay =
            std::min<std::chrono::seconds>(p->restartDelay * 2, std::chrono::seconds(30));
    }
}

}  // namespace Kalmod
