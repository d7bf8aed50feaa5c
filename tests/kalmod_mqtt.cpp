// kalmod on MQTT against Debian's mosquitto on 127.0.0.1, with the simulator as the instrument and
// python3-paho and mosquitto_sub as the clients: the retained availability, state and discovery
// configs with their keys, every row with its store id, the will, the hub's birth message, the
// status and metrics, logins with a password file, TLS with a CA the test makes, and the options
// refused at start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "mqtt_broker.h"
#include "store.h"

namespace {

using namespace KalmoRuns;
using MqttBroker::Broker;
using MqttBroker::Subscriber;

const std::string kSerial = "4b54201905a73c";
const std::string kPrefix = "kalmotesk/" + kSerial;

// "TOPIC PAYLOAD" lines of mosquitto_sub -v, by topic.
std::map<std::string, std::string> byTopic(const std::string& lines) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            out[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return out;
}

std::set<std::string> keysOf(const nlohmann::json& j) {
    std::set<std::string> keys;
    for (const auto& [k, v] : j.items()) {
        keys.insert(k);
    }
    return keys;
}

using MqttBroker::occurrences;

// The hub's birth message ("online" on its status topic) brings the four configs again to `hub`
// within 3 s.
void expectBirthBringsTheConfigsAgain(Broker& broker, Subscriber& hub) {
    const std::size_t before = occurrences(hub.soFar(), "/config\t");
    Program born({KALMOD_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                  "-t", "homeassistant/status", "-m", "online"},
                 10s);
    EXPECT_EQ(born.finish().status, 0);
    const Clock::time_point until = Clock::now() + 3s;
    while (occurrences(hub.soFar(), "/config\t") < before + 4 && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(occurrences(hub.soFar(), "/config\t"), before + 4) << hub.soFar();
}

TEST(KalmodMqtt, RetainedAvailabilityStateAndDiscoveryCarryTheirKeys) {
    Broker broker;
    ServedSim sim;
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(), {"--mqtt", broker.url(), "--discovery"});
    // From the first answer on, the status has the broker's part.
    const nlohmann::json first = k.status();
    EXPECT_TRUE(first.contains("mqtt")) << first.dump();
    ASSERT_TRUE(k.statusSays(
        [](const nlohmann::json& s) {
            return s.at("mqtt").at("connected") == true && s.at("records_total").get<int>() >= 2 &&
                   s.at("mqtt").at("backlog_rows") == 0;
        },
        10000ms))
        << k.output() << k.status();
    const auto retained = byTopic(MqttBroker::retained(broker.port(), "#"));
    ASSERT_EQ(retained.count(kPrefix + "/availability"), 1U) << k.output();
    EXPECT_EQ(retained.at(kPrefix + "/availability"), "online");
    const nlohmann::json state = nlohmann::json::parse(retained.at(kPrefix + "/state"));
    EXPECT_EQ(keysOf(state),
              (std::set<std::string>{"connected", "cps", "cpm", "battery_volts", "time", "since"}));
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["battery_volts"], 4.2);
    EXPECT_TRUE(state["cps"].is_number());

    const std::string disc = "homeassistant/sensor/kalmotesk_" + kSerial + "/";
    const struct {
        std::string topic, key, unit, deviceClass;
    } sensors[] = {{disc + "cpm/config", "cpm", "CPM", ""},
                   {disc + "cps/config", "cps", "CPS", ""},
                   {disc + "battery/config", "battery_volts", "V", "voltage"}};
    std::set<std::string> ids;
    for (const auto& s : sensors) {
        ASSERT_EQ(retained.count(s.topic), 1U) << s.topic;
        const nlohmann::json c = nlohmann::json::parse(retained.at(s.topic));
        EXPECT_EQ(c["state_topic"], kPrefix + "/state") << s.topic;
        EXPECT_EQ(c["value_template"], "{{ value_json." + s.key + " }}") << s.topic;
        EXPECT_EQ(c["unit_of_measurement"], s.unit) << s.topic;
        EXPECT_EQ(c["state_class"], "measurement") << s.topic;
        EXPECT_EQ(c.value("device_class", ""), s.deviceClass) << s.topic;
        EXPECT_EQ(c["availability"][0]["topic"], kPrefix + "/availability") << s.topic;
        EXPECT_EQ(c["device"]["identifiers"][0], "kalmotesk_" + kSerial) << s.topic;
        EXPECT_EQ(c["device"]["sw_version"], "KalmoTesk 4.20") << s.topic;
        // On loopback the dashboard is of no use to a hub on another host: not named.
        EXPECT_FALSE(c["device"].contains("configuration_url")) << s.topic;
        EXPECT_TRUE(c.contains("name")) << s.topic;
        ids.insert(c["unique_id"].get<std::string>());
    }
    const std::string binary =
        "homeassistant/binary_sensor/kalmotesk_" + kSerial + "/connected/config";
    ASSERT_EQ(retained.count(binary), 1U);
    const nlohmann::json b = nlohmann::json::parse(retained.at(binary));
    EXPECT_EQ(b["device_class"], "connectivity");
    EXPECT_EQ(b["state_topic"], kPrefix + "/state");
    ids.insert(b["unique_id"].get<std::string>());
    EXPECT_EQ(ids,
              (std::set<std::string>{
                  "kalmotesk_" + kSerial + "_cpm", "kalmotesk_" + kSerial + "_cps",
                  "kalmotesk_" + kSerial + "_battery", "kalmotesk_" + kSerial + "_connected"}));

