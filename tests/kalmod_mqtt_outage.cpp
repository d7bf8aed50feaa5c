// kalmod's rows through a broker's outage and through kalmod's own restart: a persistent
// subscriber gets every row id, in order, because kalmod sends them from its store after the
// highest id the broker acknowledged. Each case is a test of its own (about 20 s each), so that
// ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>

#include "mqtt_broker.h"
#include "store.h"

namespace {

using namespace KalmoRuns;
using MqttBroker::Broker;
using MqttBroker::Subscriber;

const std::vector<std::string> kRows = {"kalmotesk/+/records", "kalmotesk/+/events"};

std::int64_t highest(const std::string& printed) {
    const std::vector<std::int64_t> ids = MqttBroker::rowIds(printed);
    return ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
}

// Waits (bounded) until the subscriber has seen a row id of at least `id`.
bool reaches(Subscriber& s, std::int64_t id, std::chrono::milliseconds bound) {
    const Clock::time_point until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (highest(s.soFar()) >= id) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Caught up: at 20 Hz live rows go out together every half second, so a few wait at any time.
bool drained(MqttBroker::Kalmod& k, std::chrono::milliseconds bound) {
    return k.statusSays(
        [](const nlohmann::json& s) {
            return s.at("mqtt").at("connected") == true && s.at("mqtt").at("backlog_rows") < 20;
        },
        bound);
}

TEST(KalmodMqttOutage, ABrokerAwayForTenSecondsAt20HzLosesNoRow) {
    Broker broker(MqttBroker::Config::persistent());
    Subscriber keeper(broker.port(), kRows, "keeper");
    ServedSim sim({"--heartbeat-period", "50"});
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(), {"--period", "50", "--mqtt", broker.url()});
    ASSERT_TRUE(reaches(keeper, 20, 10000ms)) << k.output();
    broker.stop();
    const std::int64_t before = highest(keeper.soFar());
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(k.status()["mqtt"]["backlog_rows"].get<std::int64_t>() >= 150) << k.status();
    broker.start();
    // At least 10 s of rows at 20 Hz beyond those seen before the stop.
    ASSERT_TRUE(reaches(keeper, before + 200, 20000ms)) << k.output();
    ASSERT_TRUE(drained(k, 5000ms)) << k.status();
    const std::string seen = keeper.stop();
    EXPECT_EQ(MqttBroker::everyRowInOrder(MqttBroker::rowIds(seen), 1), "");
}

TEST(KalmodMqttRestart, AKalmodKilledWithABacklogSendsItOnceStartedAgain) {
    Broker broker(MqttBroker::Config::persistent());
    Subscriber keeper(broker.port(), kRows, "keeper");
    ServedSim sim({"--heartbeat-period", "50"});
    E2e::TempDir data;
    const std::vector<std::string> options{"--period", "50", "--mqtt", broker.url()};
    {
        MqttBroker::Kalmod k(sim.path(), data.path(), options);
        // More acknowledged than may come twice, so that a restart from the start shows.
        ASSERT_TRUE(reaches(keeper, 60, 10000ms)) << k.output();
        broker.stop();
        // Rows stored that the broker never saw, then kalmod killed where it stands.
        ASSERT_TRUE(k.statusSays(
            [](const nlohmann::json& s) { return s.at("mqtt").at("backlog_rows") >= 60; },
            10000ms));
        k.stop(SIGKILL);
    }
    std::string error;
    const std::unique_ptr<Kalmod::Store> store = Kalmod::Store::openReader(data.path(), error);
    ASSERT_TRUE(store) << error;
    const std::int64_t stored = store->lastId();
    broker.start();
    MqttBroker::Kalmod again(sim.path(), data.path(), options);
    ASSERT_TRUE(drained(again, 15000ms)) << again.output();
    // Every row stored before the kill, most of which the broker never had.
    ASSERT_TRUE(reaches(keeper, stored, 5000ms)) << highest(keeper.soFar()) << " " << stored;
    const std::vector<std::int64_t> ids = MqttBroker::rowIds(keeper.stop());
    EXPECT_EQ(MqttBroker::everyRowInOrder(ids, 1), "");
    // Sent again from the acknowledged id: a window in flight may come twice, not the whole
    // store.
    const std::set<std::int64_t> distinct(ids.begin(), ids.end());
    EXPECT_LE(ids.size() - distinct.size(), 2U * 20U) << "duplicates";
}

// Rows sent and never acknowledged are not taken for delivered: the broker stops reading with a
// window of rows on its socket (and the acknowledged id kept meanwhile), then both it and kalmod
// are killed; the kalmod started again sends those rows too.
TEST(KalmodMqttRestart, RowsSentButNotAcknowledgedAreSentAgain) {
    Broker broker;
    Subscriber rows(broker.port(), kRows);
    ServedSim sim({"--heartbeat-period", "50"});
    E2e::TempDir data;
    const std::vector<std::string> options{"--period", "50", "--mqtt", broker.url()};
    {
        MqttBroker::Kalmod k(sim.path(), data.path(), options);
        ASSERT_TRUE(reaches(rows, 20, 10000ms)) << k.output();
        broker.signal(SIGSTOP);
        // Longer than kalmod keeps its acknowledged id (every 5 s).
        std::this_thread::sleep_for(6s);
        k.stop(SIGKILL);
    }
    broker.kill();
    std::string error;
    const std::unique_ptr<Kalmod::Store> store = Kalmod::Store::openReader(data.path(), error);
    ASSERT_TRUE(store) << error;
    const std::int64_t stored = store->lastId();
    broker.start();
    const Clock::time_point until = Clock::now() + 5s;
    while (MqttBroker::occurrences(rows.soFar(), "#connected\n") < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    MqttBroker::Kalmod again(sim.path(), data.path(), options);
    ASSERT_TRUE(reaches(rows, stored, 15000ms)) << highest(rows.soFar()) << " " << stored;
    EXPECT_EQ(MqttBroker::everyRowInOrder(MqttBroker::rowIds(rows.stop()), 1), "");
}

// A broker that stops reading (stopped with SIGSTOP: its connections stay open, nothing is read
// or acknowledged): the records go on into the store and HTTP answers; the rows wait in the store
// and go out once it reads again.
TEST(KalmodMqttStall, ABrokerThatStopsReadingHoldsUpNeitherTheRecordsNorHttp) {
    Broker broker;
    Subscriber rows(broker.port(), kRows);
    ServedSim sim({"--heartbeat-period", "50"});
    E2e::TempDir data;
    MqttBroker::Kalmod k(sim.path(), data.path(), {"--period", "50", "--mqtt", broker.url()});
    ASSERT_TRUE(reaches(rows, 20, 10000ms)) << k.output();
    broker.signal(SIGSTOP);
    const std::int64_t records = k.status()["records_total"].get<std::int64_t>();
    std::this_thread::sleep_for(4s);
    const Clock::time_point asked = Clock::now();
    const nlohmann::json s = k.status();
    EXPECT_LT(Clock::now() - asked, 1s);
    // 4 s at 20 Hz; the loop kept its pace.
    EXPECT_GE(s["records_total"].get<std::int64_t>() - records, 70) << s;
    EXPECT_EQ(s["missed_records_total"], 0) << s;
    EXPECT_GE(s["mqtt"]["backlog_rows"].get<std::int64_t>(), 50) << s;
    broker.signal(SIGCONT);
    ASSERT_TRUE(drained(k, 10000ms)) << k.status();
    EXPECT_EQ(MqttBroker::everyRowInOrder(MqttBroker::rowIds(rows.stop()), 1), "");
}

}  // namespace
