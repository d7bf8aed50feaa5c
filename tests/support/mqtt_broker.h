// Debian's mosquitto as a test's broker: on 127.0.0.1, a free port, a configuration file of the
// test's own (anonymous or a password file, TLS, persistence), stopped and started again on the
// same port; and the MQTT clients the tests use, mosquitto_sub and a python3-paho subscriber that
// prints every message as it comes.
#ifndef KALMOTESK_TESTS_MQTT_BROKER_H
#define KALMOTESK_TESTS_MQTT_BROKER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <set>

#include "kalmo_runs.h"
#include "raw_http.h"

namespace MqttBroker {

using namespace std::chrono_literals;
using KalmoRuns::Clock;
using KalmoRuns::Outcome;
using KalmoRuns::Program;

using TestSupport::accepting;
using TestSupport::freePort;

struct Config {
    std::string passwordFile;               // else anonymous
    bool persistence = false;               // sessions and queued messages kept across a restart
    std::string caFile, certFile, keyFile;  // TLS

    static Config persistent() {
        Config c;
        c.persistence = true;
        return c;
    }
    static Config passwords(const std::string& file) {
        Config c;
        c.passwordFile = file;
        return c;
    }
    static Config tls(const std::string& ca, const std::string& cert, const std::string& key) {
        Config c;
        c.caFile = ca;
        c.certFile = cert;
        c.keyFile = key;
        return c;
    }
};

class Broker {
public:
    explicit Broker(Config config = {}) : config(std::move(config)), listen(freePort()) {
        std::ofstream c(dir.file("mosquitto.conf"));
        c << "listener " << listen << " 127.0.0.1\n";
        c << (this->config.passwordFile.empty()
                  ? "allow_anonymous true\n"
                  : "allow_anonymous false\npassword_file " + this->config.passwordFile + "\n");
        if (this->config.persistence) {
            c << "persistence true\npersistence_location " << dir.path() << "/\n";
        }
        if (!this->config.certFile.empty()) {
            c << "cafile " << this->config.caFile << "\ncertfile " << this->config.certFile
              << "\nkeyfile " << this->config.keyFile << "\n";
        }
        // Run by root, mosquitto would become the user "mosquitto", who cannot write here.
        if (const passwd* pw = ::getpwuid(::getuid())) {
            c << "user " << pw->pw_name << "\n";
        }
        c << "max_queued_messages 0\nlog_dest stderr\n";
        c.close();
        start();
    }
    ~Broker() { stop(); }

    int port() const { return listen; }
    std::string url(const std::string& scheme = "mqtt", const std::string& user = "") const {
        return scheme + "://" + (user.empty() ? "" : user + "@") +
               "127.0.0.1:" + std::to_string(listen);
    }
    const std::string& confFile() const { return conf; }

    void start() {
        if (run) {
            return;
        }
        run = std::make_unique<Program>(
            std::vector<std::string>{KALMOD_MOSQUITTO, "-c", dir.file("mosquitto.conf")}, 120s);
        const Clock::time_point until = Clock::now() + 5s;
        while (!accepting(listen) && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        if (!accepting(listen)) {
            ADD_FAILURE() << "mosquitto did not listen on " << listen << ":\n" << run->finish().err;
        }
    }
    // SIGTERM: mosquitto saves its sessions (with persistence) and ends.
    void stop() {
        if (run) {
            run->signal(SIGTERM);
            log += run->finish().err;
            run.reset();
        }
    }
    // SIGKILL: whatever it held and had not written is gone.
    void kill() {
        if (run) {
            run->signal(SIGKILL);
            log += run->finish().err;
            run.reset();
        }
    }
    std::string logSoFar() const { return log; }
    // SIGSTOP: a broker that stops reading, its connections open; SIGCONT goes on.
    void signal(int sig) {
        if (run) {
            run->signal(sig);
        }
    }

private:
    Config config;
    E2e::TempDir dir;
    int listen;
    std::string conf = dir.file("mosquitto.conf");
    std::unique_ptr<Program> run;
    std::string log;
};

// A subscriber in python3-paho: each message as "TOPIC\tPAYLOAD\tr" (r when retained) on a line
// of its own, as it comes; "#connected" on each connect. An id and a persistent session when
// `id` is given (the broker keeps its subscriptions and QoS 1 messages while it is away),
// else a clean one. It reconnects by itself within a second.
class Subscriber {
public:
    Subscriber(int port, const std::vector<std::string>& topics, const std::string& id = "",
               const std::vector<std::string>& login = {})
        : run(command(port, topics, id, login), 120s) {
        if (!run.waitForOutput("#connected\n", 5000ms)) {
            ADD_FAILURE() << "the subscriber did not connect:\n" << run.outputSoFar();
        }
    }
    ~Subscriber() { stop(); }