    // The hub's birth message brings the configs again, to a hub that lost them.
    Subscriber hub(broker.port(), {"homeassistant/+/+/+/config"});
    ASSERT_TRUE(hub.waitFor("connected/config", 3000ms));
    expectBirthBringsTheConfigsAgain(broker, hub);

    const std::string metrics = k.metrics();
    EXPECT_NE(metrics.find("kalmotesk_mqtt_connected{serial=\"" + kSerial + "\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kalmotesk_mqtt_backlog_rows{"), std::string::npos);
    EXPECT_NE(metrics.find("kalmotesk_mqtt_published_total{"), std::string::npos);
}

// An instrument that sends a record a minute leaves the broker's socket to the publisher itself:
// a hub that comes back meanwhile gets its configs at once, not with the next record.
TEST(KalmodMqtt, WithNoRecordComingTheHubsBirthIsAnsweredAtOnce) {
    Broker broker;
    ServedSim sim({"--heartbeat-period", "60000"});
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(),
                         {"--period", "60000", "--mqtt", broker.url(), "--discovery"});
    ASSERT_TRUE(k.mqttConnected(10000ms)) << k.output();
    Subscriber hub(broker.port(), {"homeassistant/+/+/+/config"});
    ASSERT_TRUE(hub.waitFor("connected/config", 3000ms)) << k.output();
    // Past the spell after which nobody but the publisher reads the socket.
    std::this_thread::sleep_for(2500ms);
    expectBirthBringsTheConfigsAgain(broker, hub);
    // No record came that could have carried the read.
    EXPECT_TRUE(k.statusSays(
        [](const nlohmann::json& s) {
            return s.at("records_total") == 0 && s.at("mqtt").at("connected") == true;
        },
        1000ms))
        << k.status().dump();
}

TEST(KalmodMqtt, EveryRowGoesOutWithItsStoreIdAndTheInstrumentsCounts) {
    Broker broker;
    Subscriber rows(broker.port(), {"lab/room 2/records", "lab/room 2/events"});
    ServedSim sim({"--heartbeat-period", "100"});
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(),
                         {"--period", "100", "--mqtt", broker.url(), "--mqtt-topic", "lab/room 2"});
    ASSERT_TRUE(rows.waitFor("\"id\":16,", 10000ms)) << k.output() << rows.soFar();
    const std::string seen = rows.soFar();
    EXPECT_EQ(MqttBroker::everyRowInOrder(MqttBroker::rowIds(seen), 1), "");
    // Each record as the store keeps it under its id: the counts, or the gap a busy host made.
    std::string error;
    const std::unique_ptr<Kalmod::Store> store = Kalmod::Store::openReader(data.path(), error);
    ASSERT_NE(store, nullptr) << error;
    std::map<std::int64_t, Kalmod::Record> kept;
    for (const Kalmod::Entry& e : store->since(0, 100)) {
        if (const Kalmod::Record* r = std::get_if<Kalmod::Record>(&e)) {
            kept[r->id] = *r;
        }
    }
    std::size_t records = 0;
    std::size_t at = 0;
    while ((at = seen.find("lab/room 2/records\t", at)) != std::string::npos) {
        at += 19;
        const nlohmann::json r = nlohmann::json::parse(seen.substr(at, seen.find('\t', at) - at));
        EXPECT_EQ(keysOf(r), (std::set<std::string>{"id", "time", "cps", "cpm", "gap"}));
        const auto id = r.at("id").get<std::int64_t>();
        ASSERT_EQ(kept.count(id), 1U) << "record " << id << " is not in the store";
        const Kalmod::Record& k = kept.at(id);
        EXPECT_EQ(r.at("cps"), k.cps ? nlohmann::json(*k.cps) : nlohmann::json()) << id;
        EXPECT_EQ(r.at("cpm"), k.cpm ? nlohmann::json(*k.cpm) : nlohmann::json()) << id;
        EXPECT_EQ(r.at("gap"), k.gap == Kalmod::Gap::None ? nlohmann::json()
                                                          : nlohmann::json(Kalmod::gapName(k.gap)))
            << id;
        ++records;
    }
    EXPECT_GE(records, 15U);
    // The first line after the subscriber's own "#connected".
    EXPECT_EQ(seen.find("lab/room 2/events\t{\"event\":\"connected\",\"id\":1,"),
              seen.find('\n') + 1)
        << seen.substr(0, 300);
    EXPECT_EQ(seen.find(kPrefix), std::string::npos);
}

TEST(KalmodMqtt, AKilledKalmodIsOfflineByItsWillAStoppedOneSaysSoItself) {
    Broker broker;
    ServedSim sim;
    for (const int sig : {SIGTERM, SIGKILL}) {
        E2e::TempDir data;
        MqttBroker::Kalmod k(sim.path(), data.path(), {"--mqtt", broker.url()});
        ASSERT_TRUE(k.mqttConnected(10000ms)) << k.output();
        EXPECT_EQ(MqttBroker::retained(broker.port(), kPrefix + "/availability"),
                  kPrefix + "/availability online\n");
        k.stop(sig);
        EXPECT_EQ(MqttBroker::retained(broker.port(), kPrefix + "/availability"),
                  kPrefix + "/availability offline\n")
            << "signal " << sig;
    }
}

// No broker at the port, a name that does not resolve: kalmod serves and stores all the same,
// says why once, and keeps the rows for later.
TEST(KalmodMqtt, WithoutItsBrokerKalmodServesAndSaysWhyOnce) {
    const struct {
        std::string url, says;
    } cases[] = {
        {"mqtt://127.0.0.1:" + std::to_string(MqttBroker::freePort()), "Connection refused"},
        {"mqtt://no-such-host.invalid", "does not resolve"},
    };
    ServedSim sim;
    for (const auto& c : cases) {
        E2e::TempDir data;
        MqttBroker::Kalmod k(sim.path(), data.path(), {"--mqtt", c.url});
        // A resolver that does not answer may take its own time to say so.
        EXPECT_TRUE(k.statusSays(
            [](const nlohmann::json& s) {
                return s.at("records_total").get<int>() >= 3 &&
                       s.at("mqtt").at("connected") == false &&
                       s.at("mqtt").at("backlog_rows").get<int>() >= 3 &&
                       s.at("mqtt").at("last_error").is_string() &&
                       s.at("mqtt").at("last_error").get<std::string>().find("waiting for") ==
                           std::string::npos;
            },
            20000ms))
            << k.output();
        EXPECT_EQ(occurrences(k.output(), "kalmod: MQTT:"), 1U) << k.output();
        EXPECT_NE(k.status()["mqtt"]["last_error"].get<std::string>().find(c.says),
                  std::string::npos)
            << k.status();
    }
}

// A broker that refuses kalmod: the status keeps the reason (`error`), and 3.5 s of retries with
// the backoff later kalmod is still not connected and has said `said` on stderr once.
void expectRefusedAndSaidOnce(MqttBroker::Kalmod& k, const std::string& error,
                              const std::string& said) {
    EXPECT_TRUE(k.statusSays(
        [&error](const nlohmann::json& s) {
            return s.contains("mqtt") && s.at("mqtt").is_object() &&
                   s.at("mqtt").at("last_error").is_string() &&
                   s.at("mqtt").at("last_error").get<std::string>().find(error) !=
                       std::string::npos;
        },
        5000ms))
        << k.output();
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(k.statusSays(
        [](const nlohmann::json& s) {
            return s.contains("mqtt") && s.at("mqtt").at("connected") == false;
        },
        2000ms))
        << k.output();
    EXPECT_EQ(occurrences(k.output(), said), 1U) << k.output();
}