    std::string soFar() const { return run.outputSoFar(); }
    bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
        return run.waitForOutput(text, bound);
    }
    std::string stop() {
        if (!stopped) {
            stopped = true;
            run.signal(SIGTERM);
            last = run.finish().out;
        }
        return last;
    }

private:
    static std::vector<std::string> command(int port, const std::vector<std::string>& topics,
                                            const std::string& id,
                                            const std::vector<std::string>& login) {
        static const char* const kProgram = R"(
import sys, paho.mqtt.client as mqtt
port, cid, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
topics = sys.argv[5:]
c = mqtt.Client(client_id=cid, clean_session=(cid == ""))
if user:
    c.username_pw_set(user, password)
def connected(client, userdata, flags, rc):
    for t in topics:
        client.subscribe(t, qos=1)
    print("#connected", flush=True)
def message(client, userdata, m):
    print(m.topic + "\t" + m.payload.decode() + "\t" + ("r" if m.retain else ""), flush=True)
c.on_connect = connected
c.on_message = message
c.reconnect_delay_set(0.1, 1)
c.connect("127.0.0.1", port, 10)
c.loop_forever(retry_first_connection=True)
)";
        std::vector<std::string> argv{KALMO_PYTHON3,
                                      "-c",
                                      kProgram,
                                      std::to_string(port),
                                      id,
                                      login.empty() ? "" : login[0],
                                      login.size() < 2 ? "" : login[1]};
        argv.insert(argv.end(), topics.begin(), topics.end());
        return argv;
    }

    Program run;
    bool stopped = false;
    std::string last;
};

// The retained messages under `topic` as mosquitto_sub prints them with -v, one a line.
inline std::string retained(int port, const std::string& topic) {
    Program sub({KALMOD_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t",
                 topic, "--retained-only", "-W", "1"},
                10s);
    return sub.finish().out;
}

// The real kalmod on a device with the options; its standard error with its output.
class Kalmod {
public:
    Kalmod(const std::string& device, const std::string& data,
           const std::vector<std::string>& extra)
        : run(KalmoRuns::kalmodCommand(device, data, extra), 120s) {
        if (!run.waitForOutput("/\n", 10000ms)) {
            ADD_FAILURE() << "kalmod did not serve:\n" << run.outputSoFar();
            return;
        }
        http = KalmoRuns::servedPort(run.outputSoFar());
    }
    ~Kalmod() { stop(SIGTERM); }

    // /api/v1/status; null when no answer came.
    nlohmann::json status() {
        const RawHttp::Timed t = RawHttp::get(http, "/api/v1/status", 5);
        return nlohmann::json::parse(t.answer.body, nullptr, false);
    }
    std::string metrics() { return RawHttp::get(http, "/metrics", 5).answer.body; }
    // Waits (bounded) until the status satisfies `check`; a check that meets a key missing or
    // of another type (it reads with at()) is not satisfied.
    bool statusSays(const std::function<bool(const nlohmann::json&)>& check,
                    std::chrono::milliseconds bound) {
        const Clock::time_point until = Clock::now() + bound;
        while (Clock::now() < until) {
            const nlohmann::json s = status();
            try {
                if (s.is_object() && check(s)) {
                    return true;
                }
            } catch (const nlohmann::json::exception&) {
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool mqttConnected(std::chrono::milliseconds bound) {
        return statusSays(
            [](const nlohmann::json& s) {
                return s.contains("mqtt") && s.at("mqtt").at("connected") == true;
            },
            bound);
    }
    std::string output() const { return run.outputSoFar(); }
    Outcome stop(int sig) {
        if (stopped) {
            return {};
        }
        stopped = true;
        run.signal(sig);
        return run.finish();
    }

private:
    Program run;
    int http = 0;
    bool stopped = false;
};

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The row ids of the records and events a subscriber printed, in the order they came.
inline std::vector<std::int64_t> rowIds(const std::string& printed) {
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
    while (at < printed.size()) {
        const std::size_t end = printed.find('\n', at);
        const std::string line = printed.substr(at, end - at);
        at = end == std::string::npos ? printed.size() : end + 1;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string topic = line.substr(0, tab);
        if (topic.size() < 8 || (topic.compare(topic.size() - 8, 8, "/records") != 0 &&
                                 topic.compare(topic.size() - 7, 7, "/events") != 0)) {
            continue;
        }
        const std::string payload = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
        if (j.is_object() && j.contains("id")) {
            ids.push_back(j["id"].get<std::int64_t>());
        }
    }
    return ids;
}

// What a persistent subscriber must have seen: each id from `first` to the highest, none
// missing, first seen in order. Returns "" or what is wrong.
inline std::string everyRowInOrder(const std::vector<std::int64_t>& ids, std::int64_t first) {
    std::set<std::int64_t> seen;
    std::int64_t highest = 0;
    for (const std::int64_t id : ids) {
        if (seen.insert(id).second) {
            if (id < highest) {
                return "id " + std::to_string(id) + " first came after " + std::to_string(highest);
            }
            highest = id;
        }
    }
    for (std::int64_t id = first; id <= highest; ++id) {
        if (seen.count(id) == 0) {
            return "id " + std::to_string(id) + " never came (up to " + std::to_string(highest) +
                   ")";
        }
    }
    return "";
}

}  // namespace MqttBroker

#endif