// A user with a password file: the right password logs in, a wrong one is refused, said once,
// kept in the status and tried again.
TEST(KalmodMqttLogin, ThePasswordFileLogsInAWrongPasswordIsRefused) {
    E2e::TempDir files;
    const std::string passwords = files.file("passwords");
    Program made({KALMOD_MOSQUITTO_PASSWD, "-b", "-c", passwords, "kalmod", "s3cret word"}, 10s);
    ASSERT_EQ(made.finish().status, 0);
    ::chmod(passwords.c_str(), 0600);
    Broker broker(MqttBroker::Config::passwords(passwords));
    ServedSim sim;
    const struct {
        const char* password;
        bool in;
    } cases[] = {{"s3cret word\n", true}, {"wrong\n", false}};
    for (const auto& c : cases) {
        const std::string file = files.file(std::string("pw-") + (c.in ? "right" : "wrong"));
        std::ofstream(file) << c.password;
        ::chmod(file.c_str(), 0640);
        E2e::TempDir data;
        MqttBroker::Kalmod k(
            sim.path(), data.path(),
            {"--mqtt", broker.url("mqtt", "kalmod"), "--mqtt-password-file", file});
        if (c.in) {
            EXPECT_TRUE(k.mqttConnected(10000ms)) << k.output();
            continue;
        }
        // Tried again with the backoff (after 1 s, then 2 s more), said on standard error once.
        expectRefusedAndSaidOnce(k, "refused", "refused kalmod");
        broker.stop();
        EXPECT_GE(occurrences(broker.logSoFar(), "not authorised"), 2U) << broker.logSoFar();
    }
}

// The options kalmod refuses at start, with status 2 and the reason, before it opens anything.
TEST(KalmodMqttRefusals, BadPrefixesUrlsAndAnOpenPasswordFileAreRefusedAtStart) {
    E2e::TempDir files;
    const std::string open = files.file("open");
    std::ofstream(open) << "pw\n";
    ::chmod(open.c_str(), 0644);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/+/b"}, "wildcard"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/#"}, "wildcard"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a//b"}, "empty level"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "/a"}, "starts with /"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/"}, "empty level"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", ""}, "empty"},
        {{"--mqtt", "mqtt://h", "--discovery=ha/+"}, "wildcard"},
        {{"--mqtt", "mqtt://u@h", "--mqtt-password-file", open}, "o+r"},
        {{"--mqtt", "mqtt://u:pw@h"}, "only from --mqtt-password-file"},
        {{"--mqtt", "http://h"}, "mqtt://"},
        {{"--mqtt", "mqtt://h:0"}, "1 to 65535"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", open}, "mqtts://"},
        {{"--mqtt-topic", "a"}, "go with --mqtt"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{KALMOD_BIN, "-d", "/dev/null", "--data", files.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(argv, 10s);
        const Outcome o = p.finish();
        const std::string shown = c.args.back();
        EXPECT_EQ(o.status, 2) << shown << "\n" << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << shown << "\n" << o.err;
    }
}

// A CA and a server certificate for 127.0.0.1 made here with openssl, and a second CA that
// signed nothing the broker holds.
class Certificates {
public:
    Certificates() {
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
                 file("ca.pem"), "-days", "2", "-subj", "/CN=kalmotesk test CA"});
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("other.key"),
                 "-out", file("other.pem"), "-days", "2", "-subj", "/CN=another CA"});
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("server.key"), "-out",
                 file("server.csr"), "-subj", "/CN=127.0.0.1"});
        std::ofstream(file("ext")) << "subjectAltName=IP:127.0.0.1\n";
        openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
                 file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2",
                 "-extfile", file("ext")});
    }
    std::string file(const std::string& name) const { return dir.file(name); }

private:
    void openssl(std::vector<std::string> args) {
        args.insert(args.begin(), KALMOD_OPENSSL);
        Program p(args, 30s);
        const Outcome o = p.finish();
        ASSERT_EQ(o.status, 0) << o.err;
    }
    E2e::TempDir dir;
};

TEST(KalmodMqttTls, TheCaThatSignedTheBrokerIsTrusted) {
    Certificates certs;
    Broker broker(MqttBroker::Config::tls(certs.file("ca.pem"), certs.file("server.pem"),
                                          certs.file("server.key")));
    ServedSim sim;
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(),
                         {"--mqtt", broker.url("mqtts"), "--mqtt-ca", certs.file("ca.pem")});
    ASSERT_TRUE(k.mqttConnected(10000ms)) << k.output();
    EXPECT_TRUE(k.status()["mqtt"]["last_error"].is_null());
}

TEST(KalmodMqttTls, AnotherCaIsRefusedSaidOnceAndTriedAgain) {
    Certificates certs;
    Broker broker(MqttBroker::Config::tls(certs.file("ca.pem"), certs.file("server.pem"),
                                          certs.file("server.key")));
    ServedSim sim;
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(),
                         {"--mqtt", broker.url("mqtts"), "--mqtt-ca", certs.file("other.pem")});
    expectRefusedAndSaidOnce(k, "certificate verify failed", "certificate verify failed");
    broker.stop();
    // Tried at 0 s, 1 s and 3 s at least: the handshake's failure ends no retrying.
    EXPECT_GE(occurrences(broker.logSoFar(), "New connection from"), 3U) << broker.logSoFar();
}

}  // namespace
